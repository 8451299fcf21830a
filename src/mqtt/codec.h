// The MQTT 3.1.1 (and 3.1) packets this client speaks, as pure functions over
// bytes: encoders for what the client sends, a framer and decoders for what a
// broker sends. Decoders take untrusted input and never read past it.
// Pure functions, safe from any thread. Encoders give the caller a string of
// its own; a Packet and the decoded Publish are views into the bytes given
// to Frame and valid only while those are.
#ifndef TARVIX_MQTT_CODEC_H_
#define TARVIX_MQTT_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace tarvix::mqtt::codec {

enum PacketType : uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPubrec = 5,
  kPubrel = 6,
  kPubcomp = 7,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

// Protocol levels: 4 is MQTT 3.1.1 ("MQTT"), 3 is MQTT 3.1 ("MQIsdp").
inline constexpr uint8_t kLevel311 = 4;
inline constexpr uint8_t kLevel31 = 3;

// Largest value the remaining-length field can carry.
inline constexpr uint32_t kMaxRemainingLength = 268'435'455;

struct ConnectFields {
  uint8_t level = kLevel311;
  uint16_t keep_alive = 0;  // seconds
  std::string client_id;
  std::optional<std::string> username;
  std::optional<std::string> password;  // sent only together with a user name
};

// Encoders. Clean session is always set and no will is sent. PUBLISH is
// QoS 0 without retain; every SUBSCRIBE filter asks for QoS 0. Strings longer
// than 65535 bytes cannot be encoded; callers check lengths first.
std::string EncodeConnect(const ConnectFields& fields);
std::string EncodePublish(std::string_view topic, std::string_view payload);
// The same appended to `out`.
void AppendPublish(std::string& out, std::string_view topic, std::string_view payload);
std::string EncodeSubscribe(uint16_t packet_id, const std::vector<std::string>& filters);
std::string EncodePingreq();
std::string EncodeDisconnect();

// One framed packet; `body` is the variable header and payload and points
// into the buffer handed to Frame.
struct Packet {
  uint8_t type = 0;
  uint8_t flags = 0;  // low four bits of the first byte
  std::string_view body;
  size_t size = 0;  // the whole packet, fixed header included
};

// Frames the first packet of `data`: nullopt while more bytes are needed, an
// error when the remaining length is malformed or larger than `max_length`
// (known from the fixed header alone, before the rest arrives).
Result<std::optional<Packet>> Frame(std::string_view data,
                                    size_t max_length = kMaxRemainingLength);

struct Connack {
  bool session_present = false;
  uint8_t return_code = 0;
};

struct Publish {
  std::string_view topic;
  std::string_view payload;
  uint8_t qos = 0;
  bool retain = false;
  bool dup = false;
  uint16_t packet_id = 0;  // only for QoS 1 and 2
};

struct Suback {
  uint16_t packet_id = 0;
  std::vector<uint8_t> return_codes;
};

Result<Connack> DecodeConnack(const Packet& packet);
Result<Publish> DecodePublish(const Packet& packet);
Result<Suback> DecodeSuback(const Packet& packet);
Status DecodePingresp(const Packet& packet);

// The SUBACK return code of a refused subscription.
inline constexpr uint8_t kSubackFailure = 0x80;

// The CONNACK return code of a broker that does not speak the level asked for.
inline constexpr uint8_t kRefusedProtocolVersion = 1;

// The meaning of a CONNACK return code other than 0, as an error message.
std::string ConnackRefusal(uint8_t return_code);

}  // namespace tarvix::mqtt::codec

#endif  // TARVIX_MQTT_CODEC_H_
