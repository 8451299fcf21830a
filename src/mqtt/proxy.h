// Opening the TCP connection under every TCP-based transport, directly or
// through the proxy the environment names: for TCP and TLS, SOCKS5 when
// all_proxy is set, from ALL_PROXY (or all_proxy when that is empty); for
// WebSocket the HTTP proxy of HTTP_PROXY or HTTPS_PROXY (or their lower-case
// forms), never for loopback hosts. Hosts in NO_PROXY (or no_proxy) are
// reached directly, and so is every host when the proxy address cannot be
// used.
//
// Thread safety: ProxyFor and NoProxyMatches are pure and safe from any
// thread (Getenv must be too); DialTCP runs on the socket's executor and is
// not to be used on one socket from two threads. Ownership: results are the
// caller's values; DialTCP uses the caller's socket and resolver, which must
// outlive it.
#ifndef TARVIX_MQTT_PROXY_H_
#define TARVIX_MQTT_PROXY_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "util/status.h"

namespace tarvix::mqtt {

struct Proxy {
  enum class Kind { kSOCKS5, kHTTP };
  Kind kind = Kind::kSOCKS5;
  std::string host;
  std::string port;
  std::optional<std::string> user;
  std::optional<std::string> password;
};

// Reads an environment variable; empty when unset.
using Getenv = std::function<std::string(const char* name)>;

// The proxy for a connection with the broker URL's `scheme` to host:port.
std::optional<Proxy> ProxyFor(std::string_view scheme, std::string_view host, std::string_view port,
                              const Getenv& getenv);

// Whether a NO_PROXY list (comma-separated; "*", host names that also cover
// their subdomains, ".domain", IP addresses and CIDR ranges, each optionally
// with ":port") names host:port.
bool NoProxyMatches(std::string_view list, std::string_view host, std::string_view port);

// Connects `socket` to host:port for a broker URL of `scheme`, through the
// proxy when there is one. Closing the socket and cancelling the resolver
// abort it.
boost::asio::awaitable<Status> DialTCP(boost::asio::ip::tcp::socket& socket,
                                       boost::asio::ip::tcp::resolver& resolver,
                                       std::string_view scheme, std::string_view host,
                                       std::string_view port);

}  // namespace tarvix::mqtt

#endif  // TARVIX_MQTT_PROXY_H_
