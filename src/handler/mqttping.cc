#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

#include "handler/handler.h"
#include "httpjson/httpjson.h"
#include "mqtt/mqtt.h"

namespace tarvix::handler {

namespace {

// The local time as RFC 3339 with whole seconds: "2025-03-01T14:05:09+01:00",
// or with "Z" when the local offset from UTC is zero.
std::string PingTimestamp(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(text, n) + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = std::labs(offset);
  std::snprintf(text + n, sizeof text - n, "%c%02ld:%02ld", sign, offset / 3600,
                offset % 3600 / 60);
  return text;
}

// The timestamp of the current second, made once a second per thread: made
// afresh for every ping, it would take the time-zone lock of localtime_r
// that every I/O thread shares.
const std::string& PingNow() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    text = PingTimestamp(now);
    last = now;
  }
  return text;
}

}  // namespace

// Read on every request: the ping topic follows the environment, not the
// configuration.
std::string ClientPing::Topic() const {
  const char* topic = std::getenv("MQTT_TOPIC");
  return topic && *topic ? topic : "tarvixiot";
}

awaitable<Status> ClientPing::Publish(std::string topic, std::string payload) const {
  return slot_.Publish(std::move(topic), std::move(payload));
}

awaitable<void> Handler::MQTTPing(http::Context& c) const {
  std::string timestamp = PingNow();
  Status published = co_await Ping->Publish(Ping->Topic(), timestamp);
  if (!published.ok()) {
    co_await httpjson::RespondJSON(c, 500, "error", published.message());
    co_return;
  }
  co_await httpjson::RespondJSON(c, 200, "timestamp", timestamp);
}

}  // namespace tarvix::handler
