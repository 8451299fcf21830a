/*
 * Drives an Outbox with no socket and no writer coroutine: the tests offer packets as the client's
 * callers do and take batches as the writer does. A publication gets in only while the door is
 * open, so the tests that queue something open it first. What goes in must come out of Take,
 * Expired or Shut, and the tests compare counts and exact bytes to show that nothing is lost,
 * repeated or reordered. The io_context is never run; it only supplies an executor for the
 * waiters.
 */
#include "mqtt/outbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "mqtt/codec.h"

namespace tarvix::mqtt {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono_literals::operator""s;

// The length is given because the second byte is NUL, at which a plain literal would end.
constexpr std::string_view kPingreq("\xC0\x00", 2);

class OutboxTest : public ::testing::Test {
 protected:
  // A publication whose caller waits until `by`.
  Outgoing Publication(Clock::time_point by) {
    return Outgoing::Publication(
        BrokerConnection::PublishWaiter(io_.get_executor(), [](Status) {}), by);
  }
  // Builds the expected bytes with the codec, so these tests check order and completeness, not the
  // wire format itself.
  static std::string Encoded(std::string_view topic, std::string_view payload) {
    std::string bytes;
    codec::AppendPublish(bytes, topic, payload);
    return bytes;
  }

  boost::asio::io_context io_;
  Outbox outbox_;
  // Far enough ahead that no publication using it expires during a test.
  const Clock::time_point later_ = Clock::now() + 60s;
};

TEST_F(OutboxTest, RefusesPublicationsUnlessConnected) {
  for (auto [door, message] : {std::pair{Outbox::Door::kShut, "not currently connected"},
                               std::pair{Outbox::Door::kClosed, "not Connected"}}) {
    outbox_.SetDoor(door);
    bool wake = false;
    Outgoing refused;
    Status offered = outbox_.Offer("t", "x", Publication(later_), &wake, &refused);
    EXPECT_EQ(offered.message(), message);
    // A refused publication must hand its handler back, or the caller waiting on it could not be
    // answered.
    EXPECT_TRUE(refused.publish.handler) << "the caller's handler comes back";
    EXPECT_FALSE(wake);
  }
}

// The writer takes the packets in order, at most about kMaxWrite bytes at
// once, their bytes exactly as encoded; it is woken only once it sleeps.
TEST_F(OutboxTest, HandsOverPacketsInOrderInBatchesAndWakesASleepingWriter) {
  outbox_.SetDoor(Outbox::Door::kOpen);
  std::vector<Outgoing> batch;
  std::string bytes;
  outbox_.Take(&batch, &bytes);  // nothing: the writer sleeps
  EXPECT_TRUE(batch.empty());

  // Six payloads of a third each come to about twice kMaxWrite, so one Take cannot hold them all
  // under the limit checked below.
  const std::string payload(kMaxWrite / 3, 'p');
  std::string expected;
  for (int i = 0; i < 6; ++i) {
    bool wake = false;
    Outgoing refused;
    const std::string topic = "t/" + std::to_string(i);
    ASSERT_TRUE(outbox_.Offer(topic, payload, Publication(later_), &wake, &refused).ok());
    // Only the first packet after the empty Take asks for a wake-up; by the next one the writer
    // counts as awake.
    EXPECT_EQ(wake, i == 0) << i;
    expected += Encoded(topic, payload);
  }
  EXPECT_FALSE(outbox_.Add(kPingreq, Outgoing::Control()));  // PINGREQ; the writer is awake
  expected += std::string(kPingreq);

  std::string taken;
  size_t packets = 0;
  for (;;) {
    batch.clear();
    outbox_.Take(&batch, &bytes);
    if (batch.empty()) break;
    size_t sizes = 0;
    for (const Outgoing& item : batch) sizes += item.size;
    // The test clears batch but not bytes between rounds, so this also requires Take to leave no
    // bytes of the previous batch behind.
    EXPECT_EQ(sizes, bytes.size());
    // A batch may pass kMaxWrite by its last packet; the 16 allows for that packet's header and
    // topic.
    EXPECT_LT(bytes.size(), kMaxWrite + payload.size() + 16);
    taken += bytes;
    packets += batch.size();
  }
  EXPECT_EQ(packets, 7u);
  EXPECT_EQ(taken, expected);
}

TEST_F(OutboxTest, RefusesPublicationsPastItsBytes) {
  outbox_.SetDoor(Outbox::Door::kOpen);
  const std::string payload(kMaxQueued, 'p');  // one larger packet is taken
  bool wake = false;
  Outgoing refused;
  ASSERT_TRUE(outbox_.Offer("t", payload, Publication(later_), &wake, &refused).ok());
  // The first packet has used up the whole allowance, so even a one-byte payload is refused.
  EXPECT_EQ(outbox_.Offer("t", "x", Publication(later_), &wake, &refused).message(),
            "publish was broken by timeout");
}

// Publications whose hand-off time has passed leave with their bytes;
// control packets stay, and so do later publications.
TEST_F(OutboxTest, ExpiredPublicationsLeaveWithTheirBytes) {
  outbox_.SetDoor(Outbox::Door::kOpen);
  const Clock::time_point now = Clock::now();
  bool wake = false;
  Outgoing refused;
  ASSERT_TRUE(outbox_.Offer("old", "1", Publication(now - 1s), &wake, &refused).ok());
  outbox_.Add(kPingreq, Outgoing::Control());
  ASSERT_TRUE(outbox_.Offer("new", "2", Publication(now + 30s), &wake, &refused).ok());
  Clock::time_point next = Clock::time_point::max();
  std::vector<Outgoing> expired = outbox_.Expired(now, &next);
  ASSERT_EQ(expired.size(), 1u);
  // The earliest deadline still queued is that of "new"; the PINGREQ does not affect it.
  EXPECT_EQ(next, now + 30s);

  std::vector<Outgoing> batch;
  std::string bytes;
  outbox_.Take(&batch, &bytes);
  EXPECT_EQ(batch.size(), 2u);
  EXPECT_EQ(bytes, std::string(kPingreq) + Encoded("new", "2"));
}

TEST_F(OutboxTest, ShutGivesBackWhatWasQueued) {
  outbox_.SetDoor(Outbox::Door::kOpen);
  bool wake = false;
  Outgoing refused;
  ASSERT_TRUE(outbox_.Offer("t", "x", Publication(later_), &wake, &refused).ok());
  // Shut also sets the door, which is why the last Offer is refused without a SetDoor call.
  EXPECT_EQ(outbox_.Shut(Outbox::Door::kClosed).size(), 1u);
  std::vector<Outgoing> batch;
  std::string bytes;
  outbox_.Take(&batch, &bytes);
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(outbox_.Offer("t", "x", Publication(later_), &wake, &refused).message(),
            "not Connected");
}

}  // namespace
}  // namespace tarvix::mqtt
