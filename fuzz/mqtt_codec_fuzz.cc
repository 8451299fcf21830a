// The MQTT packet decoder on arbitrary broker bytes: framing and every decoder
// stay inside the input, and a PUBLISH the client encodes decodes back to its
// topic and payload.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "mqtt/codec.h"

namespace codec = tarvix::mqtt::codec;

namespace {

bool Inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// Frames and decodes packets one after another, as the client's reader does.
void DecodeStream(std::string_view data) {
  while (!data.empty()) {
    auto framed = codec::Frame(data);
    if (!framed.ok() || !framed->has_value()) return;
    const codec::Packet& packet = **framed;
    FUZZ_CHECK(packet.size > 0 && packet.size <= data.size());
    FUZZ_CHECK(Inside(packet.body, data.substr(0, packet.size)));
    FUZZ_CHECK(packet.flags <= 0x0F);
    switch (packet.type) {
      case codec::kConnack: {
        auto connack = codec::DecodeConnack(packet);
        if (connack.ok() && connack->return_code != 0) {
          FUZZ_CHECK(!codec::ConnackRefusal(connack->return_code).empty());
        }
        break;
      }
      case codec::kPublish: {
        auto publish = codec::DecodePublish(packet);
        if (publish.ok()) {
          FUZZ_CHECK(Inside(publish->topic, packet.body));
          FUZZ_CHECK(Inside(publish->payload, packet.body));
          FUZZ_CHECK(publish->qos <= 2);
        }
        break;
      }
      case codec::kSuback: {
        auto suback = codec::DecodeSuback(packet);
        if (suback.ok()) FUZZ_CHECK(suback->return_codes.size() < packet.body.size());
        break;
      }
      case codec::kPingresp:
        (void)codec::DecodePingresp(packet);
        break;
      default:
        break;
    }
    data.remove_prefix(packet.size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  DecodeStream(bytes);

  // The first byte splits the rest into a topic and a payload.
  if (size > 0) {
    std::string_view rest = bytes.substr(1);
    size_t split = std::min<size_t>(data[0], rest.size());
    std::string_view topic = rest.substr(0, split);
    std::string_view payload = rest.substr(split);
    std::string packet = codec::EncodePublish(topic, payload);
    auto framed = codec::Frame(packet);
    FUZZ_CHECK(framed.ok() && framed->has_value() && (*framed)->size == packet.size());
    FUZZ_CHECK((*framed)->type == codec::kPublish);
    auto publish = codec::DecodePublish(**framed);
    FUZZ_CHECK(publish.ok());
    FUZZ_CHECK(publish->topic == topic && publish->payload == payload && publish->qos == 0);
  }
  return 0;
}
