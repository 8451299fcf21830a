// The client against the scripted broker: what goes on the wire, and the
// broker behaviour a real broker cannot be made to show.
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "client_util.h"
#include "fake_broker.h"
#include "mqtt/mqtt.h"
#include "mqtt/broker_connection.h"

namespace tarvix::mqtt::testing {
namespace {

constexpr uint8_t kConnect = 1, kPublish = 3, kSubscribe = 8, kPingreq = 12, kDisconnect = 14;
using Clock = std::chrono::steady_clock;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// What the process log gets while it lives; released also when a test
// fails on its way.
class CapturedLog {
 public:
  CapturedLog() { ::testing::internal::CaptureStderr(); }
  ~CapturedLog() {
    if (!taken_) Take();
  }
  std::string Take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

class FakeBrokerTest : public ClientTest {
 protected:
  config::MQTTConfig Config() {
    config::MQTTConfig cfg;
    cfg.Broker = broker_.url();
    return cfg;
  }

  // Connects with the scripted broker accepting the first CONNECT.
  Client ConnectAccepted(Peer* peer, Timing timing = FastTiming()) {
    auto pending = std::async(std::launch::async, [&] { return Connect(io_, Config(), timing); });
    *peer = broker_.AcceptSession();
    auto client = pending.get();
    EXPECT_TRUE(client.ok()) << client.status().message();
    return client.ok() ? *client : Client();
  }

  FakeBroker broker_;
};

TEST_F(FakeBrokerTest, ConnectCarriesOptionsAndCredentials) {
  struct Case {
    const char* client_id;
    const char* username;
    const char* password;
    uint8_t flags;
    std::optional<std::string> sent_user, sent_password;
  } cases[] = {
      {"tarvix-iot-core", "", "", 0x02, std::nullopt, std::nullopt},
      {"", "", "ignored", 0x02, std::nullopt, std::nullopt},
      {"c", "user", "", 0x82, "user", std::nullopt},
      {"c", "user", "pw", 0xC2, "user", "pw"},
  };
  for (const Case& c : cases) {
    config::MQTTConfig cfg = Config();
    cfg.ClientID = c.client_id;
    cfg.Username = c.username;
    cfg.Password = c.password;
    Timing timing = FastTiming();
    timing.keep_alive = kKeepAlive;
    auto pending = std::async(std::launch::async, [&] { return Connect(io_, cfg, timing); });
    ConnectView connect;
    Peer peer = broker_.AcceptSession(&connect);
    auto client = pending.get();
    ASSERT_TRUE(client.ok()) << client.status().message();
    EXPECT_EQ(connect.protocol, "MQTT");
    EXPECT_EQ(connect.level, 4);
    EXPECT_EQ(connect.flags, c.flags) << "clean session, no will";
    EXPECT_EQ(connect.keep_alive, 30);
    EXPECT_EQ(connect.client_id, c.client_id);
    EXPECT_EQ(connect.username, c.sent_user);
    EXPECT_EQ(connect.password, c.sent_password);
    client->Close();
    EXPECT_EQ(peer.Read()->type, kDisconnect);
    EXPECT_TRUE(peer.WaitClosed());
  }
}

TEST_F(FakeBrokerTest, FallsBackToMQTT31OnceAndKeepsIt) {
  auto pending =
      std::async(std::launch::async, [&] { return Connect(io_, Config(), FastTiming()); });
  auto first = broker_.Accept();
  ASSERT_TRUE(first);
  EXPECT_EQ(ParseConnect(*first->Read()).level, 4);
  first->Write(Connack(1));  // unacceptable protocol version
  Clock::time_point refused = Clock::now();
  auto second = broker_.Accept();
  ASSERT_TRUE(second);
  EXPECT_GE(Clock::now() - refused, FastTiming().reconnect_first) << "no two attempts at once";
  ConnectView v31 = ParseConnect(*second->Read());
  EXPECT_EQ(v31.protocol, "MQIsdp");
  EXPECT_EQ(v31.level, 3);
  second->Write(Connack(0));
  ASSERT_TRUE(pending.get().ok());

  second->Close();  // the reconnection stays at level 3
  auto again = broker_.Accept();
  ASSERT_TRUE(again);
  EXPECT_EQ(ParseConnect(*again->Read()).level, 3);
}

TEST_F(FakeBrokerTest, RefusedConnectIsReportedByItsReason) {
  auto started = std::chrono::steady_clock::now();
  auto pending =
      std::async(std::launch::async, [&] { return Connect(io_, Config(), FastTiming()); });
  for (uint8_t level : {4, 3}) {
    auto peer = broker_.Accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(ParseConnect(*peer->Read()).level, level);
    peer->Write(Connack(5));
  }
  auto client = pending.get();
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.status().message(), "connection refused: not authorized");
  EXPECT_LT(std::chrono::steady_clock::now() - started, FastTiming().connect_wait);
  EXPECT_FALSE(broker_.Accept(500)) << "no attempt after Connect gave up";
}

TEST_F(FakeBrokerTest, SilentBrokerGivesConnectTimeoutAndTheAttemptStops) {
  Timing timing = FastTiming();
  timing.connect_wait = 300ms;
  auto pending = std::async(std::launch::async, [&] { return Connect(io_, Config(), timing); });
  auto peer = broker_.Accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Read());  // CONNECT, never answered
  auto client = pending.get();
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.status().message(), "mqtt connect timeout");
  EXPECT_TRUE(peer->WaitClosed());
}

TEST_F(FakeBrokerTest, UnparseableBrokerFailsAtOnce) {
  config::MQTTConfig cfg;
  cfg.Broker = "tcp://127.0.0.1:abc";
  auto client = Connect(io_, cfg, FastTiming());
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.status().message(), "no servers defined to connect to");
  EXPECT_FALSE(ConnectInBackground(io_, cfg, nullptr, FastTiming()).ok());
}

// What is wrong with an address is known before any wait runs out.
TEST_F(FakeBrokerTest, AddressesThatCannotConnectFailAtOnceWithTheirCause) {
  Timing timing = FastTiming();
  timing.connect_wait = 10s;
  int closed = 0;
  {
    FakeBroker gone;
    closed = gone.port();
  }
  const std::pair<std::string, std::string> cases[] = {
      {"tcp://127.0.0.1", "missing or invalid port in address (127.0.0.1)"},
      {"quic://127.0.0.1:" + std::to_string(broker_.port()), "unsupported scheme quic"},
      {"tcp://127.0.0.1:" + std::to_string(closed), "connection refused (127.0.0.1:" + std::to_string(closed) + ")"},
  };
  for (const auto& [broker, want] : cases) {
    config::MQTTConfig cfg;
    cfg.Broker = broker;
    auto started = std::chrono::steady_clock::now();
    auto client = Connect(io_, cfg, timing);
    ASSERT_FALSE(client.ok()) << broker;
    EXPECT_NE(client.status().message(), "mqtt connect timeout") << broker;
    EXPECT_EQ(client.status().message().rfind(want, 0), 0u) << broker << ": " << client.status().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, timing.connect_wait) << broker;
  }
  EXPECT_FALSE(broker_.Accept(100));
}

TEST_F(FakeBrokerTest, PublishWritesOnePacketAndRefusesBadTopics) {
  Peer peer(-1);
  Client client = ConnectAccepted(&peer);
  ASSERT_TRUE(Publish(client, "a/b", std::string("x\0y", 3)).ok());
  auto p = peer.ReadType(kPublish);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->flags, 0) << "QoS 0, no retain";
  EXPECT_EQ(p->body, std::string("\x00\x03"
                                 "a/bx\0y",
                                 8));

  EXPECT_EQ(Publish(client, "", "x").message(), "invalid Topic; empty string");
  EXPECT_EQ(Publish(client, "a/#", "x").message(),
            "invalid Topic; wildcards are not allowed in a topic name");
  EXPECT_FALSE(peer.ReadType(kPublish, 200)) << "nothing sent for a refused topic";
}

TEST_F(FakeBrokerTest, SubscribeWaitsForSubackAndDeliversInOrder) {
  Peer peer(-1);
  Client client = ConnectAccepted(&peer);
  Inbox all, sensors;
  auto first =
      std::async(std::launch::async, [&] { return Subscribe(client, "#", all.Handler()); });
  auto s1 = peer.ReadType(kSubscribe);
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->flags, 2);
  SubscribeView v1 = ParseSubscribe(*s1);
  EXPECT_EQ(v1.filters, std::vector<std::string>{"#"});
  peer.Write(Suback(v1.packet_id, 0));
  ASSERT_TRUE(first.get().ok());

  auto second = std::async(std::launch::async,
                           [&] { return Subscribe(client, "sensors/+/t", sensors.Handler()); });
  SubscribeView v2 = ParseSubscribe(*peer.ReadType(kSubscribe));
  EXPECT_NE(v2.packet_id, v1.packet_id);
  peer.Write(Suback(v2.packet_id, 0));
  ASSERT_TRUE(second.get().ok());

  peer.Write(PublishPacket("sensors/1/t", "a") + PublishPacket("other", "b") +
             PublishPacket("sensors/2/t", "c", 1, 7));
  auto got = all.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>("sensors/1/t", "a")));
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>("other", "b")));
  EXPECT_EQ(got[2], (std::pair<std::string, std::string>("sensors/2/t", "c")));
  auto filtered = sensors.WaitFor(2);
  ASSERT_EQ(filtered.size(), 2u);
  EXPECT_EQ(filtered[1].first, "sensors/2/t");

  // The same filter again replaces its handler: no message twice.
  Inbox replaced;
  auto third = std::async(std::launch::async,
                          [&] { return Subscribe(client, "sensors/+/t", replaced.Handler()); });
  peer.Write(Suback(ParseSubscribe(*peer.ReadType(kSubscribe)).packet_id, 0));
  ASSERT_TRUE(third.get().ok());
  peer.Write(PublishPacket("sensors/3/t", "d"));
  ASSERT_EQ(replaced.WaitFor(1).size(), 1u);
  EXPECT_EQ(all.WaitFor(4).size(), 4u);
  EXPECT_EQ(sensors.WaitFor(3, 100ms).size(), 2u);
}

TEST_F(FakeBrokerTest, SubscribeFailures) {
  Peer peer(-1);
  Client client = ConnectAccepted(&peer);
  auto refused =
      std::async(std::launch::async, [&] { return Subscribe(client, "secret", nullptr); });
  SubscribeView v = ParseSubscribe(*peer.ReadType(kSubscribe));
  peer.Write(Suback(v.packet_id, 0x80));
  EXPECT_EQ(refused.get().message(), "subscription refused");

  auto unanswered =
      std::async(std::launch::async, [&] { return Subscribe(client, "quiet", nullptr); });
  ASSERT_TRUE(peer.ReadType(kSubscribe));
  EXPECT_EQ(unanswered.get().message(), "subscribe timeout");

  EXPECT_EQ(Subscribe(client, "", nullptr).message(), "invalid Topic; empty string");
  EXPECT_EQ(Subscribe(client, "a/#/b", nullptr).message(),
            "invalid Topic; multi-level wildcard must be last level");
  EXPECT_FALSE(peer.ReadType(kSubscribe, 200)) << "nothing sent for an invalid filter";
}

TEST_F(FakeBrokerTest, ReconnectionRenewsSubscriptions) {
  Peer peer(-1);
  Client client = ConnectAccepted(&peer);
  Inbox inbox;
  for (const char* filter : {"a/#", "b"}) {
    auto sub =
        std::async(std::launch::async, [&] { return Subscribe(client, filter, inbox.Handler()); });
    peer.Write(Suback(ParseSubscribe(*peer.ReadType(kSubscribe)).packet_id, 0));
    ASSERT_TRUE(sub.get().ok());
  }

  peer.Close();
  auto next = broker_.Accept();
  ASSERT_TRUE(next);
  ASSERT_EQ(next->Read()->type, kConnect);
  // Until the broker accepts, the client is not connected: Publish says so.
  EXPECT_EQ(Publish(client, "a/1", "lost").message(), "not currently connected");
  EXPECT_EQ(Subscribe(client, "c", nullptr).message(), "not currently connected");
  next->Write(Connack(0));
  auto renewed = next->ReadType(kSubscribe);
  ASSERT_TRUE(renewed);
  SubscribeView v = ParseSubscribe(*renewed);
  EXPECT_EQ(v.filters, (std::vector<std::string>{"a/#", "b"}));
  next->Write(Suback(v.packet_id, 0) + PublishPacket("a/x", "after"));
  auto got = inbox.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, "after");
  EXPECT_TRUE(Publish(client, "a/1", "again").ok());
}

// A broker that breaks the protocol right after accepting: the warning
// about the quick losses names what it sent, and guesses at no other cause.
TEST_F(FakeBrokerTest, QuickLossWarningNamesTheBrokersFault) {
  struct Case {
    std::string after_connack;
    std::string reason;
  } cases[] = {
      {"\x30\xff\xff\xff\xff\x01", "read: malformed remaining length"},
      {std::string("\x30\x02\x00\x05", 4), "malformed PUBLISH packet"},
      {std::string("\x10\x00", 2), "unexpected packet type 1"},
      {std::string("\xf0\x00", 2), "unexpected packet type 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    FakeBroker broker;
    config::MQTTConfig cfg = Config();
    cfg.Broker = broker.url();
    CapturedLog captured;
    auto pending = std::async(std::launch::async, [&] { return Connect(io_, cfg, FastTiming()); });
    for (int i = 0; i < kQuickLossesToWarn; ++i) {
      Peer peer = broker.AcceptSession();
      peer.Write(c.after_connack);
      EXPECT_TRUE(peer.WaitClosed()) << "the client keeps a connection that broke the protocol";
    }
    Result<Client> client = pending.get();
    ASSERT_TRUE(client.ok()) << client.status().message();
    client->Close();
    std::string log = captured.Take();
    EXPECT_EQ(Count(log, "warning: mqtt connection lost right after connecting, 3 times; last: " +
                             c.reason + "\n"),
              1u)
        << log;
  }
}

// A broker that accepts and drops every connection at once (as it does to
// the older of two clients with one identifier): the waits between attempts
// grow up to the cap, one warning names the identifier, and a connection
// that stays up starts the back-off again.
TEST_F(FakeBrokerTest, ConnectionsDroppedAtOnceBackOffAndWarnOnce) {
  Timing timing = FastTiming();
  timing.reconnect_first = 100ms;
  timing.reconnect_max = 400ms;
  timing.stable_after = 1s;
  timing.keep_alive = 30s;  // no ping to end the stable connection
  config::MQTTConfig cfg = Config();
  cfg.ClientID = "twin\x1b";
  CapturedLog captured;
  auto pending = std::async(std::launch::async, [&] { return Connect(io_, cfg, timing); });
  // Accepts a connection, answers its CONNECT and gives the time it came.
  auto accept = [&] {
    Peer peer = broker_.AcceptSession();
    return std::pair(Clock::now(), std::move(peer));
  };
  std::vector<Clock::time_point> connects;
  Result<Client> client = Status::Error("not connected");
  for (int i = 0; i < 7; ++i) {
    auto [at, peer] = accept();
    connects.push_back(at);
    if (i == 0) client = pending.get();
  }  // each peer closes as it goes out of scope
  ASSERT_TRUE(client.ok()) << client.status().message();
  const Clock::duration least[] = {100ms, 200ms, 400ms, 400ms, 400ms, 400ms};
  for (size_t i = 0; i < std::size(least); ++i) {
    EXPECT_GE(connects[i + 1] - connects[i], least[i]) << "wait " << i;
  }
  EXPECT_LT(connects[6] - connects[5], 2s) << "the wait is capped (uncapped: 3.2 s)";

  Peer stable = accept().second;
  std::this_thread::sleep_for(1200ms);
  stable.Close();
  Clock::time_point first_at = accept().first;  // at once
  Clock::time_point second_at = accept().first;
  EXPECT_LT(second_at - first_at, 400ms) << "the back-off did not start again from 100 ms";

  client->Close();
  std::string log = captured.Take();
  EXPECT_EQ(Count(log, "warning: mqtt connection lost right after connecting, 3 times; "
                       "last: read: End of file; is another client using client id twin\\x1b?\n"),
            1u)
      << log;
  EXPECT_EQ(Count(log, "connection lost right after connecting"), 1u) << log;
  // The stable connection's loss and its return get one line each; the
  // connections lost at once have only the warning above.
  EXPECT_EQ(Count(log, "warning: mqtt connection lost: read: End of file; reconnecting\n"), 1u) << log;
  EXPECT_EQ(Count(log, "mqtt connection lost"), 2u) << log;
  EXPECT_EQ(Count(log, "mqtt connection regained\n"), 1u) << log;
}

// The largest packet the client takes is delivered whole; one byte more, or
// a malformed packet, ends the connection (without waiting for the body)
// and the client reconnects.
TEST_F(FakeBrokerTest, OversizedOrMalformedPacketsEndOnlyTheConnection) {
  Timing timing = FastTiming();
  timing.keep_alive = 30s;  // this broker answers no ping while it writes 16 MiB
  Peer peer(-1);
  Client client = ConnectAccepted(&peer, timing);
  Inbox inbox;
  auto sub = std::async(std::launch::async, [&] { return Subscribe(client, "#", inbox.Handler()); });
  peer.Write(Suback(ParseSubscribe(*peer.ReadType(kSubscribe)).packet_id, 0));
  ASSERT_TRUE(sub.get().ok());

  const std::string largest(kMaxInboundPacket - 2 - 1, 'p');  // topic "t" and its length
  peer.Write(PublishPacket("t", largest));
  auto got = inbox.WaitFor(1, 10s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second.size(), largest.size());

  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"one byte past the largest packet, header only", "\x30\x81\x80\x80\x08"},
      {"the largest remaining length", "\x30\xff\xff\xff\x7f"},
      {"five length bytes", "\x30\xff\xff\xff\xff\x01"},
      {"topic longer than the packet", std::string("\x30\x03\x00\x05t", 5)},
      {"QoS 3", std::string("\x36\x03\x00\x01t", 5)},
  };
  for (const auto& c : cases) {
    peer.Write(c.bytes);
    EXPECT_TRUE(peer.WaitClosed()) << c.name;
    peer = broker_.AcceptSession();
    ASSERT_TRUE(peer.ReadType(kSubscribe)) << "renewed: the client is connected again";
  }
  EXPECT_TRUE(Publish(client, "t", "still here").ok());
  EXPECT_TRUE(peer.ReadType(kPublish));
  EXPECT_EQ(inbox.WaitFor(2, 100ms).size(), 1u) << "nothing of the bad packets was delivered";
}

// An exception from a message handler loses that delivery alone: the other
// routes still get the message, the next message arrives, the connection
// stays, and the process log has one line for it.
TEST_F(FakeBrokerTest, ThrowingHandlerLosesOnlyItsDelivery) {
  Peer peer(-1);
  Client client = ConnectAccepted(&peer);
  Inbox thrower, other;
  MessageHandler record = thrower.Handler();
  MessageHandler throwing = [&](std::string_view topic, std::string_view payload) {
    if (payload == "bad") throw std::runtime_error("handler broke");
    record(topic, payload);
  };
  for (auto& [filter, handler] : {std::pair("#", throwing), std::pair("t", other.Handler())}) {
    auto sub = std::async(std::launch::async, [&] { return Subscribe(client, filter, handler); });
    peer.Write(Suback(ParseSubscribe(*peer.ReadType(kSubscribe)).packet_id, 0));
    ASSERT_TRUE(sub.get().ok());
  }
  CapturedLog captured;
  peer.Write(PublishPacket("t", "bad") + PublishPacket("t", "good"));
  ASSERT_EQ(other.WaitFor(2).size(), 2u);
  auto got = thrower.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, "good");
  std::string log = captured.Take();
  EXPECT_EQ(Count(log, "mqtt message handler: handler broke\n"), 1u) << log;
  EXPECT_TRUE(Publish(client, "t", "x").ok());
  EXPECT_TRUE(peer.ReadType(kPublish)) << "the connection stayed";
}

// An exception from the callback of a background connection ends that
// callback alone: one line, and the connection it was told of stays up.
TEST_F(FakeBrokerTest, ThrowingConnectedCallbackKeepsTheConnection) {
  CapturedLog captured;
  auto client = ConnectInBackground(
      io_, Config(), [](Client) { throw std::runtime_error("set-up broke"); }, FastTiming());
  ASSERT_TRUE(client.ok());
  Peer peer = broker_.AcceptSession();
  Status published = Status::Error("not tried");
  for (int i = 0; i < 100 && !published.ok(); ++i) {
    if (i > 0) std::this_thread::sleep_for(20ms);
    published = Publish(*client, "t", "x");
  }
  EXPECT_TRUE(published.ok()) << published.message();
  EXPECT_TRUE(peer.ReadType(kPublish));
  std::string log = captured.Take();
  EXPECT_EQ(Count(log, "mqtt session task: set-up broke\n"), 1u) << log;
  client->Close();
}

TEST_F(FakeBrokerTest, KeepAlivePingsAndPingTimeoutReconnects) {
  Peer peer(-1);
  Client client = ConnectAccepted(&peer);
  auto ping = peer.Read(1000);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->type, kPingreq);
  peer.Write(Pingresp());
  ASSERT_EQ(peer.Read(1000)->type, kPingreq) << "pings go on while the connection is idle";
  // This PINGREQ stays unanswered: the client gives the connection up.
  EXPECT_TRUE(peer.WaitClosed(1000));
  auto next = broker_.Accept(1000);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Read()->type, kConnect);
}

TEST_F(FakeBrokerTest, CloseSendsDisconnectAndIsFinal) {
  Peer peer(-1);
  Client client = ConnectAccepted(&peer);
  client.Close();
  EXPECT_EQ(peer.ReadType(kDisconnect)->type, kDisconnect);
  EXPECT_TRUE(peer.WaitClosed());
  EXPECT_EQ(Publish(client, "t", "x").message(), "not Connected");
  EXPECT_EQ(Subscribe(client, "t", nullptr).message(), "not Connected");
  client.Close();
  EXPECT_FALSE(broker_.Accept(300)) << "nothing connects a closed client again";
}

TEST_F(FakeBrokerTest, CloseWhileReconnectingStopsTheAttempts) {
  Peer peer(-1);
  Client client = ConnectAccepted(&peer);
  peer.Close();
  auto next = broker_.Accept();
  ASSERT_TRUE(next);
  client.Close();
  EXPECT_TRUE(next->WaitClosed());
  EXPECT_FALSE(broker_.Accept(300));
}

TEST_F(FakeBrokerTest, BackgroundConnectKeepsTrying) {
  std::promise<Client> connected;
  auto client = ConnectInBackground(
      io_, Config(), [&](Client c) { connected.set_value(c); }, FastTiming());
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(Publish(*client, "t", "x").message(), "not currently connected");
  for (int i = 0; i < 2; ++i) {  // 3.1.1 and 3.1 both refused
    auto peer = broker_.Accept();
    ASSERT_TRUE(peer);
    peer->Read();
    peer->Write(Connack(3));
  }
  Peer peer = broker_.AcceptSession();  // the next attempt, after the retry interval
  auto future = connected.get_future();
  ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(Publish(future.get(), "t", "x").ok());
  EXPECT_TRUE(peer.ReadType(kPublish));
  client->Close();
}

// The publications queued behind a write go out together: the writer is
// held up by a packet larger than the socket buffers while the broker reads
// nothing, and what is queued meanwhile from several threads must arrive
// whole, once each, in the order each thread queued it.
class BatchTest : public FakeBrokerTest {
 protected:
  // Nothing times out on its own while a test holds the broker back.
  static Timing PatientTiming() {
    Timing t = FastTiming();
    t.keep_alive = 30s;
    t.ping_timeout = 10s;
    t.hand_off = 20s;
    t.publish_wait = 20s;
    return t;
  }

  // Outcomes of Client::Send, for the test thread to wait on.
  class Outcomes {
   public:
    std::function<void(const Status&)> Record(int index) {
      return [this, index](const Status& s) { outcomes_.Add({index, s}); };
    }
    std::vector<std::pair<int, Status>> WaitFor(size_t n, std::chrono::milliseconds d = 5s) {
      return outcomes_.WaitFor(n, d);
    }

   private:
    Collector<std::pair<int, Status>> outcomes_;
  };

  static std::pair<std::string, std::string> TopicAndPayload(const RawPacket& p) {
    size_t length = static_cast<uint8_t>(p.body[0]) * 256 + static_cast<uint8_t>(p.body[1]);
    return {p.body.substr(2, length), p.body.substr(2 + length)};
  }

  // Larger than what the loopback socket buffers hold on both sides.
  const std::string stall_ = std::string(32 << 20, 's');
};

TEST_F(BatchTest, QueuedTogetherArriveInOrder) {
  Peer peer(-1);
  Client client = ConnectAccepted(&peer, PatientTiming());
  Outcomes outcomes;
  client.Send("stall", stall_, outcomes.Record(-1));
  // Its bytes arriving show that the writer has taken it: the outbox is
  // empty, and what follows is queued behind the stalled write.
  ASSERT_TRUE(peer.AwaitBytes(1));
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        client.Send("t" + std::to_string(t), std::to_string(i), outcomes.Record(t * kEach + i));
      }
    });
  }
  for (std::thread& t : threads) t.join();

  auto first = peer.ReadType(kPublish, 10000);
  ASSERT_TRUE(first);
  EXPECT_EQ(TopicAndPayload(*first).second.size(), stall_.size());
  int next[kThreads] = {};
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto p = peer.ReadType(kPublish);
    ASSERT_TRUE(p) << "after " << n << " publications";
    auto [topic, payload] = TopicAndPayload(*p);
    int t = topic[1] - '0';
    ASSERT_EQ(payload, std::to_string(next[t])) << "from thread " << t;
    ++next[t];
  }
  EXPECT_FALSE(peer.ReadType(kPublish, 200)) << "each publication once";
  auto done = outcomes.WaitFor(kThreads * kEach + 1);
  ASSERT_EQ(done.size(), size_t{kThreads * kEach + 1});
  for (const auto& [index, status] : done) {
    EXPECT_TRUE(status.ok()) << index << ": " << status.message();
  }
}

// A write that fails fails every publication in it, whichever of its bytes
// got through, at once and with the write's error; none is left to time out.
TEST_F(BatchTest, FailedWriteFailsEveryPublicationInIt) {
  Peer peer(-1);
  Client client = ConnectAccepted(&peer, PatientTiming());
  Outcomes outcomes;
  client.Send("first", stall_, outcomes.Record(-1));
  ASSERT_TRUE(peer.AwaitBytes(1));  // the writer has taken it
  // Queued behind it: taken as one batch once the first write is done, and
  // that write is held up in its last packet.
  constexpr int kSmall = 50;
  std::vector<std::future<Status>> waiting;
  for (int i = 0; i < kSmall; ++i) {
    waiting.push_back(boost::asio::co_spawn(io_, client.Publish("small", std::to_string(i)),
                                            boost::asio::use_future));
  }
  // Each has queued its publication before its first wait, so before this.
  boost::asio::post(io_, boost::asio::use_future).get();
  client.Send("last", stall_, outcomes.Record(kSmall));

  ASSERT_EQ(TopicAndPayload(*peer.ReadType(kPublish, 10000)).first, "first");
  auto in_batch = peer.ReadType(kPublish);  // the batch's write has begun
  ASSERT_TRUE(in_batch);
  EXPECT_EQ(TopicAndPayload(*in_batch).first, "small");
  Clock::time_point closed = Clock::now();
  peer.Close();  // with unread bytes: the client's write fails

  std::vector<std::string> errors;
  for (auto& w : waiting) errors.push_back(w.get().message());
  auto sent = outcomes.WaitFor(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].second.ok()) << "the first write finished";
  errors.push_back(sent[1].second.message());
  EXPECT_LT(Clock::now() - closed, 5s) << "nobody waited for a time-out";
  ASSERT_FALSE(errors[0].empty());
  EXPECT_NE(errors[0], "connection lost") << "the write's own error";
  EXPECT_EQ(errors[0].find("timeout"), std::string::npos) << errors[0];
  for (size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i], errors[0]) << "publication " << i;
}

// A broker that stops reading holds the outbox to its bound: what comes past
// it is refused at once with the hand-off's error, and what was queued still
// goes out, in order, once the broker reads again.
TEST_F(BatchTest, StalledBrokerBoundsTheOutbox) {
  Peer peer(-1);
  Client client = ConnectAccepted(&peer, PatientTiming());
  Outcomes outcomes;
  client.Send("stall", stall_, outcomes.Record(-1));
  ASSERT_TRUE(peer.AwaitBytes(1));  // the writer has taken it: the outbox is empty
  const std::string payload(kMaxWrite, 'q');
  int queued = 0;
  Clock::time_point refused_at;
  std::vector<std::pair<int, Status>> seen;
  for (;;) {
    ASSERT_LT(queued, 1000) << "the outbox has no bound";
    client.Send("q", payload, outcomes.Record(queued));
    seen = outcomes.WaitFor(1, 50ms);
    if (!seen.empty()) {
      refused_at = Clock::now();
      break;
    }
    ++queued;
  }
  // On a busy machine a refusal may show only after the next sends: all
  // that show by then are refused, the first of them the first send past
  // the bound.
  const size_t refused = seen.size();
  for (size_t i = 0; i < refused; ++i) {
    EXPECT_EQ(seen[i].first, queued - static_cast<int>(refused - 1 - i))
        << "the stalled write is still going on";
    EXPECT_EQ(seen[i].second.message(), "publish was broken by timeout");
  }
  queued = seen[0].first;
  size_t packet = payload.size() + 5;  // with its header and the topic "q"
  EXPECT_GE(queued * packet, kMaxQueued);
  EXPECT_LE(queued * packet, kMaxQueued + packet);

  ASSERT_TRUE(peer.ReadType(kPublish, 10000));
  for (int i = 0; i < queued; ++i) {
    auto p = peer.ReadType(kPublish);
    ASSERT_TRUE(p) << i;
    EXPECT_EQ(TopicAndPayload(*p).first, "q");
  }
  auto done = outcomes.WaitFor(queued + refused + 1);
  ASSERT_EQ(done.size(), size_t(queued) + refused + 1);
  for (size_t i = refused; i < done.size(); ++i) EXPECT_TRUE(done[i].second.ok()) << done[i].first;
  EXPECT_TRUE(Publish(client, "after", "x").ok());
  EXPECT_EQ(TopicAndPayload(*peer.ReadType(kPublish)).first, "after");
}

// The waits end on their own while the broker reads nothing: the
// publication being written after publish_wait, one queued behind it after
// hand_off; the connection stays and carries what comes after.
TEST_F(BatchTest, StalledWriteTimesOutItsWaiters) {
  Timing timing = PatientTiming();
  timing.publish_wait = 300ms;
  timing.hand_off = 600ms;
  Peer peer(-1);
  Client client = ConnectAccepted(&peer, timing);
  Outcomes outcomes;
  client.Send("stall", stall_, outcomes.Record(0));
  ASSERT_TRUE(peer.AwaitBytes(1));  // the writer has taken it: the outbox is empty
  Clock::time_point queued = Clock::now();
  auto behind = boost::asio::co_spawn(io_, client.Publish("behind", "x"), boost::asio::use_future);
  auto stalled = outcomes.WaitFor(1);
  ASSERT_EQ(stalled.size(), 1u);
  EXPECT_EQ(stalled[0].second.message(), "publish timeout");
  EXPECT_EQ(behind.get().message(), "publish was broken by timeout");
  EXPECT_GE(Clock::now() - queued, timing.hand_off);
  // Queued after the write had its time-out, with nothing else waiting.
  EXPECT_EQ(Publish(client, "later", "x").message(), "publish was broken by timeout");

  ASSERT_TRUE(peer.ReadType(kPublish, 10000));
  EXPECT_TRUE(Publish(client, "after", "x").ok());
  auto next = peer.ReadType(kPublish);
  ASSERT_TRUE(next);
  EXPECT_EQ(TopicAndPayload(*next).first, "after") << "the timed-out ones were not sent";
}

TEST_F(FakeBrokerTest, ClientSlot) {
  ClientSlot slot;
  EXPECT_EQ(Run(slot.Publish("t", "x")).message(), "no default mqtt client");
  slot.SetWhyEmpty("mqtt connect failed: refused");
  EXPECT_EQ(Run(slot.Publish("t", "x")).message(),
            "no default mqtt client: mqtt connect failed: refused");
  slot.Set(Client());
  EXPECT_EQ(Run(slot.Publish("t", "x")).message(), "mqtt client not connected");
  Peer peer(-1);
  slot.Set(ConnectAccepted(&peer));
  EXPECT_TRUE(Run(slot.Publish("t", "x")).ok());
  EXPECT_TRUE(peer.ReadType(kPublish));
  slot.Get()->Close();
  EXPECT_EQ(Run(slot.Publish("t", "x")).message(), "not Connected");
}

}  // namespace
}  // namespace tarvix::mqtt::testing
