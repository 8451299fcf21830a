#include "server/mqtt_startup.h"

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "log/log.h"

namespace tarvix::server {

namespace asio = boost::asio;

namespace {

// A longer payload is logged cut to this many bytes and followed by its
// size: one line stays short whatever the broker delivers.
constexpr size_t kLoggedPayload = 16 * 1024;

// Topic and payload come from outside: escaped, so that they cannot break
// or forge log lines.
void LogInbound(std::string_view topic, std::string_view payload) {
  std::string line = "mqtt recv on ";
  log::AppendEscaped(&line, topic);
  line += ": ";
  log::AppendEscapedCut(&line, payload, kLoggedPayload);
  log::Print(line);
}

asio::awaitable<void> Announce(mqtt::Client client, std::string topic, std::string text) {
  Status s = co_await client.Publish(std::move(topic), std::move(text));
  if (!s.ok()) log::Print("mqtt publish failed: " + log::Escape(s.message()));
}

// What follows a successful connection: the client in the slot, the
// subscription, then the announcement, which runs on its own.
asio::awaitable<void> SetUp(mqtt::Client client, std::string topic, std::string address,
                            asio::io_context& io, mqtt::ClientSlot* slot) {
  slot->Set(client);
  if (!topic.empty()) {
    Status s = co_await client.Subscribe(topic, LogInbound);
    if (!s.ok()) log::Print("warning: mqtt subscribe failed: " + log::Escape(s.message()));
  }
  asio::co_spawn(io, Announce(client, topic, "tarvixiot-core started on " + address),
                 log::ReportException("mqtt announce"));
}

}  // namespace

std::optional<mqtt::Client> StartMQTT(const config::MQTTConfig& cfg,
                                      std::string_view listen_address, asio::io_context& io,
                                      mqtt::ClientSlot* slot) {
  std::string address(listen_address);
  Result<mqtt::Client> connected = mqtt::Connect(io, cfg);
  if (connected.ok()) {
    try {
      asio::co_spawn(io, SetUp(*connected, cfg.Topic, address, io, slot), asio::use_future).get();
    } catch (...) {
      log::ReportException("mqtt set-up")(std::current_exception());
    }
    return *connected;
  }
  log::Print("warning: mqtt connect failed: " + log::Escape(connected.status().message()));
  slot->SetWhyEmpty("mqtt connect failed: " + connected.status().message());
  Result<mqtt::Client> later =
      mqtt::ConnectInBackground(io, cfg, [topic = cfg.Topic, address, &io, slot](mqtt::Client client) {
        asio::co_spawn(io, SetUp(client, topic, address, io, slot),
                       log::ReportException("mqtt set-up"));
      });
  if (!later.ok()) return std::nullopt;
  return *later;
}

}  // namespace tarvix::server
