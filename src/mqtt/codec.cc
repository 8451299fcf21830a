/*
 * Translates MQTT packets to and from bytes, keeping no state between calls. Outgoing packets
 * consist of a fixed header (type, flags, remaining length) followed by a body of big-endian
 * integers and length-prefixed strings. Incoming bytes go through Frame first, which cuts one
 * packet off the front of a buffer or reports that more bytes are needed; the packet then goes to
 * the decoder for its type, which checks it and reads its body through Reader. Bad input comes
 * back as an InvalidArgument status.
 */
#include "mqtt/codec.h"

namespace tarvix::mqtt::codec {

namespace {

void PutUint16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

// The length prefix has 16 bits, so s must not exceed 65535 bytes.
void PutString(std::string& out, std::string_view s) {
  PutUint16(out, static_cast<uint16_t>(s.size()));
  out.append(s);
}

// Appends a packet's fixed header, with room for the `length` bytes that
// follow it.
void AppendHeader(std::string& out, uint8_t first_byte, size_t length) {
  // Five bytes cover the type byte and the longest remaining length MQTT allows, four digits.
  out.reserve(out.size() + length + 5);
  out.push_back(static_cast<char>(first_byte));
  // Seven bits per byte, lowest group first, with the top bit set while more follow: 321 = 65 + 2
  // * 128 becomes 0xC1 0x02. Testing at the end makes a length of 0 still write its one zero byte.
  do {
    uint8_t digit = length % 128;
    length /= 128;
    if (length > 0) digit |= 0x80;
    out.push_back(static_cast<char>(digit));
  } while (length > 0);
}

std::string StartPacket(uint8_t first_byte, size_t length) {
  std::string out;
  AppendHeader(out, first_byte, length);
  return out;
}

// Prepends the fixed header to a variable header and payload.
std::string WithHeader(uint8_t first_byte, std::string_view body) {
  std::string out = StartPacket(first_byte, body.size());
  out.append(body);
  return out;
}

// Reads big-endian and length-prefixed fields, failing instead of running
// past the end.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  size_t remaining() const { return data_.size(); }
  bool Uint8(uint8_t* v) {
    if (data_.empty()) return false;
    *v = static_cast<uint8_t>(data_[0]);
    data_.remove_prefix(1);
    return true;
  }
  bool Uint16(uint16_t* v) {
    if (data_.size() < 2) return false;
    *v =
        static_cast<uint16_t>(static_cast<uint8_t>(data_[0]) << 8 | static_cast<uint8_t>(data_[1]));
    data_.remove_prefix(2);
    return true;
  }
  // On a short string the two length bytes are already consumed, so a reader that has failed must
  // not be read further.
  bool String(std::string_view* s) {
    uint16_t n;
    if (!Uint16(&n) || data_.size() < n) return false;
    *s = data_.substr(0, n);
    data_.remove_prefix(n);
    return true;
  }
  std::string_view Rest() {
    std::string_view rest = data_;
    data_ = {};
    return rest;
  }

 private:
  std::string_view data_;
};

Status Malformed(std::string_view what) {
  return Status::InvalidArgument("malformed " + std::string(what) + " packet");
}

}  // namespace

// The flags announce which optional fields follow the client identifier, so both must be decided
// by the same conditions. With user name and password they are 0x02 | 0x80 | 0x40 = 0xC2. A
// password without a user name is left out of both, as MQTT 3.1.1 requires.
std::string EncodeConnect(const ConnectFields& fields) {
  std::string body;
  PutString(body, fields.level == kLevel31 ? "MQIsdp" : "MQTT");
  body.push_back(static_cast<char>(fields.level));
  uint8_t flags = 0x02;  // clean session
  if (fields.username) {
    flags |= 0x80;
    if (fields.password) flags |= 0x40;
  }
  body.push_back(static_cast<char>(flags));
  PutUint16(body, fields.keep_alive);
  PutString(body, fields.client_id);
  if (fields.username) {
    PutString(body, *fields.username);
    if (fields.password) PutString(body, *fields.password);
  }
  return WithHeader(kConnect << 4, body);
}

// Sent at QoS 0, so the flags are zero and no packet identifier follows the topic. Topic "a/b"
// with payload "hi" has length 2 + 3 + 2 = 7, the 2 being the topic's length prefix.
void AppendPublish(std::string& out, std::string_view topic, std::string_view payload) {
  // The length is known, so the payload is copied once, straight after the header.
  AppendHeader(out, kPublish << 4, 2 + topic.size() + payload.size());
  PutString(out, topic);
  out.append(payload);
}

std::string EncodePublish(std::string_view topic, std::string_view payload) {
  std::string out;
  AppendPublish(out, topic, payload);
  return out;
}

std::string EncodeSubscribe(uint16_t packet_id, const std::vector<std::string>& filters) {
  std::string body;
  PutUint16(body, packet_id);
  for (const std::string& filter : filters) {
    PutString(body, filter);
    body.push_back(0);  // requested QoS
  }
  // MQTT reserves the low four bits of a SUBSCRIBE's first byte and requires them to be 0x02.
  return WithHeader(kSubscribe << 4 | 0x02, body);
}

// The braces make a string of these two characters; parentheses would take the first as a repeat
// count.
std::string EncodePingreq() { return std::string{static_cast<char>(kPingreq << 4), 0}; }

std::string EncodeDisconnect() { return std::string{static_cast<char>(kDisconnect << 4), 0}; }

// An empty optional means the packet is still incomplete: call again with the same bytes plus
// more. On success, packet.size is what the caller has to drop from the front to reach the next
// packet.
Result<std::optional<Packet>> Frame(std::string_view data, size_t max_length) {
  if (data.empty()) return std::optional<Packet>();
  size_t length = 0;
  size_t i = 1;
  for (size_t multiplier = 1;; multiplier *= 128, ++i) {
    // Checked before asking for more data, so a fourth length byte with its continuation bit set
    // fails at once.
    if (i > 4) return Status::InvalidArgument("malformed remaining length");
    if (i >= data.size()) return std::optional<Packet>();
    uint8_t digit = static_cast<uint8_t>(data[i]);
    length += (digit & 0x7F) * multiplier;
    if ((digit & 0x80) == 0) break;
  }
  // Judged from the header alone, before the body has arrived, so an oversized packet is not
  // buffered first.
  if (length > max_length) return Status::InvalidArgument("packet too large");
  size_t header = i + 1;
  // The loop ended with i on the last length byte, inside data, so the subtraction cannot wrap.
  if (data.size() - header < length) return std::optional<Packet>();
  Packet packet;
  packet.type = static_cast<uint8_t>(data[0]) >> 4;
  packet.flags = static_cast<uint8_t>(data[0]) & 0x0F;
  packet.body = data.substr(header, length);
  packet.size = header + length;
  return std::optional<Packet>(packet);
}

Result<Connack> DecodeConnack(const Packet& packet) {
  if (packet.type != kConnack || packet.flags != 0) return Malformed("CONNACK");
  Reader r(packet.body);
  uint8_t ack_flags, code;
  if (!r.Uint8(&ack_flags) || !r.Uint8(&code) || r.remaining() != 0) return Malformed("CONNACK");
  return Connack{(ack_flags & 0x01) != 0, code};
}

// The topic is a view into the packet's bytes and must not outlive them. Flags 0x0B, binary 1011,
// read as dup, QoS 1 and retain.
Result<Publish> DecodePublish(const Packet& packet) {
  if (packet.type != kPublish) return Malformed("PUBLISH");
  Publish p;
  p.dup = (packet.flags & 0x08) != 0;
  p.qos = (packet.flags >> 1) & 0x03;
  p.retain = (packet.flags & 0x01) != 0;
  if (p.qos == 3) return Malformed("PUBLISH");
  Reader r(packet.body);
  if (!r.String(&p.topic)) return Malformed("PUBLISH");
  // Only QoS 1 and 2 carry a packet identifier, and MQTT forbids zero there; at QoS 0 these bytes
  // already belong to the payload.
  if (p.qos > 0 && (!r.Uint16(&p.packet_id) || p.packet_id == 0)) return Malformed("PUBLISH");
  p.payload = r.Rest();
  return p;
}

Result<Suback> DecodeSuback(const Packet& packet) {
  if (packet.type != kSuback || packet.flags != 0) return Malformed("SUBACK");
  Reader r(packet.body);
  Suback s;
  if (!r.Uint16(&s.packet_id) || r.remaining() == 0) return Malformed("SUBACK");
  std::string_view codes = r.Rest();
  s.return_codes.assign(codes.begin(), codes.end());
  return s;
}

Status DecodePingresp(const Packet& packet) {
  if (packet.type != kPingresp || packet.flags != 0 || !packet.body.empty()) {
    return Malformed("PINGRESP");
  }
  return Status::OK();
}

// Code 0 means accepted, so call this only for other codes; those above 5 are reported by number.
std::string ConnackRefusal(uint8_t return_code) {
  switch (return_code) {
    case 1: return "connection refused: unacceptable protocol version";
    case 2: return "connection refused: identifier rejected";
    case 3: return "connection refused: server unavailable";
    case 4: return "connection refused: bad user name or password";
    case 5: return "connection refused: not authorized";
    default: return "connection refused: return code " + std::to_string(return_code);
  }
}

}  // namespace tarvix::mqtt::codec
