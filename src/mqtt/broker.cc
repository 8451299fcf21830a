/*
 * Turns the configured broker address into its parts by completing shorthand forms before URL
 * parsing, then merges the user information found there with the configured credentials for
 * CONNECT.
 */
#include "mqtt/broker.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace tarvix::mqtt {

Result<Broker> ParseBroker(std::string_view value) {
  std::string text(value);
  if (text.starts_with(':')) text = "127.0.0.1" + text;
  if (text.find("://") == std::string::npos) text = "tcp://" + text;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Status::InvalidArgument("no servers defined to connect to");
  const boost::urls::url_view& url = *parsed;
  // After the authority the path must begin with "/": the parser takes
  // "host:abc" as port "" and path "abc" instead of refusing the port.
  std::string_view path = url.encoded_path();
  if (url.has_authority() && !path.empty() && path.front() != '/') {
    return Status::InvalidArgument("no servers defined to connect to");
  }
  Broker b;
  for (char c : url.scheme()) b.scheme.push_back(static_cast<char>(std::tolower(c)));
  b.host = url.host_address();
  b.port = url.port();
  b.target = url.encoded_target();
  if (b.target.empty()) b.target = "/";
  b.socket_path = b.host + url.path();
  if (url.has_userinfo()) {
    b.user = url.user();
    if (url.has_password()) b.password = url.password();
  }
  return b;
}

Credentials CredentialsFor(const Broker& broker, const config::MQTTConfig& cfg) {
  std::string user, password;
  if (!cfg.Username.empty()) {
    user = cfg.Username;
    password = cfg.Password;
  }
  if (broker.user) {
    user = *broker.user;
    // A URL that names a user but no password leaves in place the password taken from the
    // configuration, now paired with the URL's user.
    if (broker.password) password = *broker.password;
  }
  Credentials c;
  if (!user.empty()) {
    c.username = user;
    if (!password.empty()) c.password = password;
  }
  return c;
}

}  // namespace tarvix::mqtt
