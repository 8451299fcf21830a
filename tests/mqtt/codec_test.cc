/*
 * Checks the MQTT codec's wire format from both sides: encoders are compared with byte strings
 * written out by hand, and decoders are fed bytes through FrameOne. That helper does what a reader
 * of the stream does first, cutting one whole packet off the front with Frame, before the decoder
 * for its type sees it. The literals carry the s suffix because they hold zero bytes, at which a
 * plain C string would end.
 */
#include "mqtt/codec.h"

#include <gtest/gtest.h>

namespace tarvix::mqtt::codec {
namespace {

using namespace std::string_literals;

// The packet points into `bytes`, so a named string must outlive it. A temporary serves only while
// the packet is used in the same full expression, as in DecodeConnack(FrameOne(...)).
Packet FrameOne(const std::string& bytes) {
  auto framed = Frame(bytes);
  EXPECT_TRUE(framed.ok());
  EXPECT_TRUE(framed.ok() && framed->has_value());
  return **framed;
}

TEST(CodecTest, ConnectBytes) {
  ConnectFields f;
  f.keep_alive = 30;
  f.client_id = "id";
  f.username = "u";
  // Remaining length 0x11 is 17: 10 bytes of fixed fields, 4 for the client id with its length, 3
  // for the user name. Flags 0x82 are user name (0x80) and clean session (0x02).
  EXPECT_EQ(EncodeConnect(f), "\x10\x11\x00\x04MQTT\x04\x82\x00\x1e\x00\x02id\x00\x01u"s);
  f.password = "pw";
  f.level = kLevel31;
  f.client_id.clear();
  // The password adds flag 0x40, and the longer protocol name makes the length 12 + 2 + 3 + 4 = 21
  // (0x15). An empty client id still takes its two length bytes.
  EXPECT_EQ(EncodeConnect(f), "\x10\x15\x00\x06MQIsdp\x03\xc2\x00\x1e\x00\x00\x00\x01u\x00\x02pw"s);
  ConnectFields bare;
  bare.keep_alive = 30;
  EXPECT_EQ(EncodeConnect(bare), "\x10\x0c\x00\x04MQTT\x04\x02\x00\x1e\x00\x00"s);
}

TEST(CodecTest, SubscribeAndControlBytes) {
  // The literal is split after \x03 because a hex escape takes in all hex digits that follow, and
  // would swallow the "a".
  EXPECT_EQ(EncodeSubscribe(0x0102, {"a/+", "#"}),
            "\x82\x0c\x01\x02\x00\x03"
            "a/+\x00\x00\x01#\x00"s);
  EXPECT_EQ(EncodePingreq(), "\xc0\x00"s);
  EXPECT_EQ(EncodeDisconnect(), "\xe0\x00"s);
}

TEST(CodecTest, PublishRoundTripAcrossLengthEncodings) {
  // Payload sizes around the one-, two- and three-byte remaining lengths.
  for (size_t size : {0u, 1u, 122u, 123u, 16'378u, 16'379u, 200'000u}) {
    // The topic takes 5 bytes with its length, so a payload of 122 gives a remaining length of
    // 127, the last to fit one byte, and 123 gives 128. In the same way 16,378 and 16,379 straddle
    // the step from two bytes to three.
    std::string payload(size, 'x');
    if (size > 0) payload[0] = '\0';
    std::string bytes = EncodePublish("t/1", payload);
    Packet p = FrameOne(bytes);
    EXPECT_EQ(p.size, bytes.size());
    auto decoded = DecodePublish(p);
    ASSERT_TRUE(decoded.ok()) << size;
    EXPECT_EQ(decoded->topic, "t/1");
    EXPECT_EQ(decoded->payload, payload);
    EXPECT_EQ(decoded->qos, 0);
    EXPECT_FALSE(decoded->retain);
    // Appended behind other packets, the bytes are the same.
    std::string queued = EncodePingreq();
    AppendPublish(queued, "t/1", payload);
    EXPECT_EQ(queued, EncodePingreq() + bytes) << size;
  }
}

TEST(CodecTest, FrameWaitsForWholePacketAndLeavesTheRest) {
  std::string two = EncodePublish("a", "1") + EncodePingreq();
  // The PUBLISH is 6 bytes long, so cuts 0 to 5 all end inside it. Frame must then report ok
  // without a packet, not an error, since the rest may still come.
  for (size_t cut = 0; cut < two.size() - 2; ++cut) {
    auto partial = Frame(std::string_view(two).substr(0, cut));
    ASSERT_TRUE(partial.ok());
    EXPECT_EQ(partial->has_value(), cut >= two.size() - 2) << cut;
  }
  Packet first = FrameOne(two);
  EXPECT_EQ(first.type, kPublish);
  EXPECT_EQ(first.size, two.size() - 2);
}

TEST(CodecTest, InboundPublishOfAnyQoS) {
  // QoS 1 with retain and packet identifier 7, QoS 2 with dup.
  // The packets point into their bytes, which must outlive them.
  const std::string bytes1 = "\x33\x09\x00\x03t/x\x00\x07hi"s;
  // The flags are the low four bits of the first byte: 0x33 ends in 0011, QoS 1 with retain, and
  // 0x3c in 1100, dup with QoS 2.
  const std::string bytes2 = "\x3c\x06\x00\x01t\x00\x09Z"s;
  Packet q1 = FrameOne(bytes1);
  auto p1 = DecodePublish(q1);
  ASSERT_TRUE(p1.ok());
  EXPECT_EQ(p1->qos, 1);
  EXPECT_TRUE(p1->retain);
  EXPECT_EQ(p1->packet_id, 7);
  EXPECT_EQ(p1->payload, "hi");
  auto p2 = DecodePublish(FrameOne(bytes2));
  ASSERT_TRUE(p2.ok());
  EXPECT_EQ(p2->qos, 2);
  EXPECT_TRUE(p2->dup);
  EXPECT_EQ(p2->packet_id, 9);
  EXPECT_EQ(p2->payload, "Z");
}

TEST(CodecTest, AcknowledgementsDecode) {
  auto connack = DecodeConnack(FrameOne("\x20\x02\x01\x05"s));
  ASSERT_TRUE(connack.ok());
  EXPECT_TRUE(connack->session_present);
  EXPECT_EQ(connack->return_code, 5);
  auto suback = DecodeSuback(FrameOne("\x90\x04\x00\x2a\x00\x80"s));
  ASSERT_TRUE(suback.ok());
  EXPECT_EQ(suback->packet_id, 42);
  EXPECT_EQ(suback->return_codes, (std::vector<uint8_t>{0x00, 0x80}));
  EXPECT_TRUE(DecodePingresp(FrameOne("\xd0\x00"s)).ok());
  EXPECT_EQ(ConnackRefusal(5), "connection refused: not authorized");
  EXPECT_EQ(ConnackRefusal(9), "connection refused: return code 9");
}

TEST(CodecTest, LengthAboveTheLimitIsRefusedFromTheHeader) {
  // 16,777,216 and one more, with no byte of the body yet.
  auto at_limit = Frame("\x30\x80\x80\x80\x08"s, 16 << 20);
  // The length bytes give 8 * 128^3 = 16,777,216, which equals 16 << 20: the limit is inclusive
  // and does not count the header.
  ASSERT_TRUE(at_limit.ok());
  EXPECT_FALSE(at_limit->has_value()) << "waits for the body";
  auto past = Frame("\x30\x81\x80\x80\x08"s, 16 << 20);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.status().message(), "packet too large");
  EXPECT_TRUE(Frame("\x30\xff\xff\xff\x7f"s).ok()) << "no limit but the protocol's";
}

TEST(CodecTest, MalformedPacketsAreRefused) {
  EXPECT_FALSE(Frame("\x30\xff\xff\xff\xff\x01"s).ok()) << "five length bytes";
  struct Case {
    const char* name;
    std::string bytes;
    bool (*decodes)(const Packet&);
  };
  auto publish = [](const Packet& p) { return DecodePublish(p).ok(); };
  auto connack = [](const Packet& p) { return DecodeConnack(p).ok(); };
  auto suback = [](const Packet& p) { return DecodeSuback(p).ok(); };
  auto pingresp = [](const Packet& p) { return DecodePingresp(p).ok(); };
  // Each entry is framed correctly, so FrameOne succeeds and the refusal has to come from the
  // decoder. The last one would pass as a CONNACK but for its type.
  const Case cases[] = {
      {"publish topic longer than packet", "\x30\x03\x00\x05t"s, publish},
      {"publish without topic length", "\x30\x01\x00"s, publish},
      {"publish qos 3", "\x36\x05\x00\x01t\x00\x01"s, publish},
      {"publish qos 1 without packet id", "\x32\x03\x00\x01t"s, publish},
      {"publish qos 1 with packet id 0", "\x32\x05\x00\x01t\x00\x00"s, publish},
      {"connack too short", "\x20\x01\x00"s, connack},
      {"connack too long", "\x20\x03\x00\x00\x00"s, connack},
      {"connack reserved flags", "\x21\x02\x00\x00"s, connack},
      {"suback without codes", "\x90\x02\x00\x01"s, suback},
      {"suback too short", "\x90\x01\x00"s, suback},
      {"pingresp with body", "\xd0\x01\x00"s, pingresp},
      {"publish read as connack", "\x30\x02\x00\x00"s, connack},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.decodes(FrameOne(c.bytes))) << c.name;
  }
}

}  // namespace
}  // namespace tarvix::mqtt::codec
