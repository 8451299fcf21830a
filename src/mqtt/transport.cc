/*
 * Builds the stream that fits a broker's scheme and holds the TLS set-up of the client side.
 * MakeStream only constructs; the connection is made by Open, which dials and, for TLS, then runs
 * HandshakeTLS on the connected socket. Reading and writing come from ByteStreamBase, so the
 * classes here differ in how they open and close. HandshakeTLS takes any TLS stream over a TCP
 * socket, and MakeTLSContext supplies a context such streams can be built on.
 */
#include "mqtt/transport.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "mqtt/proxy.h"
#include "mqtt/stream_base.h"

namespace tarvix::mqtt {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

class TCPStream : public ByteStreamBase<tcp::socket> {
 public:
  // The broker is copied into the object, so the caller's reference need not live until Open runs.
  TCPStream(const asio::any_io_executor& ex, const Broker& broker)
      : ByteStreamBase(ex), resolver_(ex), broker_(broker) {}

  asio::awaitable<Status> Open() override {
    co_return co_await DialTCP(stream_, resolver_, broker_.scheme, broker_.host, broker_.port);
  }

  void Close() override {
    boost::system::error_code ec;
    // The resolver is an object of its own: closing the socket would not end a name lookup that
    // Open is still waiting for.
    resolver_.cancel();
    // The overload with an error code does not throw; the code is dropped, as Close has no way to
    // report it.
    stream_.close(ec);
  }

 private:
  tcp::resolver resolver_;
  Broker broker_;
};

class UnixStream : public ByteStreamBase<asio::local::stream_protocol::socket> {
 public:
  UnixStream(const asio::any_io_executor& ex, const Broker& broker)
      : ByteStreamBase(ex), path_(broker.socket_path) {}

  asio::awaitable<Status> Open() override {
    auto [ec] =
        co_await stream_.async_connect(asio::local::stream_protocol::endpoint(path_), kUseTuple);
    if (ec) co_return ErrorStatus(ec);
    co_return Status::OK();
  }

  void Close() override {
    boost::system::error_code ec;
    stream_.close(ec);
  }

 private:
  std::string path_;
};

class TLSStream : public ByteStreamBase<asio::ssl::stream<tcp::socket>> {
 public:
  TLSStream(const asio::any_io_executor& ex, const Broker& broker, asio::ssl::context& tls)
      : ByteStreamBase(ex, tls), resolver_(ex), broker_(broker) {}

  asio::awaitable<Status> Open() override {
    Status dialed = co_await DialTCP(stream_.next_layer(), resolver_, broker_.scheme, broker_.host,
                                     broker_.port);
    // The handshake needs a connected socket, so a failed dial ends Open here with its own status.
    if (!dialed.ok()) co_return dialed;
    co_return co_await HandshakeTLS(stream_, broker_.host);
  }

  void Close() override {
    boost::system::error_code ec;
    resolver_.cancel();
    // Closes the TCP socket underneath, without the closing exchange of TLS, which would have to
    // wait for the peer.
    stream_.next_layer().close(ec);
  }

 private:
  tcp::resolver resolver_;
  Broker broker_;
};

}  // namespace

asio::awaitable<Status> HandshakeTLS(asio::ssl::stream<tcp::socket>& stream, const std::string& host) {
  boost::system::error_code not_address;
  // Only the error matters: a host that does not parse as an IP address is taken for a name.
  asio::ip::make_address(host, not_address);
  // Server names go into SNI; addresses are matched against the certificate only.
  if (not_address && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
    co_return Status::Internal("tls: cannot set the server name");
  }
  // Both verification settings must be in place before the handshake, which is when the
  // certificate is checked. The callback adds the match against `host`; verify_peer alone would
  // accept a valid certificate issued for another name.
  stream.set_verify_mode(asio::ssl::verify_peer);
  stream.set_verify_callback(asio::ssl::host_name_verification(host));
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kUseTuple);
  if (ec) co_return ErrorStatus(ec);
  co_return Status::OK();
}

// The comparison is exact, so "SSL" in capitals does not count as TLS.
bool UsesTLS(std::string_view scheme) {
  return scheme == "ssl" || scheme == "tls" || scheme == "mqtts" || scheme == "tcps" ||
         scheme == "mqtt+ssl" || scheme == "wss";
}

Result<std::unique_ptr<Stream>> MakeStream(const asio::any_io_executor& ex, const Broker& broker,
                                           asio::ssl::context* tls) {
  const std::string& s = broker.scheme;
  if (s == "tcp" || s == "mqtt") return std::unique_ptr<Stream>(new TCPStream(ex, broker));
  if (s == "unix") return std::unique_ptr<Stream>(new UnixStream(ex, broker));
  // Must stay ahead of the UsesTLS test, which is also true for "wss" and would give it a TLS
  // stream without WebSocket framing.
  if (s == "ws" || s == "wss") return MakeWebSocketStream(ex, broker, tls);
  // `tls` is dereferenced, so it must not be null for these schemes; "tcp", "mqtt" and "unix"
  // never touch it.
  if (UsesTLS(s)) return std::unique_ptr<Stream>(new TLSStream(ex, broker, *tls));
  return Status::InvalidArgument("unknown protocol");
}

std::unique_ptr<asio::ssl::context> MakeTLSContext() {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  // Without trusted authorities every handshake fails its verification,
  // which is the safe outcome; nothing to report here.
  ctx->set_default_verify_paths(ec);
  // tls_client negotiates the version, so the older protocols are excluded one by one, which
  // leaves TLS 1.2 as the lowest.
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1,
                   ec);
  ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  return ctx;
}

}  // namespace tarvix::mqtt
