// The MQTT side of start-up: connect to the configured broker, set the
// client in the slot that the pings publish through, subscribe to the topic with the inbound logger (one
// log line per message, a payload above 16 KiB cut to 16 KiB and followed
// by its size) and announce the start on the topic. MQTT is
// optional: failures are logged as warnings and the server goes on without
// it. A broker that cannot be reached at start is tried again every 30 s in
// the background, and the rest of these steps run once it accepts.
//
// Thread safety: StartMQTT is for the entry thread, once, before serving
// starts; `slot` must outlive the client's io_context's run. The Client it returns is a handle the caller owns and keeps until it
// closes it at shutdown; the client itself is safe for concurrent use.
#ifndef TARVIX_SERVER_MQTT_STARTUP_H_
#define TARVIX_SERVER_MQTT_STARTUP_H_

#include <optional>
#include <string_view>

#include "config/config.h"
#include "mqtt/mqtt.h"

namespace boost::asio {
class io_context;
}

namespace tarvix::server {

// Blocks the calling thread (the start-up thread, not an I/O thread) for the
// connection (up to 10 s) and the subscription (up to 5 s); the client runs
// on `io`. Gives the client to Close at shutdown, also one still connecting
// in the background, or none when the broker address is no URL. Never ends
// the process.
std::optional<mqtt::Client> StartMQTT(const config::MQTTConfig& cfg,
                                      std::string_view listen_address, boost::asio::io_context& io,
                                      mqtt::ClientSlot* slot);

}  // namespace tarvix::server

#endif  // TARVIX_SERVER_MQTT_STARTUP_H_
