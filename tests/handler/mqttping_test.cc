// POST /mqttping against a publisher that can be told to fail, without a
// broker: what is published where, and what the caller is told.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "handler/handler.h"
#include "http/context.h"
#include "testutil/recording_writer.h"

namespace tarvix::handler {
namespace {

using boost::asio::awaitable;

using Answer = testutil::RecordedAnswer;

// Records each publish and answers it with `outcome`; the topic is asked
// for on each request, so a test can change it between two.
class FakePublisher : public PingPublisher {
 public:
  struct Sent {
    std::string topic, payload;
  };
  std::string topic = "tarvixiot";
  Status outcome;
  mutable int topic_reads = 0;
  mutable std::vector<Sent> sent;

  std::string Topic() const override {
    ++topic_reads;
    return topic;
  }
  awaitable<Status> Publish(std::string t, std::string payload) const override {
    sent.push_back({std::move(t), std::move(payload)});
    co_return outcome;
  }
};

Answer Ping(const FakePublisher& publisher) {
  Handler h;
  h.Ping = &publisher;
  http::Request request;
  request.method_string("POST");
  request.target("/mqttping");
  request.body() = "{\"ignored\": true}";
  return testutil::ServeInProcess(request, "/mqttping",
                                  [&h](http::Context& c) { return h.MQTTPing(c); });
}

TEST(MQTTPingTest, PublishesTheTimestampItAnswers) {
  FakePublisher publisher;
  Answer answer = Ping(publisher);
  ASSERT_EQ(publisher.sent.size(), 1u);
  EXPECT_EQ(publisher.sent[0].topic, "tarvixiot");
  const std::string& stamp = publisher.sent[0].payload;
  // 2025-03-01T14:05:09Z or 2025-03-01T14:05:09+01:00: whole seconds.
  ASSERT_TRUE(stamp.size() == 20 || stamp.size() == 25) << stamp;
  EXPECT_EQ(stamp[10], 'T') << stamp;
  EXPECT_EQ(stamp.find('.'), std::string::npos) << stamp;
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"timestamp\":\"" + stamp + "\"}");
}

TEST(MQTTPingTest, AsksForTheTopicOnEveryRequest) {
  FakePublisher publisher;
  Ping(publisher);
  publisher.topic = "elsewhere";
  Ping(publisher);
  EXPECT_EQ(publisher.topic_reads, 2);
  ASSERT_EQ(publisher.sent.size(), 2u);
  EXPECT_EQ(publisher.sent[0].topic, "tarvixiot");
  EXPECT_EQ(publisher.sent[1].topic, "elsewhere");
}

TEST(MQTTPingTest, AFailedPublishIsAnsweredWithItsMessage) {
  struct Case {
    const char* name;
    Status outcome;
  } cases[] = {
      {"no client", Status::Unavailable("no default mqtt client")},
      {"not connected", Status::Unavailable("not Connected")},
      {"timed out", Status::DeadlineExceeded("publish timeout")},
      {"write failed", Status::Unavailable("Broken pipe")},
  };
  for (const Case& tc : cases) {
    FakePublisher publisher;
    publisher.outcome = tc.outcome;
    Answer answer = Ping(publisher);
    EXPECT_EQ(publisher.sent.size(), 1u) << tc.name;
    EXPECT_EQ(answer.status, 500) << tc.name;
    EXPECT_EQ(answer.body, "{\"error\":\"" + tc.outcome.message() + "\"}") << tc.name;
  }
}

}  // namespace
}  // namespace tarvix::handler
