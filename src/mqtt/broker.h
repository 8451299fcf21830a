// The broker address: the configured text normalised into a URL, and the
// credentials that go into CONNECT. Pure functions, safe from any thread;
// their results are values of the caller's.
#ifndef TARVIX_MQTT_BROKER_H_
#define TARVIX_MQTT_BROKER_H_

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "util/status.h"

namespace tarvix::mqtt {

struct Broker {
  std::string scheme;               // lower case
  std::string host;                 // without the brackets of an IPv6 literal
  std::string port;                 // empty when the URL gives none
  std::string target;               // path and query as written, "/" when empty (WebSocket)
  std::string socket_path;          // host and path, percent-decoded ("unix")
  std::optional<std::string> user;  // from the URL's user information
  std::optional<std::string> password;
};

// ":1883" means 127.0.0.1:1883 and a value without "://" is a "tcp://" URL.
// Fails with "no servers defined to connect to" when the result is no URL.
Result<Broker> ParseBroker(std::string_view value);

struct Credentials {
  std::optional<std::string> username;
  std::optional<std::string> password;
};

// The user name and password to send: the configured ones when the user name
// is non-empty, overridden by the URL's user information; a password is sent
// only together with a non-empty user name.
Credentials CredentialsFor(const Broker& broker, const config::MQTTConfig& cfg);

}  // namespace tarvix::mqtt

#endif  // TARVIX_MQTT_BROKER_H_
