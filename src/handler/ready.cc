/*
 * Reports readiness from a cached database ping and the broker's state, and serves the metrics
 * text. DatabaseReachable answers from the last ping while it is fresh; otherwise the calling
 * request runs a new one. The broker's state never alters the status code.
 */
#include "db/db.h"
#include "handler/handler.h"
#include "httpjson/httpjson.h"
#include "metrics/metrics.h"
#include "mqtt/mqtt.h"

namespace tarvix::handler {

Readiness::Readiness(db::Pool* db, const mqtt::Client* mqtt, std::chrono::milliseconds max_age)
    : db_(db), mqtt_(mqtt), max_age_(max_age), checked_(Clock::now()) {}

awaitable<bool> Readiness::DatabaseReachable() {
  {
    std::lock_guard lock(mu_);
    const Clock::time_point now = Clock::now();
    // With max_age_ at 1000 ms, a caller 400 ms into a ping gets the previous result, one at 1200
    // ms gets false.
    if (probe_started_) co_return reachable_ && now - *probe_started_ < max_age_;
    if (now - checked_ < max_age_) co_return reachable_;
    probe_started_ = now;
  }
  // mu_ is released before this wait, since the coroutine may resume on another thread and a mutex
  // must be unlocked by the thread that locked it.
  Status pinged = co_await db_->Probe();
  std::lock_guard lock(mu_);
  probe_started_.reset();
  checked_ = Clock::now();
  reachable_ = pinged.ok();
  co_return reachable_;
}

std::string_view Readiness::MQTTState() const {
  if (mqtt_ == nullptr) return "off";
  return mqtt_->counts().connected ? "connected" : "reconnecting";
}

awaitable<void> Handler::Ready(http::Context& c) const {
  const bool reachable = co_await Checks->DatabaseReachable();
  const std::string_view mqtt = Checks->MQTTState();
  co_await httpjson::RespondJSON(c, reachable ? 200 : 503, [&](json::Writer& w) {
    w.BeginObject();
    w.Key("status");
    w.String(reachable ? "ready" : "unready");
    w.Key("database");
    w.String(reachable ? "ok" : "unreachable");
    w.Key("mqtt");
    w.String(mqtt);
    w.EndObject();
    return Status::OK();
  });
}

awaitable<void> Handler::Metrics(http::Context& c) const {
  c.SetHeader("Content-Type", "text/plain; version=0.0.4");
  if (Status s = co_await c.Write(Registry->Text()); !s.ok()) c.AddError(s.message());
}

}  // namespace tarvix::handler
