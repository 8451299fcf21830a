// The entry of the server process: start-up in a fixed order, serving until
// SIGINT or SIGTERM, then an orderly shutdown within five seconds.
#include <malloc.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "config/config.h"
#include "db/db.h"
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

  std::vector<std::string> warnings;
  Result<config::Config> cfg = config::Load("", &warnings);
  // The message may quote keys of the file.
  if (!cfg.ok()) log::Fatal("failed to load config: " + log::Escape(cfg.status().message()));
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
  h.Server = cfg->Server;
  h.Checks = &readiness;
  h.Registry = &registry;
  const handler::ClientPing ping(ping_client);
  h.Ping = &ping;
  std::optional<handler::DeviceEvents> events;
  if (mqtt != nullptr && cfg->MQTT.DeviceEvents) {
    events.emplace(*mqtt, cfg->MQTT.Topic);
    h.Events = &*events;
    registry.AddCounter("tarvix_device_events_lost_total",
                        "Device change events not published: the broker was not connected, the "
                        "write failed, or too many were on their way.",
                        [&events] { return static_cast<double>(events->lost()); });
  }
  server::BuildEngine(&engine, &h, cfg->Server.JWTSecret);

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
  log::Print("starting server on " + log::Escape(address));
  if (Status s = http_server.Listen(address); !s.ok()) log::Fatal("listen: " + log::Escape(s.message()));
  http_server.Start();

  Notify("READY=1");
  server::WaitForStop();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  Notify("STOPPING=1");
  if (Status s = http_server.Shutdown(deadline); !s.ok()) {
    log::Fatal("server forced to shutdown: " + s.message());
  }
  if (mqtt_client) mqtt_client->Close();
  log::Print("server exiting");
  database->Close();
  return 0;
}
