// The entry of the server process: start-up in a fixed order, serving until
// SIGINT or SIGTERM, then an orderly shutdown within five seconds.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "auth/password.h"
#include "auth/revocations.h"
#include "auth/throttle.h"
#include "config/config.h"
#include "db/db.h"
#include "db/devices.h"
#include "db/schema.h"
#include "handler/device_events.h"
#include "handler/handler.h"
#include "http/engine.h"
#include "http/server.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "mqtt/mqtt.h"
#include "server/command_line.h"
#include "server/mqtt_startup.h"
#include "server/notify.h"
#include "server/server.h"
#include "server/signals.h"

namespace {

// A failure to reach the service manager does not stop the server; it says
// so once, since a unit of Type=notify then times out.
void Notify(std::string_view state) {
  static bool warned = false;
  tarvix::Status s = tarvix::server::NotifyServiceManager(state);
  if (s.ok() || warned) return;
  warned = true;
  tarvix::log::Print("warning: cannot notify the service manager: " + tarvix::log::Escape(s.message()));
}

// A page of the device listing builds its answer of a few hundred KiB and
// frees it again, request after request. With glibc's defaults each such
// buffer is mapped afresh or handed back to the kernel when freed, and every
// page then pays for page faults and the other threads' TLB flushes (half
// the time of a page of 1000 devices). Buffers up to 1 MiB come from the
// heap, and each heap keeps up to 4 MiB free for the next ones: the answers
// of a dozen pages at once on one thread, for a few MiB of resident size.
void KeepLargeBuffers() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvix;
  if (std::optional<int> status = server::RunCommandLine(argc, argv)) return *status;
  server::CatchSignals();
  KeepLargeBuffers();
  log::Start();

  std::vector<std::string> warnings;
  Result<config::Config> cfg = config::Load("", &warnings);
  // The message may quote keys of the file.
  if (!cfg.ok()) log::Fatal("failed to load config: " + log::Escape(cfg.status().message()));
  log::Configure({static_cast<size_t>(cfg->Log.QueueBytes), static_cast<size_t>(cfg->Log.FieldBytes)});
  for (const std::string& warning : warnings) log::Print(log::Escape(warning));
  for (const std::string& warning : server::SettingWarnings(*cfg)) log::Print(log::Escape(warning));
  server::WatchSignals();

  std::unique_ptr<db::Pool> database = server::OpenDatabase(cfg->Database);

  std::string address = server::ListenAddress(cfg->Server);
  http::IoPool io;
  // Never fatal: the server serves what needs no table, and /ready says why
  // it is not ready.
  Status schema = boost::asio::co_spawn(io.context(0), db::CheckSchema(*database),
                                        boost::asio::use_future).get();
  if (schema.IsNotFound()) log::Print("warning: " + log::Escape(schema.message()));

  // After the I/O pool, so that it goes first: a client must not outlive its
  // io_context.
  mqtt::ClientSlot ping_client;
  std::optional<mqtt::Client> mqtt_client;
  if (!cfg->MQTT.Broker.empty()) {
    mqtt_client = server::StartMQTT(cfg->MQTT, address, io.context(0), &ping_client);
  }

  const mqtt::Client* mqtt = mqtt_client ? &*mqtt_client : nullptr;
  handler::Readiness readiness(database.get(), mqtt, std::chrono::seconds(1), !schema.IsNotFound());
  http::Engine engine;
  metrics::Registry registry(engine);
  handler::Handler h;
  h.DB = database.get();
  db::PoolDeviceStore devices(*database);
  h.Devices = &devices;
  h.Server = cfg->Server;
  h.Checks = &readiness;
  h.Registry = &registry;
  const handler::ClientPing ping(ping_client);
  h.Ping = &ping;

  // The database accounts: hashing threads, the tokens taken back (read once
  // before serving, then every second) and the login throttle.
  Result<std::vector<std::string>> proxies = handler::ParseTrustedProxies(cfg->Server.TrustedProxies);
  if (!proxies.ok()) log::Fatal(log::Escape(proxies.status().message()));
  h.TrustedProxies = std::move(*proxies);
  size_t hash_threads = static_cast<size_t>(cfg->Server.PasswordHashThreads);
  // Half the cores this process may run on, as many as it has I/O threads.
  if (hash_threads == 0) hash_threads = std::max<size_t>(1, io.size() / 2);
  Result<std::unique_ptr<auth::PasswordHasher>> hasher = auth::PasswordHasher::Start(hash_threads);
  if (!hasher.ok()) log::Fatal("password hashing: " + log::Escape(hasher.status().message()));
  h.Hasher = hasher->get();
  auth::Revocations revocations;
  h.Revoked = &revocations;
  auth::LoginThrottle throttle(cfg->Server.LoginFailuresPerName, cfg->Server.LoginFailuresPerAddress,
                               std::chrono::seconds(cfg->Server.LoginWindow));
  h.Throttle = &throttle;
  handler::LoginCounts logins;
  h.Logins = &logins;
  registry.AddCounter("tarvix_logins_succeeded_total", "Logins that issued a token.",
                      [&logins] { return static_cast<double>(logins.succeeded.load()); });
  registry.AddCounter("tarvix_logins_failed_total", "Logins refused for a wrong name or password.",
                      [&logins] { return static_cast<double>(logins.failed.load()); });
  registry.AddCounter("tarvix_logins_throttled_total",
                      "Logins answered 429: too many failures from the client.",
                      [&logins] { return static_cast<double>(logins.throttled.load()); });
  handler::AccountRefresh refresh(*database, revocations);
  Status refreshed = boost::asio::co_spawn(io.context(0), refresh.Refresh(), boost::asio::use_future).get();
  if (!refreshed.ok() && !schema.IsNotFound()) {
    log::Print("warning: cannot read the accounts: " + log::Escape(refreshed.message()));
  }
  refresh.Start(io.context(0).get_executor());
  std::optional<handler::DeviceEvents> events;
  if (mqtt != nullptr && cfg->MQTT.DeviceEvents) {
    events.emplace(*mqtt, cfg->MQTT.Topic);
    h.Events = &*events;
    registry.AddCounter("tarvix_device_events_lost_total",
                        "Device change events not published: the broker was not connected, the "
                        "write failed, or too many were on their way.",
                        [&events] { return static_cast<double>(events->lost()); });
  }
  server::BuildEngine(&engine, &h, cfg->Server.JWTSecret, cfg->Console);

  http::Limits limits;
  limits.header = std::chrono::seconds(cfg->Server.HeaderTimeout);
  limits.body = std::chrono::seconds(cfg->Server.BodyTimeout);
  limits.write = std::chrono::seconds(cfg->Server.WriteTimeout);
  limits.header_fields = cfg->Server.MaxHeaderFields;
  limits.request_memory = cfg->Server.RequestMemory;
  limits.min_request_rate = cfg->Server.MinRequestRate;
  limits.conns_per_client = cfg->Server.MaxConnsPerClient;
  http::Server http_server(io, engine, limits);
  server::AddMetrics(&registry, http_server, *database, mqtt);
  // The address is a setting, which may hold anything.
  log::PrintAlways("starting server on " + log::Escape(address));
  if (Status s = http_server.Listen(address); !s.ok()) log::Fatal("listen: " + log::Escape(s.message()));
  server::EndStartUp();
  http_server.Start();

  Notify("READY=1");
  server::WaitForStop();
  refresh.Stop();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  Notify("STOPPING=1");
  if (Status s = http_server.Shutdown(deadline); !s.ok()) {
    log::Fatal("server forced to shutdown: " + s.message());
  }
  if (mqtt_client) mqtt_client->Close();
  log::PrintAlways("server exiting");
  database->Close();
  return 0;
}
