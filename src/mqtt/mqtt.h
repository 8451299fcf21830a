// The MQTT client of the server: one MQTT 3.1.1 connection to a broker (with
// one fallback to 3.1), QoS 0 publications and subscriptions with bounded
// waits, automatic reconnection that renews the subscriptions, and the slot
// of the client that the server publishes through. Every failure is a Status with a short message;
// the process log gets only what no caller waits for: the warning about
// connections the broker keeps dropping, and exceptions of message handlers.
//
// Thread safety: a Client runs on the io_context handed to Connect, and one
// Client (or any of its copies, which share its connection) is safe to use
// from several threads at once without locking of the caller's. The
// awaitable operations never block a thread. Connect and Close block; they
// are for threads that run no io_context (the start-up thread) and need the
// client's io_context running. A ClientSlot is safe for concurrent use.
//
// Ownership: the caller owns the Client that Connect gives; the connection
// behind it lives while any copy of it does, or a task of its own still
// runs. ClientSlot::Get gives a shared reference that the caller may keep. Every
// other result (Status, Counts) is a value of the caller's; a message
// handler's topic and payload are valid only during its call.
#ifndef TARVIX_MQTT_MQTT_H_
#define TARVIX_MQTT_MQTT_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "util/status.h"

namespace boost::asio {
class io_context;
}

namespace tarvix::mqtt {

using namespace std::chrono_literals;

// The fixed connection options.
inline constexpr std::chrono::seconds kKeepAlive = 30s;
inline constexpr std::chrono::seconds kPingTimeout = 10s;
inline constexpr std::chrono::seconds kKeepAliveCheck = 5s;
inline constexpr std::chrono::seconds kConnectTimeout = 5s;  // opening the network connection
inline constexpr std::chrono::seconds kConnectWait =
    10s;  // Connect's wait for the first connection
inline constexpr std::chrono::seconds kConnectRetry = 30s;   // between failed first attempts
// Reconnection: two attempts are never less than kReconnectFirst apart. The
// wait doubles after each failed attempt and each connection lost before
// kStableConnection, up to kReconnectMax, so that a broker that drops every
// connection (or a second client with the same identifier) sees no storm.
// After a connection that stayed up that long, the first attempt comes at
// once and the wait starts again from kReconnectFirst.
inline constexpr std::chrono::seconds kReconnectFirst = 1s;
inline constexpr std::chrono::seconds kReconnectMax = 60s;
inline constexpr std::chrono::seconds kStableConnection = 10s;
// The warning about connections lost right after connecting comes after
// this many in a row, and at most once in this time.
inline constexpr int kQuickLossesToWarn = 3;
inline constexpr std::chrono::seconds kQuickLossWarningEvery = 60s;
inline constexpr std::chrono::seconds kHandOff = 30s;        // for the writer to take a packet
inline constexpr std::chrono::seconds kPublishWait = 5s;
inline constexpr std::chrono::seconds kSubscribeWait = 5s;
inline constexpr std::chrono::milliseconds kQuiesce = 250ms;
// A broker's packet whose remaining length is larger ends the connection
// rather than being buffered.
inline constexpr size_t kMaxInboundPacket = 16 << 20;
// Publications are queued for the connection's writer, which writes those
// queued together in one go, up to kMaxWrite bytes (or one larger packet).
// While this many bytes wait for it (a broker that has stopped reading), a
// further publication is refused at once with "publish was broken by
// timeout", the error it would get after waiting for the writer.
inline constexpr size_t kMaxWrite = 64 << 10;
inline constexpr size_t kMaxQueued = 4 << 20;

// Receives the topic of an inbound message (not the filter) and its payload.
// Handlers run on the client's io_context, one message at a time in arrival
// order, and must return quickly without blocking. A handler that throws
// loses that message alone: the exception is logged and delivery goes on.
using MessageHandler = std::function<void(std::string_view topic, std::string_view payload)>;

class BrokerConnection;

// What a client has seen since it was made, for monitoring.
struct Counts {
  bool connected = false;
  uint64_t reconnections = 0;      // connections made after the first one
  uint64_t messages_received = 0;  // messages that arrived on the subscriptions
  uint64_t publish_failures = 0;   // Publish calls that failed
};

class Client {
 public:
  Client() = default;  // holds no connection: "mqtt client not connected"
  explicit Client(std::shared_ptr<BrokerConnection> connection)
      : connection_(std::move(connection)) {}

  // Publishes at QoS 0 without retain; done once the PUBLISH is written.
  boost::asio::awaitable<Status> Publish(std::string topic, std::string payload) const;
  // The same without waiting: hands the message over and returns at once;
  // `done` gets the outcome on the client's io_context. Messages handed
  // over one after another, from any threads, are written in that order.
  void Send(std::string topic, std::string payload, std::function<void(const Status&)> done) const;

  // Subscribes at QoS 0 and waits for the broker's SUBACK. The filter stays
  // registered (and is renewed after every reconnection) also when the wait
  // times out; subscribing to it again replaces its handler. An empty
  // handler consumes matching messages silently.
  boost::asio::awaitable<Status> Subscribe(std::string filter, MessageHandler handler) const;

  // Sends DISCONNECT (allowing 250 ms to hand it over and 250 ms to write it)
  // and ends the connection for good. Blocking; a second call does nothing.
  void Close() const;

  // Safe from any thread; all zero for a client without a connection.
  Counts counts() const;

 private:
  std::shared_ptr<BrokerConnection> connection_;
};

// Connects to `cfg.Broker` with `cfg.ClientID`, `cfg.Username` and
// `cfg.Password` (and over TLS with the files of `cfg.CAFile`,
// `cfg.CertFile` and `cfg.KeyFile`), waiting up to 10 s. Fails at once
// with "no servers defined to connect to" when the broker address is no
// URL, "unsupported scheme <scheme>", the TLS setting and file that cannot
// be used, the broker's reason when it refuses the connection, and why the
// connection could not be opened with the broker's address ("connection
// refused (127.0.0.1:1883)", a name that does not resolve, "tls: certificate
// verify failed: <the verifier's reason>"); "mqtt connect timeout" for a
// broker that does not answer. No attempt goes on after a failure.
Result<Client> Connect(boost::asio::io_context& io, const config::MQTTConfig& cfg);

// As Connect, but keeps trying in the background (every 30 s) until a broker
// accepts, then calls `on_connected` on the io_context. Returns at once with
// the Client, which is not connected until then; Close stops the attempts.
// Fails only for a broker address that is no URL.
Result<Client> ConnectInBackground(boost::asio::io_context& io, const config::MQTTConfig& cfg,
                                   std::function<void(Client)> on_connected);

// What Connect would fail with at once for `cfg`, short of the network: a
// broker address that is no URL, an unsupported scheme, TLS files that
// cannot be used. Safe from any thread.
Status CheckBroker(const config::MQTTConfig& cfg);

// The client that the server publishes its pings through, which its owner
// (the entry) hands to the start-up and to the ping: empty until the
// start-up sets the client that the broker accepted.
class ClientSlot {
 public:
  void Set(Client c);
  std::shared_ptr<const Client> Get() const;
  // Why the slot is still empty, for Publish to say.
  void SetWhyEmpty(std::string why);

  // Publishes through the client set; "no default mqtt client" without one
  // (followed by ": " and the reason when SetWhyEmpty gave one).
  boost::asio::awaitable<Status> Publish(std::string topic, std::string payload) const;

 private:
  std::atomic<std::shared_ptr<const Client>> client_;
  std::atomic<std::shared_ptr<const std::string>> why_;
};

}  // namespace tarvix::mqtt

#endif  // TARVIX_MQTT_MQTT_H_
