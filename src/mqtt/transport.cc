/*
 * Turns a broker's scheme into a stream object and dials it when asked. MakeStream only
 * constructs; network work starts in Open, which connects the socket and, for TLSStream, goes on
 * to HandshakeTLS. Both TCP-based classes dial through DialTCP, on their own socket or on the one
 * under the TLS layer. MakeTLSContext prepares what all connections share, the authorities and
 * client certificate, while HandshakeTLS sets the name to verify on the single connection.
 */
#include "mqtt/transport.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "mqtt/proxy.h"
#include "mqtt/stream_base.h"

namespace tarvix::mqtt {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

class TCPStream : public ByteStreamBase<tcp::socket> {
 public:
  TCPStream(const asio::any_io_executor& ex, const Broker& broker)
      : ByteStreamBase(ex), resolver_(ex), broker_(broker) {}

  asio::awaitable<Status> Open() override {
    co_return co_await DialTCP(stream_, resolver_, broker_.scheme, broker_.host, broker_.port);
  }

  // Open may still be resolving the host, when closing the socket alone would not end it, so the
  // resolver is cancelled too. Taking ec keeps close from throwing; its outcome does not matter
  // here.
  void Close() override {
    boost::system::error_code ec;
    resolver_.cancel();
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
    // kUseTuple delivers the error as a value to unpack, so a refused connect becomes a Status
    // instead of an exception.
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
  // The SSL object is created from `tls` at this point and takes over its certificate and options,
  // so the context has to be fully set up before the stream is made.
  TLSStream(const asio::any_io_executor& ex, const Broker& broker, asio::ssl::context& tls)
      : ByteStreamBase(ex, tls), resolver_(ex), broker_(broker) {}

  asio::awaitable<Status> Open() override {
    Status dialed = co_await DialTCP(stream_.next_layer(), resolver_, broker_.scheme, broker_.host,
                                     broker_.port);
    if (!dialed.ok()) co_return dialed;
    co_return co_await HandshakeTLS(stream_, broker_.host);
  }

  // Closes the TCP socket under the TLS layer without a TLS shutdown exchange, which would have to
  // wait for the peer.
  void Close() override {
    boost::system::error_code ec;
    resolver_.cancel();
    stream_.next_layer().close(ec);
  }

 private:
  tcp::resolver resolver_;
  Broker broker_;
};

}  // namespace

asio::awaitable<Status> HandshakeTLS(asio::ssl::stream<tcp::socket>& stream, const std::string& host) {
  boost::system::error_code not_address;
  // Used only to classify the host: the parsed address is dropped and the error is the answer.
  // "::1" parses, so not_address stays clear; "localhost" does not, so it is set and the host
  // counts as a name.
  asio::ip::make_address(host, not_address);
  // Server names go into SNI; addresses are matched against the certificate only.
  if (not_address && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
    co_return Status::Internal("tls: cannot set the server name");
  }
  // OpenSSL checks the name or address itself, so that a mismatch has its
  // reason like any other verification failure.
  X509_VERIFY_PARAM* param = SSL_get0_param(stream.native_handle());
  // Both setters return 1 on success and 0 on failure. They must run before the handshake, because
  // OpenSSL compares the certificate with this name or address while it verifies the chain.
  if (!(not_address ? X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size())
                    : X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()))) {
    co_return Status::Internal("tls: cannot set the name to verify");
  }
  // In OpenSSL a client that does not verify its peer completes the handshake despite a bad
  // certificate. Setting the mode on the stream makes it hold whatever mode the context carries.
  stream.set_verify_mode(asio::ssl::verify_peer);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kUseTuple);
  if (!ec) co_return Status::OK();
  // The handshake error alone does not say what was wrong with the certificate; the verify result
  // does, for example that it has expired. X509_V_OK here means the handshake failed for another
  // reason, such as a dropped connection, and ec is reported instead.
  if (long verified = SSL_get_verify_result(stream.native_handle()); verified != X509_V_OK) {
    co_return Status::Unavailable(std::string("tls: certificate verify failed: ") +
                                  X509_verify_cert_error_string(verified));
  }
  co_return ErrorStatus(ec);
}

bool UsesTLS(std::string_view scheme) {
  return scheme == "ssl" || scheme == "tls" || scheme == "mqtts" || scheme == "tcps" ||
         scheme == "mqtt+ssl" || scheme == "wss";
}

Status CheckScheme(std::string_view s) {
  if (s == "tcp" || s == "mqtt" || s == "unix" || s == "ws" || UsesTLS(s)) return Status::OK();
  return Status::InvalidArgument("unsupported scheme " + std::string(s));
}

// The order of the tests matters: "wss" also satisfies UsesTLS, so it has to be taken out before
// the last line. Since CheckScheme has refused unknown schemes, only "ssl", "tls", "mqtts", "tcps"
// and "mqtt+ssl" get that far, and there `tls` is dereferenced.
Result<std::unique_ptr<Stream>> MakeStream(const asio::any_io_executor& ex, const Broker& broker,
                                           asio::ssl::context* tls) {
  const std::string& s = broker.scheme;
  if (Status known = CheckScheme(s); !known.ok()) return known;
  if (s == "tcp" || s == "mqtt") return std::unique_ptr<Stream>(new TCPStream(ex, broker));
  if (s == "unix") return std::unique_ptr<Stream>(new UnixStream(ex, broker));
  if (s == "ws" || s == "wss") return MakeWebSocketStream(ex, broker, tls);
  return std::unique_ptr<Stream>(new TLSStream(ex, broker, *tls));
}

Result<std::unique_ptr<asio::ssl::context>> MakeTLSContext(const TLSFiles& files) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  // Holds ec by reference and so reports the latest error; call it right after the step that
  // failed, before ec is used again.
  auto failed = [&ec](std::string_view setting, const std::string& path) {
    return Status::InvalidArgument("mqtt." + std::string(setting) + " " + path + ": " + ec.message());
  };
  // A configured file replaces the system's authorities and does not add to them: a broker whose
  // certificate comes from a public authority then fails unless the file includes that authority.
  if (!files.ca.empty()) {
    if (ctx->load_verify_file(files.ca, ec); ec) return failed("ca_file", files.ca);
  } else {
    // Without trusted authorities every handshake fails its verification,
    // which is the safe outcome; nothing to report here.
    ctx->set_default_verify_paths(ec);
  }
  if (!files.cert.empty() || !files.key.empty()) {
    if (files.cert.empty() || files.key.empty()) {
      return Status::InvalidArgument("mqtt.cert_file and mqtt.key_file go together: set both or neither");
    }
    if (ctx->use_certificate_chain_file(files.cert, ec); ec) return failed("cert_file", files.cert);
    // Loaded after the certificate, because OpenSSL checks a new key against the certificate
    // already present. A pair that does not match therefore fails here and is reported under
    // key_file.
    if (ctx->use_private_key_file(files.key, asio::ssl::context::pem, ec); ec) {
      return failed("key_file", files.key);
    }
  }
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1,
                   ec);
  ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  return ctx;
}

}  // namespace tarvix::mqtt
