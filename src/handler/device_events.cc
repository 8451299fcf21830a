/*
 * Builds a JSON message for a device event and hands it to the MQTT client, while shared counters
 * bound the sends under way and tally the lost ones.
 */
#include "handler/device_events.h"

#include <chrono>
#include <utility>

#include "json/json.h"

namespace tarvix::handler {

// An empty topic gives "devices/", without a leading slash; "a" gives "a/devices/".
DeviceEvents::DeviceEvents(mqtt::Client client, std::string topic)
    : client_(std::move(client)), prefix_(topic.empty() ? "devices/" : topic + "/devices/") {}

void DeviceEvents::Publish(std::string_view event, std::string_view id,
                           const db::DeviceRow* device) const {
  // fetch_add returns the count before this event: 4095 lets it through, 4096 takes the increment
  // back and counts it lost.
  if (counts_->in_flight.fetch_add(1, std::memory_order_relaxed) >= kMaxInFlight) {
    counts_->in_flight.fetch_sub(1, std::memory_order_relaxed);
    CountLost();
    return;
  }
  std::string payload;
  json::Writer w(&payload);
  w.BeginObject();
  w.Key("event");
  w.String(event);
  w.Key("id");
  w.String(id);
  if (device != nullptr) {
    w.Key("device");
    WriteDevice(w, *device);
  }
  w.Key("at");
  w.String(db::FormatRFC3339(
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now())));
  w.EndObject();
  client_.Send(prefix_ + std::string(id), std::move(payload), [counts = counts_](const Status& s) {
    // Frees the slot on success and failure alike.
    counts->in_flight.fetch_sub(1, std::memory_order_relaxed);
    if (!s.ok()) counts->lost.fetch_add(1, std::memory_order_relaxed);
  });
}

}  // namespace tarvix::handler
