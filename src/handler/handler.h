// Handler: the route handlers of the server, one value for the process.
//
// Thread safety: the Handler is filled in on the entry thread before serving
// starts and only read afterwards, so its operations run for many requests at
// once on any threads. It does not own what its fields point to (the pool,
// the device store, the readiness checks, the registry, the events, the ping
// publisher); the entry does, and keeps them alive until serving has stopped.
// Readiness, a DeviceStore and a PingPublisher are safe for concurrent use.
#ifndef TARVIX_HANDLER_HANDLER_H_
#define TARVIX_HANDLER_HANDLER_H_

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "config/config.h"
#include "http/context.h"
#include "util/status.h"

namespace tarvix::auth {
class LoginThrottle;
class PasswordHasher;
class Revocations;
}
namespace tarvix::db {
class DeviceStore;
class Pool;
}
namespace tarvix::metrics {
class Registry;
}
namespace tarvix::mqtt {
class Client;
class ClientSlot;
}

namespace tarvix::handler {

using boost::asio::awaitable;

class DeviceEvents;

// What GET /ready reports. The database counts as reachable when a ping on
// a pooled connection succeeded within the last `max_age`; one ping at a
// time refreshes that, and one still running after `max_age` counts as
// unreachable, so that a frozen server is seen within about that time
// whatever the connection limits. A database found without its schema at
// start is looked at again at most once in `max_age` until the schema is
// there. Safe for concurrent use.
class Readiness {
 public:
  // `mqtt` is null when the server runs without a broker. The database was
  // pinged at start, so it begins as reachable; `schema` tells whether the
  // start found its schema (db::CheckSchema).
  Readiness(db::Pool* db, const mqtt::Client* mqtt,
            std::chrono::milliseconds max_age = std::chrono::seconds(1), bool schema = true);

  awaitable<bool> DatabaseReachable();
  // Whether the schema is there; once it has been, it counts as there.
  awaitable<bool> SchemaPresent();
  // "connected", "reconnecting" (also while the first connection is still
  // being tried) or "off" (no broker).
  std::string_view MQTTState() const;

 private:
  using Clock = std::chrono::steady_clock;
  db::Pool* const db_;
  const mqtt::Client* const mqtt_;
  const std::chrono::milliseconds max_age_;
  std::mutex mu_;
  Clock::time_point checked_;  // when the last ping ended
  bool reachable_ = true;
  std::optional<Clock::time_point> probe_started_;  // of the ping under way
  bool schema_;
  bool schema_probing_ = false;
  Clock::time_point schema_checked_;  // when the last look at the schema ended
};

// What POST /mqttping needs of MQTT: the topic of a ping, looked up afresh
// for every request, and a publish that waits for its outcome. Safe for
// concurrent use.
class PingPublisher {
 public:
  virtual ~PingPublisher() = default;
  virtual std::string Topic() const = 0;
  virtual awaitable<Status> Publish(std::string topic, std::string payload) const = 0;
};

// The server's: MQTT_TOPIC from the process environment ("tarvixiot" when it
// is unset or empty), published through the client in `slot`, which must
// outlive it.
class ClientPing final : public PingPublisher {
 public:
  explicit ClientPing(const mqtt::ClientSlot& slot) : slot_(slot) {}
  std::string Topic() const override;
  awaitable<Status> Publish(std::string topic, std::string payload) const override;

 private:
  const mqtt::ClientSlot& slot_;
};

// What POST /login counts, for GET /metrics. Safe for concurrent use.
struct LoginCounts {
  std::atomic<uint64_t> succeeded{0};
  std::atomic<uint64_t> failed{0};     // wrong name or password
  std::atomic<uint64_t> throttled{0};  // answered 429
};

// Keeps the revocations that the bearer check reads up to date with the
// database: once a second it reads the accounts' generations and disabled
// flags and the tokens logged out since the last read; while the database
// cannot be read, the state last seen stays. Refresh, Start and Stop are for
// the entry thread; Stop waits for the loop to end, so the executor's thread
// must still be running.
class AccountRefresh {
 public:
  AccountRefresh(db::Pool& pool, auth::Revocations& revocations)
      : pool_(pool), revocations_(revocations) {}
  // One refresh; the start runs it once before serving.
  awaitable<Status> Refresh();
  void Start(const boost::asio::any_io_executor& executor);
  void Stop();

 private:
  awaitable<void> Loop();
  db::Pool& pool_;
  auth::Revocations& revocations_;
  int64_t last_seq_ = 0;  // the highest sequence number of a revoked token read
  int64_t ticks_ = 0;
  std::atomic<bool> stopping_{false};
  std::optional<boost::asio::steady_timer> timer_;
  std::future<void> done_;
};

// The client of a request for login throttling: the peer, or when the peer
// is one of `trusted` proxies, the last address of X-Forwarded-For that is
// not one of them.
std::string ClientAddress(const http::Context& c, const std::vector<std::string>& trusted);

// The addresses of a trusted_proxies setting in their canonical text, or an
// error naming the entry that is no IP address.
Result<std::vector<std::string>> ParseTrustedProxies(std::string_view setting);

struct Handler {
  db::Pool* DB = nullptr;        // the database pool, for the accounts
  db::DeviceStore* Devices = nullptr;  // the device registry
  config::ServerConfig Server;   // the login account and the token key
  Readiness* Checks = nullptr;   // for GET /ready
  metrics::Registry* Registry = nullptr;  // counts the requests; for GET /metrics
  const DeviceEvents* Events = nullptr;   // device change events; null when off
  const PingPublisher* Ping = nullptr;    // where POST /mqttping publishes
  // The database accounts: their hashing, the tokens taken back, the login
  // throttle and its counts, and the proxies trusted to name the client.
  const auth::PasswordHasher* Hasher = nullptr;
  auth::Revocations* Revoked = nullptr;
  auth::LoginThrottle* Throttle = nullptr;
  LoginCounts* Logins = nullptr;
  std::vector<std::string> TrustedProxies;

  // GET /health (the process is alive), GET /hello.
  awaitable<void> Health(http::Context& c) const;
  // GET /ready: 200 while the database answers, 503 otherwise; either way
  // {"status","database","mqtt"}. MQTT is reported, but optional.
  awaitable<void> Ready(http::Context& c) const;
  // GET /metrics: the Prometheus text exposition.
  awaitable<void> Metrics(http::Context& c) const;
  awaitable<void> Hello(http::Context& c) const;
  // POST /login; GET /protected behind the bearer check.
  awaitable<void> Login(http::Context& c) const;
  awaitable<void> Protected(http::Context& c) const;
  // The device registry, behind the bearer check.
  awaitable<void> CreateDevice(http::Context& c) const;
  awaitable<void> GetDevices(http::Context& c) const;
  awaitable<void> GetDevice(http::Context& c) const;
  awaitable<void> UpdateDevice(http::Context& c) const;
  awaitable<void> DeleteDevice(http::Context& c) const;
  // POST /mqttping: publishes the time through Ping.
  awaitable<void> MQTTPing(http::Context& c) const;
  // The account routes, behind the bearer check and the admin role.
  awaitable<void> CreateAccount(http::Context& c) const;
  awaitable<void> GetAccounts(http::Context& c) const;
  awaitable<void> GetAccount(http::Context& c) const;
  awaitable<void> UpdateAccount(http::Context& c) const;
  awaitable<void> DeleteAccount(http::Context& c) const;
  // Behind the bearer check: PUT /account/password (a database account's
  // own), POST /logout (takes back the token it carries), POST /token (a
  // fresh token for a database account's).
  awaitable<void> ChangePassword(http::Context& c) const;
  awaitable<void> Logout(http::Context& c) const;
  awaitable<void> RenewToken(http::Context& c) const;
};

}  // namespace tarvix::handler

#endif  // TARVIX_HANDLER_HANDLER_H_
