#include <string>
#include <string_view>
#include <vector>

#include "server/server.h"

namespace tarvix::server {

namespace {

// Whether the address setting says something that a winning port drops: a
// host other than every interface, or a port of its own that differs.
bool PortDropsAddress(const config::ServerConfig& server) {
  std::string_view address = server.Address;
  std::string_view host = address, port;
  size_t colon = address.rfind(':');
  bool bracketed = address.starts_with('[');
  // A bare IPv6 address ("::1") has colons and no port.
  bool bare_ipv6 = !bracketed && address.find(':') != colon;
  if (colon != std::string_view::npos && !bare_ipv6 && (!bracketed || address[colon - 1] == ']')) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  bool names_host = !host.empty() && host != "0.0.0.0" && host != "::";
  return names_host || (!port.empty() && port != std::to_string(server.Port));
}

}  // namespace

std::vector<std::string> SettingWarnings(const config::Config& cfg) {
  const config::ServerConfig& server = cfg.Server;
  std::vector<std::string> out;
  if (server.AdminUsername.empty()) out.push_back("warning: admin_username is empty: every login is refused");
  if (server.AdminPassword.empty()) out.push_back("warning: admin_password is empty: every login is refused");
  if (server.JWTSecret.empty()) {
    out.push_back(
        "warning: jwt_secret is empty: no token is accepted; a login gets a token only with an "
        "X-JWT-SECRET header, signed with that header's value");
  }
  if (server.Port != 0 && PortDropsAddress(server)) {
    out.push_back("warning: server.port " + std::to_string(server.Port) + " overrides server.address " +
                  server.Address + ": listening on " + ListenAddress(server));
  }
  return out;
}

}  // namespace tarvix::server
