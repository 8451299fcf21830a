// Client and Connect: the caller's side of a BrokerConnection. Publications
// go straight to the connection's outbox; the other operations run as
// coroutines on the connection's strand. The awaitable forms resume the
// caller on its own executor, the blocking forms wait on a future.
#include <atomic>
#include <future>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "log/log.h"
#include "mqtt/mqtt.h"
#include "mqtt/broker_connection.h"
#include "mqtt/transport.h"

namespace tarvix::mqtt {

namespace asio = boost::asio;

namespace {

Status NoClient() { return Status::Unavailable("mqtt client not connected"); }

// Runs an operation of the connection on its strand. An exception (there should
// be none) becomes the error of the operation: none crosses to the caller.
asio::awaitable<Status> OnStrand(const std::shared_ptr<BrokerConnection>& connection,
                                 asio::awaitable<Status> op) {
  auto [error, status] = co_await asio::co_spawn(connection->executor(), std::move(op),
                                                 asio::as_tuple(asio::use_awaitable));
  if (error) co_return Status::Internal(log::ExceptionText(error));
  co_return status;
}

// The broker and, for a TLS scheme, the TLS context with the configured files.
Result<Broker> PrepareBroker(const config::MQTTConfig& cfg,
                             std::unique_ptr<asio::ssl::context>* tls) {
  auto broker = ParseBroker(cfg.Broker);
  if (!broker.ok() || !UsesTLS(broker->scheme)) return broker;
  auto made = MakeTLSContext({cfg.CAFile, cfg.CertFile, cfg.KeyFile});
  if (!made.ok()) return made.status();
  *tls = std::move(*made);
  return broker;
}

Result<std::shared_ptr<BrokerConnection>> NewConnection(asio::io_context& io,
                                                        const config::MQTTConfig& cfg,
                                                        const Timing& timing) {
  ConnectionOptions options;
  auto broker = PrepareBroker(cfg, &options.tls);
  if (!broker.ok()) return broker.status();
  options.credentials = CredentialsFor(*broker, cfg);
  options.broker = std::move(*broker);
  options.client_id = cfg.ClientID;
  options.timing = timing;
  return std::make_shared<BrokerConnection>(io, std::move(options));
}

}  // namespace

asio::awaitable<Status> Client::Publish(std::string topic, std::string payload) const {
  if (!connection_) co_return NoClient();
  // Straight into the connection's outbox; the caller resumes on its own
  // executor once the writer is done with the message. No copy of
  // connection_: this Client outlives the call, and every caller's thread
  // would contend for the count of one shared pointer.
  Status published = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Status)>(
      [&](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        connection_->Publish(std::move(topic), std::move(payload),
                             {std::move(executor), std::move(handler)});
      },
      asio::use_awaitable);
  if (!published.ok()) connection_->CountPublishFailure();
  co_return published;
}

void Client::Send(std::string topic, std::string payload,
                  std::function<void(const Status&)> done) const {
  if (!connection_) {
    done(NoClient());
    return;
  }
  std::shared_ptr<BrokerConnection> connection = connection_;
  auto counted = [connection, done = std::move(done)](Status published) {
    if (!published.ok()) connection->CountPublishFailure();
    done(published);
  };
  connection->Publish(std::move(topic), std::move(payload),
                      {connection->executor(), std::move(counted)});
}

asio::awaitable<Status> Client::Subscribe(std::string filter, MessageHandler handler) const {
  if (!connection_) co_return NoClient();
  std::shared_ptr<BrokerConnection> connection = connection_;
  co_return co_await OnStrand(connection,
                              connection->Subscribe(std::move(filter), std::move(handler)));
}

Counts Client::counts() const { return connection_ ? connection_->counts() : Counts(); }

void Client::Close() const {
  if (!connection_) return;
  try {
    asio::co_spawn(connection_->executor(), connection_->Close(), asio::use_future).get();
  } catch (...) {
    log::ReportException("mqtt close")(std::current_exception());
  }
}

Result<Client> Connect(asio::io_context& io, const config::MQTTConfig& cfg, const Timing& timing) {
  auto made = NewConnection(io, cfg, timing);
  if (!made.ok()) return made.status();
  std::shared_ptr<BrokerConnection> connection = *made;
  auto outcome = std::make_shared<std::promise<Status>>();
  std::future<Status> first = outcome->get_future();
  connection->Start([outcome, reported = false](const Status& s) mutable {
    if (!reported) outcome->set_value(s);
    reported = true;
  });
  Status result = first.wait_for(timing.connect_wait) == std::future_status::ready
                      ? first.get()
                      : Status::DeadlineExceeded("mqtt connect timeout");
  Client client(connection);
  if (!result.ok()) {
    // Nobody will hold this client: stop its attempts rather than leave a
    // connection under the same client identifier behind.
    client.Close();
    return result;
  }
  return client;
}

Result<Client> Connect(asio::io_context& io, const config::MQTTConfig& cfg) {
  return Connect(io, cfg, Timing());
}

Result<Client> ConnectInBackground(asio::io_context& io, const config::MQTTConfig& cfg,
                                   std::function<void(Client)> on_connected, const Timing& timing) {
  auto made = NewConnection(io, cfg, timing);
  if (!made.ok()) return made.status();
  std::shared_ptr<BrokerConnection> connection = *made;
  std::weak_ptr<BrokerConnection> weak = connection;
  connection->Start([weak, on_connected = std::move(on_connected)](const Status& s) {
    if (!s.ok() || !on_connected) return;
    if (auto self = weak.lock()) on_connected(Client(self));
  });
  return Client(connection);
}

Result<Client> ConnectInBackground(asio::io_context& io, const config::MQTTConfig& cfg,
                                   std::function<void(Client)> on_connected) {
  return ConnectInBackground(io, cfg, std::move(on_connected), Timing());
}

Status CheckBroker(const config::MQTTConfig& cfg) {
  std::unique_ptr<asio::ssl::context> tls;
  auto broker = PrepareBroker(cfg, &tls);
  if (!broker.ok()) return broker.status();
  return CheckScheme(broker->scheme);
}

void ClientSlot::Set(Client c) { client_.store(std::make_shared<const Client>(std::move(c))); }

std::shared_ptr<const Client> ClientSlot::Get() const { return client_.load(); }

void ClientSlot::SetWhyEmpty(std::string why) {
  why_.store(std::make_shared<const std::string>(std::move(why)));
}

asio::awaitable<Status> ClientSlot::Publish(std::string topic, std::string payload) const {
  std::shared_ptr<const Client> c = Get();
  if (!c) {
    std::shared_ptr<const std::string> why = why_.load();
    co_return Status::Unavailable(why ? "no default mqtt client: " + *why : "no default mqtt client");
  }
  co_return co_await c->Publish(std::move(topic), std::move(payload));
}

}  // namespace tarvix::mqtt
