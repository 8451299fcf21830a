// BrokerConnection: the state machine behind a Client, for one broker. It
// owns the network connection and its tasks (reader, writer, keep-alive), the
// routes of the subscriptions and the reconnection.
//
// Thread safety: everything runs on one strand, and the coroutines below
// must run there (co_spawn them on executor()); Publish and counts() are
// safe from any thread. Ownership: made by make_shared and held by the
// Clients and by its own tasks while they run; a PublishWaiter handed to
// Publish is the connection's until its handler has run.
#ifndef TARVIX_MQTT_BROKER_CONNECTION_H_
#define TARVIX_MQTT_BROKER_CONNECTION_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "mqtt/broker.h"
#include "mqtt/mqtt.h"
#include "util/status.h"

namespace boost::asio::ssl {
class context;
}

namespace tarvix::mqtt {

// The waits and intervals of a connection. The defaults are the fixed options;
// tests shorten them.
struct Timing {
  using Duration = std::chrono::steady_clock::duration;
  Duration connect_wait = kConnectWait;
  Duration connect_timeout = kConnectTimeout;
  Duration connack_wait = kPingTimeout;  // for CONNACK once the connection is open
  Duration connect_retry = kConnectRetry;
  Duration reconnect_first = kReconnectFirst;
  Duration reconnect_max = kReconnectMax;
  Duration stable_after = kStableConnection;
  Duration quick_loss_warning_every = kQuickLossWarningEvery;
  Duration keep_alive = kKeepAlive;
  Duration keep_alive_check = kKeepAliveCheck;
  Duration ping_timeout = kPingTimeout;
  Duration hand_off = kHandOff;
  Duration publish_wait = kPublishWait;
  Duration subscribe_wait = kSubscribeWait;
  Duration quiesce = kQuiesce;
};

struct ConnectionOptions {
  Broker broker;
  std::string client_id;
  Credentials credentials;
  Timing timing;
  std::unique_ptr<boost::asio::ssl::context> tls;  // for the TLS schemes
};

struct Link;
class Stream;
class PacketReader;
class Completion;
class Outbox;

class BrokerConnection : public std::enable_shared_from_this<BrokerConnection> {
 public:
  using Executor = boost::asio::strand<boost::asio::io_context::executor_type>;
  // Who waits for a publication: `handler` gets its outcome on `executor`.
  struct PublishWaiter {
    using Handler = boost::asio::any_completion_handler<void(Status)>;
    PublishWaiter() = default;
    PublishWaiter(boost::asio::any_io_executor ex, Handler h)
        : executor(std::move(ex)), handler(std::move(h)) {}
    PublishWaiter(PublishWaiter&&) noexcept = default;
    // Boost 1.81's move assignment of the handler wraps it in itself without
    // end; swapping is safe.
    PublishWaiter& operator=(PublishWaiter&& other) noexcept {
      executor = std::move(other.executor);
      handler.swap(other.handler);
      other.handler = nullptr;
      return *this;
    }

    boost::asio::any_io_executor executor;
    Handler handler;
  };

  BrokerConnection(boost::asio::io_context& io, ConnectionOptions options);
  ~BrokerConnection();
  BrokerConnection(const BrokerConnection&) = delete;
  BrokerConnection& operator=(const BrokerConnection&) = delete;

  const Executor& executor() const { return strand_; }

  // Starts the first connection attempt. `on_attempt` is called on the
  // strand with OK once connected, and with the broker's reason whenever it
  // refuses an attempt; other failures are retried without a report.
  void Start(std::function<void(const Status&)> on_attempt);

  // Safe from any thread: queues the PUBLISH for the writer without entering
  // the strand. Publications are written in the order they were queued.
  void Publish(std::string topic, std::string payload, PublishWaiter done);
  boost::asio::awaitable<Status> Subscribe(std::string filter, MessageHandler handler);
  boost::asio::awaitable<void> Close();

  // Safe from any thread.
  Counts counts() const;
  void CountPublishFailure() { publish_failures_.fetch_add(1, std::memory_order_relaxed); }

 private:
  enum class State { kConnecting, kConnected, kReconnecting, kDisconnected };
  struct Route {
    std::string filter;
    MessageHandler handler;
  };
  struct Attempted;  // the outcome of one connection attempt

  void Spawn(boost::asio::awaitable<void> task, std::shared_ptr<Link> link);
  boost::asio::awaitable<void> ConnectLoop();
  boost::asio::awaitable<void> ReconnectLoop(bool lost_quickly);
  boost::asio::awaitable<void> Sleep(Timing::Duration d);
  void CountQuickLoss(const Status& why);
  boost::asio::awaitable<Attempted> Attempt();
  boost::asio::awaitable<Status> Handshake(Stream& stream, PacketReader& reader, uint8_t level,
                                           uint8_t* refusal);
  void Up(std::unique_ptr<Stream> stream, std::unique_ptr<PacketReader> reader);
  // `why` is the reason logged when a stable connection is lost.
  void Drop(const std::shared_ptr<Link>& link, const Status& why);
  boost::asio::awaitable<void> ReadLoop(std::shared_ptr<Link> link);
  boost::asio::awaitable<void> WriteLoop(std::shared_ptr<Link> link);
  boost::asio::awaitable<void> KeepAliveLoop(std::shared_ptr<Link> link);
  boost::asio::awaitable<void> WatchLoop(std::shared_ptr<Link> link);
  void WakeWriter(Link& link);
  void Deliver(std::string_view topic, std::string_view payload);
  void OnSuback(Link& link, uint16_t packet_id, const std::vector<uint8_t>& codes);
  uint16_t NextPacketId(const Link& link);
  Status NotConnected() const;

  Executor strand_;
  ConnectionOptions options_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  std::function<void(const Status&)> on_attempt_;
  State state_ = State::kConnecting;
  uint8_t level_;
  bool level_fixed_ = false;  // after the first success: no more fallback
  std::shared_ptr<Link> link_;
  std::chrono::steady_clock::time_point up_since_;  // of link_
  Timing::Duration backoff_;                        // the next wait before a reconnection attempt
  int quick_losses_ = 0;                            // connections lost in a row before stable_after
  std::optional<std::chrono::steady_clock::time_point> warned_at_;
  bool loss_logged_ = false;  // a loss line awaits its "regained" line
  Stream* opening_ = nullptr;  // the stream of the attempt under way
  std::unique_ptr<Outbox> outbox_;  // shared with the callers' threads
  std::vector<Route> routes_;
  uint16_t next_packet_id_ = 1;
  boost::asio::steady_timer sleep_;
  int tasks_ = 0;
  boost::asio::steady_timer idle_;  // woken when the last task ends
  // Written on the strand, read by counts() from any thread.
  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> reconnections_{0};
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> publish_failures_{0};
};

// Connect and ConnectInBackground with other timing (tests).
Result<Client> Connect(boost::asio::io_context& io, const config::MQTTConfig& cfg,
                       const Timing& timing);
Result<Client> ConnectInBackground(boost::asio::io_context& io, const config::MQTTConfig& cfg,
                                   std::function<void(Client)> on_connected, const Timing& timing);

}  // namespace tarvix::mqtt

#endif  // TARVIX_MQTT_BROKER_CONNECTION_H_
