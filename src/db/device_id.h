// DeviceID: the 16-byte UUID that identifies a device. New ids are random
// (version 4); on input four textual forms are accepted, and the canonical
// text is the 36-character lower-case form that statements and answers carry.
#ifndef TARVIX_DB_DEVICE_ID_H_
#define TARVIX_DB_DEVICE_ID_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/status.h"

namespace tarvix::db {

class DeviceID {
 public:
  DeviceID() = default;  // the all-zero id
  explicit DeviceID(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random version-4 id from the operating system's random source; fails
  // only when that source does.
  static Result<DeviceID> Generate();

  // Accepts, by length: 36 "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"; 38 the
  // same between any two characters (braces, usually); 45 "urn:uuid:" in any
  // letter case before the 36-character form; 32 hex digits. Hex digits in
  // either case. Anything else is rejected.
  static std::optional<DeviceID> Parse(std::string_view text);

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case.
  std::string ToString() const;
  // The same into out[0, kTextSize), without an allocation.
  static constexpr size_t kTextSize = 36;
  void Format(char* out) const;

  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  friend bool operator==(const DeviceID&, const DeviceID&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace tarvix::db

#endif  // TARVIX_DB_DEVICE_ID_H_
