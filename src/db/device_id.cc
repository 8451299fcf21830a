/*
 * Makes device ids and converts them between 16 bytes and text. Parse picks the form by length
 * alone and passes ParseDigits exactly 36 or 32 characters, which is what keeps its unchecked
 * indexing in bounds. Format writes the bytes in the same order, so its output parses back to an
 * equal id.
 */
#include "db/device_id.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <boost/beast/core/string.hpp>

#include "util/hex.h"

namespace tarvix::db {

namespace {

using util::HexValue;

// Reads 16 bytes from 32 hex digits, skipping the hyphens of the canonical
// form when `hyphens` is set.
std::optional<DeviceID> ParseDigits(std::string_view text, bool hyphens) {
  std::array<uint8_t, 16> bytes;
  size_t pos = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Bytes 4, 6, 8 and 10 follow the hyphens at text positions 8, 13, 18 and 23.
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    int high = HexValue(text[pos]);
    int low = HexValue(text[pos + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
    pos += 2;
  }
  return DeviceID(bytes);
}

}  // namespace

Result<DeviceID> DeviceID::Generate() {
  std::array<uint8_t, 16> bytes;
  size_t filled = 0;
  while (filled < bytes.size()) {
    // May give fewer bytes than asked, so the loop resumes at `filled`.
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Internal(std::string("getrandom: ") + std::strerror(errno));
    }
    filled += static_cast<size_t>(n);
  }
  // Version 4 goes in the high four bits: 0xAB becomes 0x4B.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  // The variant sets the top two bits to 10: 0xFF becomes 0xBF.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return DeviceID(bytes);
}

std::optional<DeviceID> DeviceID::Parse(std::string_view text) {
  switch (text.size()) {
    case 36:
      return ParseDigits(text, true);
    case 38:
      return ParseDigits(text.substr(1, 36), true);
    case 45:
      if (!boost::beast::iequals(text.substr(0, 9), "urn:uuid:")) return std::nullopt;
      return ParseDigits(text.substr(9), true);
    case 32:
      return ParseDigits(text, false);
    default:
      return std::nullopt;
  }
}

// Writes exactly kTextSize characters and no terminating null.
void DeviceID::Format(char* out) const {
  using util::kHexDigits;
  for (size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    *out++ = kHexDigits[bytes_[i] >> 4];
    *out++ = kHexDigits[bytes_[i] & 0x0F];
  }
}

std::string DeviceID::ToString() const {
  std::string text(kTextSize, '\0');
  Format(text.data());
  return text;
}

}  // namespace tarvix::db
