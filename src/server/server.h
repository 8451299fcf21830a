// The entry's building blocks: the listen address rule, the engine with its
// middleware and route table, and what the metrics read from the rest.
//
// Thread safety: all of them are for the entry thread before serving starts.
// BuildEngine and AddMetrics keep pointers to what they are given (the
// Handler, the server, the pool, the client) in the steps and values they add;
// those must outlive the engine and the registry.
#ifndef TARVIX_SERVER_SERVER_H_
#define TARVIX_SERVER_SERVER_H_

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "handler/handler.h"
#include "http/engine.h"
#include "http/server.h"
#include "metrics/metrics.h"
#include "mqtt/mqtt.h"

namespace tarvix::server {

// A non-zero Port wins (":" and the port), else a non-empty Address as it
// stands, else ":8080".
std::string ListenAddress(const config::ServerConfig& server);

// The "warning: ..." lines about settings that start-up gives after loading
// them, and --check-config too: empty login settings, and a port that
// drops the host or the port of the address setting. The lines may quote
// settings; escape them before logging.
std::vector<std::string> SettingWarnings(const config::Config& cfg);

// Adds the global middleware and every route of `h` to `engine`; the
// protected group checks bearer tokens signed with `jwt_secret`. With
// h->Registry set, every request is counted there. The console shows the
// settings of `console`.
void BuildEngine(http::Engine* engine, const handler::Handler* h, const std::string& jwt_secret,
                 const config::ConsoleConfig& console = {});

// Adds to `registry` the values read from the server, the pool and the MQTT
// client (null without a broker) at each scrape; all must outlive it.
void AddMetrics(metrics::Registry* registry, const http::Server& http_server, const db::Pool& db,
                const mqtt::Client* mqtt);

// Opens the pool and pings the server, then logs "connected to database".
// On failure it logs "failed to connect to database: <error>" (settings
// refused) or "failed to ping database: <host>:<port>: <error>" and ends the
// process.
std::unique_ptr<db::Pool> OpenDatabase(const config::DatabaseConfig& config);

}  // namespace tarvix::server

#endif  // TARVIX_SERVER_SERVER_H_
