/*
 * Opens TCP connections for broker URLs, either straight to the host or through a proxy picked
 * from environment variables. DialTCP checks the port, asks ProxyFor for a proxy and connects the
 * socket to the broker or to that proxy; in the second case SOCKS5Connect or HTTPConnect then runs
 * its handshake on the same socket, after which the socket carries the broker's traffic. ProxyFor
 * leaves exceptions to NoProxyMatches, which works on text and address literals and resolves no
 * names. The only state is the caller's socket and resolver, and network errors come back as a
 * Status.
 */
#include "mqtt/proxy.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "mqtt/stream_base.h"
#include "util/base64.h"

namespace tarvix::mqtt {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, so bytes above 127 must pass
  // through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the argument, so it must not outlive the text it was cut from.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first of two spellings of a variable that is non-empty.
std::string EnvEither(const Getenv& getenv, const char* upper, const char* lower) {
  std::string v = getenv(upper);
  return v.empty() ? getenv(lower) : v;
}

std::optional<asio::ip::address> ParseAddress(std::string_view text) {
  // With an error code make_address does not throw on bad text, so an ordinary host name simply
  // gives nullopt. Callers use that to tell names from address literals.
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

bool IsLoopback(std::string_view host) {
  std::string h = Lower(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  auto address = ParseAddress(h);
  return address && address->is_loopback();
}

bool InNetwork(std::string_view cidr, std::string_view host) {
  auto address = ParseAddress(host);
  if (!address) return false;
  boost::system::error_code ec;
  if (address->is_v4()) {
    auto net = asio::ip::make_network_v4(std::string(cidr), ec);
    if (ec) return false;
    return asio::ip::make_network_v4(address->to_v4(), net.prefix_length()).canonical() ==
           net.canonical();
  }
  auto net = asio::ip::make_network_v6(std::string(cidr), ec);
  if (ec) return false;
  return asio::ip::make_network_v6(address->to_v6(), net.prefix_length()).canonical() ==
         net.canonical();
}

// Accepts decimal digits only, from 1 to 65535. Empty text, a sign, trailing characters, a service
// name or a number too large for unsigned all give nullopt.
std::optional<uint16_t> PortNumber(std::string_view port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

Status Failed(std::string_view context, const boost::system::error_code& ec) {
  return Status::Unavailable(std::string(context) + ec.message());
}

// Resolves the name and tries the resulting endpoints in turn until one accepts. The views are
// used across suspension points, so the caller must keep their text alive until this finishes.
asio::awaitable<Status> ConnectDirect(tcp::socket& socket, tcp::resolver& resolver,
                                      std::string_view host, std::string_view port) {
  auto [ec, endpoints] = co_await resolver.async_resolve(host, port, kUseTuple);
  if (ec) co_return ErrorStatus(ec);
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, kUseTuple);
  if (connect_ec) co_return ErrorStatus(connect_ec);
  co_return Status::OK();
}

asio::awaitable<Status> WriteAll(tcp::socket& socket, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data), kUseTuple);
  if (ec) co_return Failed("proxy: ", ec);
  co_return Status::OK();
}

// Completes only when all n bytes have arrived, so a peer that closes early is reported as a
// failure and never as a short read.
asio::awaitable<Status> ReadExactly(tcp::socket& socket, uint8_t* out, size_t n) {
  auto [ec, got] = co_await asio::async_read(socket, asio::buffer(out, n), kUseTuple);
  if (ec) co_return Failed("proxy: ", ec);
  co_return Status::OK();
}

std::string SOCKS5Reply(uint8_t code) {
  static constexpr std::array<const char*, 9> kReasons = {
      "succeeded",           "general failure",       "connection not allowed by ruleset",
      "network unreachable", "host unreachable",      "connection refused",
      "TTL expired",         "command not supported", "address type not supported"};
  // The reply code is the index into the table: 5 gives "connection refused", while 9 and above
  // fall through to the numeric message.
  if (code < kReasons.size()) return std::string("socks5: ") + kReasons[code];
  return "socks5: unknown reply " + std::to_string(code);
}

// RFC 1928 CONNECT with the user name and password method of RFC 1929.
asio::awaitable<Status> SOCKS5Connect(tcp::socket& socket, const Proxy& proxy,
                                      std::string_view host, uint16_t port) {
  bool with_password = proxy.user.has_value();
  // The lengths are spelled out because the bytes include zeros, at which a string built from the
  // bare literal would end. Method 2, user name and password, is offered only when the proxy URL
  // has a user.
  std::string greeting =
      with_password ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (Status s = co_await WriteAll(socket, greeting); !s.ok()) co_return s;
  uint8_t choice[2];
  if (Status s = co_await ReadExactly(socket, choice, 2); !s.ok()) co_return s;
  if (choice[0] != 5) co_return Status::Unavailable("socks5: not a SOCKS5 proxy");
  // The proxy makes the choice: it may pick method 0 even when credentials were offered, and then
  // they are not sent. Method 2 without having been offered is refused below.
  if (choice[1] == 0x02 && with_password) {
    std::string user = *proxy.user, password = proxy.password.value_or("");
    // Each length travels in a single byte, so a longer value would be cut to a wrong length and
    // garble the message.
    if (user.size() > 255 || password.size() > 255) {
      co_return Status::InvalidArgument("socks5: user name or password too long");
    }
    // The braces make a two-character string, the version byte 1 and then the length. Parentheses
    // would instead give one character repeated once.
    std::string auth{1, static_cast<char>(user.size())};
    auth += user;
    auth.push_back(static_cast<char>(password.size()));
    auth += password;
    if (Status s = co_await WriteAll(socket, auth); !s.ok()) co_return s;
    uint8_t result[2];
    if (Status s = co_await ReadExactly(socket, result, 2); !s.ok()) co_return s;
    if (result[1] != 0) co_return Status::Unavailable("socks5: authentication failed");
  } else if (choice[1] != 0x00) {
    co_return Status::Unavailable("socks5: no acceptable authentication method");
  }

  std::string request("\x05\x01\x00", 3);
  if (auto address = ParseAddress(host); address && address->is_v4()) {
    request.push_back(1);
    for (uint8_t b : address->to_v4().to_bytes()) request.push_back(static_cast<char>(b));
  } else if (address) {
    request.push_back(4);
    for (uint8_t b : address->to_v6().to_bytes()) request.push_back(static_cast<char>(b));
  } else {
    // A name goes to the proxy unresolved, so it need not be resolvable on this machine. Its
    // length must fit the one byte written before it.
    if (host.size() > 255) co_return Status::InvalidArgument("socks5: host name too long");
    request.push_back(3);
    request.push_back(static_cast<char>(host.size()));
    request += host;
  }
  // The port goes high byte first: 1883 is sent as 0x07 0x5B.
  request.push_back(static_cast<char>(port >> 8));
  request.push_back(static_cast<char>(port & 0xFF));
  if (Status s = co_await WriteAll(socket, request); !s.ok()) co_return s;

  // Five bytes are read because the fifth is the length when the address is a name, and that is
  // needed to know how much follows.
  uint8_t head[5];  // version, reply, reserved, address type, first address byte
  if (Status s = co_await ReadExactly(socket, head, 5); !s.ok()) co_return s;
  if (head[1] != 0) co_return Status::Unavailable(SOCKS5Reply(head[1]));
  size_t rest;  // the bound address after its first byte, and the port
  switch (head[3]) {
    // Of the 4 address bytes one is already in head, so 3 remain, plus 2 for the port.
    case 1: rest = 3 + 2; break;
    case 4: rest = 15 + 2; break;
    case 3: rest = head[4] + 2u; break;
    default: co_return Status::Unavailable("socks5: malformed reply");
  }
  // The bound address is not used, but it must be taken off the socket exactly, or its bytes would
  // be read as the start of the broker's data.
  std::vector<uint8_t> bound(rest);
  co_return co_await ReadExactly(socket, bound.data(), rest);
}

// A tunnel through an HTTP proxy with CONNECT.
asio::awaitable<Status> HTTPConnect(tcp::socket& socket, const Proxy& proxy, std::string_view host,
                                    std::string_view port) {
  // A colon in the host means an IPv6 literal, which needs brackets to keep its colons apart from
  // the one before the port.
  std::string authority = host.find(':') != std::string_view::npos
                              ? "[" + std::string(host) + "]:" + std::string(port)
                              : std::string(host) + ":" + std::string(port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (proxy.user) {
    request += "Proxy-Authorization: Basic ";
    util::EncodeBase64(*proxy.user + ":" + proxy.password.value_or(""), &request);
    request += "\r\n";
  }
  request += "\r\n";
  if (Status s = co_await WriteAll(socket, request); !s.ok()) co_return s;
  std::string response;
  // The buffer may grow to 8192 bytes; a response header that has not ended by then fails the read
  // instead of using up more memory.
  auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(response, 8192),
                                                 "\r\n\r\n", kUseTuple);
  if (ec) co_return Failed("proxy: ", ec);
  std::string_view status_line = std::string_view(response).substr(0, response.find("\r\n"));
  // "HTTP/1.1 200 Connection established"
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[9] != '2') {
    co_return Status::Unavailable("proxy: " + std::string(status_line));
  }
  co_return Status::OK();
}

}  // namespace

bool NoProxyMatches(std::string_view list, std::string_view host, std::string_view port) {
  std::string h = Lower(host);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = Lower(Trim(list.substr(0, comma)));
    // After the last entry the list becomes empty, which ends the loop. It is advanced before any
    // of the continue statements below, so a skipped entry cannot be seen twice.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (InNetwork(entry, h)) return true;
      continue;
    }
    std::string entry_port;
    if (entry.starts_with('[')) {  // [v6] or [v6]:port
      size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size() && entry[close + 1] == ':') entry_port = entry.substr(close + 2);
      entry = entry.substr(1, close - 1);
    } else if (size_t colon = entry.find(':');
               colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
      // Reached only with exactly one colon. A bare IPv6 address has more and stays whole, so it
      // can carry a port only in brackets.
      entry_port = entry.substr(colon + 1);
      entry.resize(colon);
    }
    if (!entry_port.empty() && entry_port != port) continue;
    // "*.example.com" becomes ".example.com", which covers subdomains but not example.com itself;
    // plain "example.com" covers both. The dot put before a plain entry keeps it from matching
    // "myexample.com".
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.starts_with('.')) {
      if (h.ends_with(entry)) return true;
    } else if (h == entry || h.ends_with("." + entry)) {
      return true;
    }
  }
  return false;
}

std::optional<Proxy> ProxyFor(std::string_view scheme, std::string_view host, std::string_view port,
                              const Getenv& getenv) {
  bool websocket = scheme == "ws" || scheme == "wss";
  std::string value;
  if (websocket) {
    if (IsLoopback(host)) return std::nullopt;
    value = scheme == "wss" ? EnvEither(getenv, "HTTPS_PROXY", "https_proxy")
                            : EnvEither(getenv, "HTTP_PROXY", "http_proxy");
    // A value such as "proxy:3128" would parse as a URI whose scheme is "proxy" and which has no
    // host, so http is assumed. SOCKS values get no such default.
    if (!value.empty() && value.find("://") == std::string::npos) value = "http://" + value;
  } else if (scheme != "unix" && !getenv("all_proxy").empty()) {
    // Only the lower-case form switches the proxy on; the upper-case one,
    // when set, names it.
    value = EnvEither(getenv, "ALL_PROXY", "all_proxy");
  }
  if (value.empty() || NoProxyMatches(EnvEither(getenv, "NO_PROXY", "no_proxy"), host, port)) {
    return std::nullopt;
  }
  // The parsed result holds views into value, which must stay unchanged while it is in use.
  auto parsed = boost::urls::parse_uri(value);
  if (!parsed || parsed->host_address().empty()) return std::nullopt;
  Proxy proxy;
  std::string proxy_scheme = Lower(parsed->scheme());
  if (proxy_scheme == "socks5" || proxy_scheme == "socks5h") {
    proxy.kind = Proxy::Kind::kSOCKS5;
    // A default that stands only when the URL names no port of its own.
    proxy.port = "1080";
  } else if (websocket && proxy_scheme == "http") {
    proxy.kind = Proxy::Kind::kHTTP;
    proxy.port = "80";
  } else {
    // An HTTP proxy for a plain TCP or TLS broker ends here too, and DialTCP then connects
    // directly.
    return std::nullopt;
  }
  proxy.host = parsed->host_address();
  if (!parsed->port().empty()) proxy.port = parsed->port();
  if (parsed->has_userinfo()) {
    proxy.user = parsed->user();
    if (parsed->has_password()) proxy.password = parsed->password();
  }
  return proxy;
}

asio::awaitable<Status> DialTCP(tcp::socket& socket, tcp::resolver& resolver,
                                std::string_view scheme, std::string_view host,
                                std::string_view port) {
  // Checked before any network activity, since SOCKS5Connect needs the port as a number while the
  // resolver takes the text.
  auto port_number = PortNumber(port);
  if (!port_number) co_return Status::InvalidArgument("missing or invalid port in address");
  auto proxy = ProxyFor(scheme, host, port, [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  });
  if (!proxy) co_return co_await ConnectDirect(socket, resolver, host, port);
  if (Status s = co_await ConnectDirect(socket, resolver, proxy->host, proxy->port); !s.ok()) {
    // The prefix shows that the proxy could not be reached, as the bare error would look like a
    // failure of the broker.
    co_return Status::WithMessage(s, "proxy: " + s.message());
  }
  if (proxy->kind == Proxy::Kind::kHTTP) co_return co_await HTTPConnect(socket, *proxy, host, port);
  co_return co_await SOCKS5Connect(socket, *proxy, host, *port_number);
}

}  // namespace tarvix::mqtt
