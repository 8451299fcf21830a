/*
 * Registers readings of the HTTP server, the database pool and the MQTT client under their metric
 * names. What is stored is a callback and not a number, so a value is read when its callback runs.
 * The callbacks refer to the objects passed in, which must therefore live as long as the callbacks
 * can be called.
 */
#include "db/db.h"
#include "http/server.h"
#include "metrics/metrics.h"
#include "mqtt/mqtt.h"
#include "server/server.h"

namespace tarvix::server {

void AddMetrics(metrics::Registry* registry, const http::Server& http_server, const db::Pool& db,
                const mqtt::Client* mqtt) {
  // Capturing the reference parameter refers to the server itself, so it stays valid after
  // AddMetrics returns. A double holds whole numbers exactly up to 2^53.
  registry->AddGauge("tarvix_http_connections_open", "HTTP connections open.",
                     [&http_server] { return static_cast<double>(http_server.connections()); });
  registry->AddGauge("tarvix_http_request_memory_bytes",
                     "Bytes of request heads and bodies held by the connections, as charged to "
                     "request_memory.",
                     [&http_server] { return static_cast<double>(http_server.request_memory()); });
  // Each database callback takes its own stats(), so the figures may come from slightly different
  // moments and need not add up.
  registry->AddGauge("tarvix_db_connections_open", "Database connections open.",
                     [&db] { return static_cast<double>(db.stats().open); });
  registry->AddGauge("tarvix_db_connections_in_use", "Database connections checked out by a call.",
                     [&db] { return static_cast<double>(db.stats().in_use); });
  registry->AddGauge("tarvix_db_requests_waiting", "Database calls waiting for a free connection.",
                     [&db] { return static_cast<double>(db.stats().waiting); });
  registry->AddCounter("tarvix_db_errors_total",
                       "Database calls that found no connection and statements that failed.",
                       [&db] { return static_cast<double>(db.stats().errors); });
  // Without a client the MQTT metrics are still registered and read from a default Counts. The
  // callbacks below copy this lambda, since it is a local that ends with the function.
  auto mqtt_counts = [mqtt] { return mqtt != nullptr ? mqtt->counts() : mqtt::Counts(); };
  registry->AddGauge("tarvix_mqtt_connected", "1 while the MQTT client is connected to the broker.",
                     [mqtt_counts] { return mqtt_counts().connected ? 1.0 : 0.0; });
  registry->AddCounter("tarvix_mqtt_reconnections_total", "MQTT connections made after the first one.",
                       [mqtt_counts] { return static_cast<double>(mqtt_counts().reconnections); });
  registry->AddCounter("tarvix_mqtt_messages_received_total", "MQTT messages received on the subscriptions.",
                       [mqtt_counts] { return static_cast<double>(mqtt_counts().messages_received); });
  registry->AddCounter("tarvix_mqtt_publish_failures_total", "MQTT publications that failed.",
                       [mqtt_counts] { return static_cast<double>(mqtt_counts().publish_failures); });
}

}  // namespace tarvix::server
