// The outbox of a broker connection: the packets waiting for its writer,
// and who waits for each. Internal to the mqtt module.
//
// Thread safety: an Outbox is safe for concurrent use; an Outgoing belongs
// to whoever holds it.
#ifndef TARVIX_MQTT_OUTBOX_H_
#define TARVIX_MQTT_OUTBOX_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/broker_connection.h"
#include "util/status.h"

namespace tarvix::mqtt {

class Completion;

// "publish was broken by timeout": a publication the writer did not take in time.
Status PublishNotTaken();
// Two wordings on purpose: clients match this exact text for each state.
Status NotConnected(bool closed);

// A packet for the writer and who waits for it. Its bytes are in the
// outbox's buffer, and then in the writer's, in the order of the packets.
struct Outgoing {
  size_t size = 0;
  // A publication's caller, or a waiter on the strand (subscriptions, the
  // DISCONNECT); neither for PINGREQ and renewed subscriptions.
  BrokerConnection::PublishWaiter publish;
  std::shared_ptr<Completion> done;
  bool acknowledged = false;  // done finishes on the broker's answer, not on the write
  std::chrono::steady_clock::time_point hand_off_by;  // publications: when the writer must have taken it

  static Outgoing Publication(BrokerConnection::PublishWaiter publish,
                              std::chrono::steady_clock::time_point hand_off_by) {
    Outgoing item;
    item.publish = std::move(publish);
    item.hand_off_by = hand_off_by;
    return item;
  }
  static Outgoing Control(std::shared_ptr<Completion> done = nullptr, bool acknowledged = false) {
    Outgoing item;
    item.done = std::move(done);
    item.acknowledged = acknowledged;
    return item;
  }
};

// The packets waiting for the writer. Publications come from the callers'
// threads straight into it, not through the strand, so that the writer
// finds those of many concurrent requests together and writes them at once;
// everything else is added on the strand. The packets are encoded into one
// buffer, which the writer swaps for its own: in the steady state nothing is
// allocated per message, and no caller's memory is freed on the writer's
// thread.
class Outbox {
 public:
  enum class Door { kShut, kOpen, kClosed };  // not connected, connected, closed

  // From any thread: queues the PUBLISH of `topic` and `payload`, or gives
  // why not (and `item` back in `*refused`): not connected, or kMaxQueued
  // bytes queued already. Sets `*wake` when the writer sleeps and must be
  // woken on the strand.
  Status Offer(std::string_view topic, std::string_view payload, Outgoing item, bool* wake,
               Outgoing* refused);
  // On the strand: a control packet, never refused. Gives whether the
  // writer must be woken.
  bool Add(std::string_view packet, Outgoing item);
  // The writer's next packets, in order, and their bytes in `*bytes`: at
  // least one packet, and more while they come to less than kMaxWrite. None
  // means the writer is to sleep until woken.
  void Take(std::vector<Outgoing>* batch, std::string* bytes);
  // Removes the publications whose hand-off time has passed; `*next` gets
  // the earliest of those left.
  std::vector<Outgoing> Expired(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point* next);
  // Sets the door and gives back what was queued.
  std::deque<Outgoing> Shut(Door door);
  void SetDoor(Door door);

 private:
  std::mutex mu_;
  std::deque<Outgoing> items_;
  std::string bytes_;  // of items_, in their order
  Door door_ = Door::kShut;
  bool writer_asleep_ = false;
};

}  // namespace tarvix::mqtt

#endif  // TARVIX_MQTT_OUTBOX_H_
