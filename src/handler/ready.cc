/*
 * Answers readiness and metrics requests. Ready asks for the database first, then the schema, and
 * reports the MQTT state without letting it affect the status. Results are cached under one mutex,
 * which is released before each co_await so that no lock is held while a probe is suspended.
 */
#include "db/db.h"
#include "db/schema.h"
#include "handler/handler.h"
#include "httpjson/httpjson.h"
#include "metrics/metrics.h"
#include "mqtt/mqtt.h"

namespace tarvix::handler {

// Both ages start now, so the first max_age is answered from the initial values. Passing true for
// `schema` means it is never checked.
Readiness::Readiness(db::Pool* db, const mqtt::Client* mqtt, std::chrono::milliseconds max_age,
                     bool schema)
    : db_(db), mqtt_(mqtt), max_age_(max_age), checked_(Clock::now()), schema_(schema),
      schema_checked_(checked_) {}

awaitable<bool> Readiness::DatabaseReachable() {
  {
    std::lock_guard lock(mu_);
    const Clock::time_point now = Clock::now();
    // While one probe runs, others reuse the last result, but a probe as old as max_age counts as
    // unreachable.
    if (probe_started_) co_return reachable_ && now - *probe_started_ < max_age_;
    if (now - checked_ < max_age_) co_return reachable_;
    probe_started_ = now;
  }
  Status pinged = co_await db_->Probe();
  std::lock_guard lock(mu_);
  probe_started_.reset();
  checked_ = Clock::now();
  reachable_ = pinged.ok();
  co_return reachable_;
}

awaitable<bool> Readiness::SchemaPresent() {
  {
    std::lock_guard lock(mu_);
    // A schema once found is not checked again; a missing one is retried after max_age.
    if (schema_ || schema_probing_ || Clock::now() - schema_checked_ < max_age_) co_return schema_;
    schema_probing_ = true;
  }
  Status found = co_await db::CheckSchema(*db_);
  std::lock_guard lock(mu_);
  schema_probing_ = false;
  schema_checked_ = Clock::now();
  schema_ = found.ok();
  co_return schema_;
}

std::string_view Readiness::MQTTState() const {
  if (mqtt_ == nullptr) return "off";
  return mqtt_->counts().connected ? "connected" : "reconnecting";
}

awaitable<void> Handler::Ready(http::Context& c) const {
  const bool reachable = co_await Checks->DatabaseReachable();
  // The schema check is skipped when the database is unreachable.
  const bool ready = reachable && co_await Checks->SchemaPresent();
  const std::string_view mqtt = Checks->MQTTState();
  co_await httpjson::RespondJSON(c, ready ? 200 : 503, [&](json::Writer& w) {
    w.BeginObject();
    w.Key("status");
    w.String(ready ? "ready" : "unready");
    w.Key("database");
    w.String(ready ? "ok" : reachable ? "no schema" : "unreachable");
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
