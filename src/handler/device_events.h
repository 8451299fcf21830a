// DeviceEvents: the MQTT messages that tell other systems of each device
// created, updated or deleted, on <topic>/devices/<id> at QoS 0:
//   {"event":"created"|"updated"|"deleted","id":...,"device":{...},"at":...}
// with "device" as GET /devices/:id shows it (none for "deleted") and "at"
// the time of the event in RFC 3339 UTC.
//
// Thread safety: a DeviceEvents is safe for concurrent use: Publish, CountLost
// and lost() may be called from any thread at once. It holds its own copy of
// the Client handle; the publications on their way share its counters and may
// end after it is destroyed.
#ifndef TARVIX_HANDLER_DEVICE_EVENTS_H_
#define TARVIX_HANDLER_DEVICE_EVENTS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "handler/device.h"
#include "mqtt/mqtt.h"

namespace tarvix::handler {

class DeviceEvents {
 public:
  // At most this many events are on their way to the broker at once; more
  // are lost, so that a stalled broker holds a bounded amount of memory.
  static constexpr int kMaxInFlight = 4096;

  DeviceEvents(mqtt::Client client, std::string topic);

  // Hands the event to the client and returns at once. Events handed over
  // one after another are published in that order. `device` is null for a
  // deletion.
  void Publish(std::string_view event, std::string_view id, const db::DeviceRow* device) const;
  // An event that could not even be made (the row could not be read back).
  void CountLost() const { counts_->lost.fetch_add(1, std::memory_order_relaxed); }

  // Events lost since the start: not published because the broker was not
  // connected, the write failed or too many were on their way.
  uint64_t lost() const { return counts_->lost.load(std::memory_order_relaxed); }

 private:
  // Shared with the publications on their way, which may end after this.
  struct Counts {
    std::atomic<uint64_t> lost{0};
    std::atomic<int> in_flight{0};
  };

  mqtt::Client client_;
  std::string prefix_;  // "<topic>/devices/"
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

}  // namespace tarvix::handler

#endif  // TARVIX_HANDLER_DEVICE_EVENTS_H_
