/*
 * Chooses the address to listen on and fills the engine: global middleware first, then the open
 * routes, then a group whose requests must pass the token check. Each endpoint is a Handler method
 * that Bind turns into a function of the request context. In the group, a role check is wrapped
 * around that function as well.
 */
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

// The closure copies the handler pointer and the member pointer, so it may outlive this call; it
// does not own the handler.
http::HandlerFunc Bind(const handler::Handler* h, Method method) {
  return [h, method](http::Context& c) { return (h->*method)(c); };
}

}  // namespace

void BuildEngine(http::Engine* engine, const handler::Handler* h, const std::string& jwt_secret,
                 const config::ConsoleConfig& console) {
  using handler::Handler;
  using auth::Role;
  engine->Use(http::Recovery());
  // The registry is optional: when it is null no counting step is added, and the routes stay the
  // same.
  if (h->Registry != nullptr) engine->Use(h->Registry->CountRequests());
  engine->Use(middleware::RequestLogger());

  engine->Handle("GET", "/health", Bind(h, &Handler::Health));
  engine->Handle("GET", "/hello", Bind(h, &Handler::Hello));
  engine->Handle("POST", "/login", Bind(h, &Handler::Login));
  // Open as it always was; a signed-in account below operator is refused.
  engine->Handle("POST", "/mqttping",
                 middleware::AllowUnlessSigned(jwt_secret, h->Revoked, Role::kOperator,
                                               Bind(h, &Handler::MQTTPing)));
  engine->Handle("GET", "/ready", Bind(h, &Handler::Ready));
  engine->Handle("GET", "/metrics", Bind(h, &Handler::Metrics));
  http::HandlerFunc console_files = console::FileServer(console);
  engine->Handle("GET", "/console/", console_files);
  engine->Handle("GET", "/console/:file", console_files);

  auto protected_routes = engine->NewGroup("/", {middleware::AuthMiddleware(jwt_secret, h->Revoked)},
                                            middleware::AuthRefuses(jwt_secret, h->Revoked));
  // The role is looked at once the body has been read, as every other rule
  // of a request's content.
  auto route = [&](std::string_view method, std::string_view path, Role role, Method handler) {
    // Captures by reference are fine here because the lambda is called only before BuildEngine
    // returns; what it registers is built by Bind, which copies.
    protected_routes.Handle(method, path, middleware::Allow(role, Bind(h, handler)));
  };
  // Reading devices and managing one's own session or password takes kViewer, changing devices
  // kOperator, and account management kAdmin, even for its reads.
  route("GET", "/protected", Role::kViewer, &Handler::Protected);
  route("POST", "/devices", Role::kOperator, &Handler::CreateDevice);
  route("GET", "/devices", Role::kViewer, &Handler::GetDevices);
  route("GET", "/devices/:id", Role::kViewer, &Handler::GetDevice);
  route("PUT", "/devices/:id", Role::kOperator, &Handler::UpdateDevice);
  route("DELETE", "/devices/:id", Role::kOperator, &Handler::DeleteDevice);
  route("POST", "/logout", Role::kViewer, &Handler::Logout);
  route("POST", "/token", Role::kViewer, &Handler::RenewToken);
  route("PUT", "/account/password", Role::kViewer, &Handler::ChangePassword);
  route("POST", "/accounts", Role::kAdmin, &Handler::CreateAccount);
  route("GET", "/accounts", Role::kAdmin, &Handler::GetAccounts);
  route("GET", "/accounts/:name", Role::kAdmin, &Handler::GetAccount);
  route("PUT", "/accounts/:name", Role::kAdmin, &Handler::UpdateAccount);
  route("DELETE", "/accounts/:name", Role::kAdmin, &Handler::DeleteAccount);
}

}  // namespace tarvix::server
