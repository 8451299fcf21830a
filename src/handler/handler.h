// Handler: the route handlers of the server, one value for the process. It is
// built before serving starts and only read afterwards.
#ifndef TARVIX_HANDLER_HANDLER_H_
#define TARVIX_HANDLER_HANDLER_H_

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "http/context.h"

namespace tarvix::db {
class Pool;
}

namespace tarvix::handler {

using boost::asio::awaitable;

struct Handler {
  db::Pool* DB = nullptr;        // the database pool
  config::ServerConfig Server;   // the login account and the token key

  // GET /health, GET /hello.
  awaitable<void> Health(http::Context& c) const;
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
  // POST /mqttping: publishes the time through the default MQTT client.
  awaitable<void> MQTTPing(http::Context& c) const;
};

}  // namespace tarvix::handler

#endif  // TARVIX_HANDLER_HANDLER_H_
