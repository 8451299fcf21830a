#include "console/console.h"
#include "metrics/metrics.h"
#include "middleware/middleware.h"
#include "server/server.h"

namespace tarvix::server {

std::string ListenAddress(const config::ServerConfig& server) {
  if (server.Port != 0) return ":" + std::to_string(server.Port);
  if (!server.Address.empty()) return server.Address;
  return ":8080";
}

namespace {

using Method = boost::asio::awaitable<void> (handler::Handler::*)(http::Context&) const;

http::HandlerFunc Bind(const handler::Handler* h, Method method) {
  return [h, method](http::Context& c) { return (h->*method)(c); };
}

}  // namespace

void BuildEngine(http::Engine* engine, const handler::Handler* h, const std::string& jwt_secret) {
  using handler::Handler;
  engine->Use(http::Recovery());
  if (h->Registry != nullptr) engine->Use(h->Registry->CountRequests());
  engine->Use(middleware::RequestLogger());

  engine->Handle("GET", "/health", Bind(h, &Handler::Health));
  engine->Handle("GET", "/hello", Bind(h, &Handler::Hello));
  engine->Handle("POST", "/login", Bind(h, &Handler::Login));
  engine->Handle("POST", "/mqttping", Bind(h, &Handler::MQTTPing));
  engine->Handle("GET", "/ready", Bind(h, &Handler::Ready));
  engine->Handle("GET", "/metrics", Bind(h, &Handler::Metrics));
  engine->Handle("GET", "/console/", console::ServeFile);
  engine->Handle("GET", "/console/:file", console::ServeFile);

  auto protected_routes = engine->NewGroup("/", {middleware::AuthMiddleware(jwt_secret)},
                                            middleware::AuthRefuses(jwt_secret));
  protected_routes.Handle("GET", "/protected", Bind(h, &Handler::Protected));
  protected_routes.Handle("POST", "/devices", Bind(h, &Handler::CreateDevice));
  protected_routes.Handle("GET", "/devices", Bind(h, &Handler::GetDevices));
  protected_routes.Handle("GET", "/devices/:id", Bind(h, &Handler::GetDevice));
  protected_routes.Handle("PUT", "/devices/:id", Bind(h, &Handler::UpdateDevice));
  protected_routes.Handle("DELETE", "/devices/:id", Bind(h, &Handler::DeleteDevice));
}

}  // namespace tarvix::server
