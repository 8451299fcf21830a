// MQTT over WebSocket: subprotocol "mqtt", every packet one binary message;
// reads take the bytes of the messages as one stream, since a packet may
// span messages.
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "mqtt/proxy.h"
#include "mqtt/stream_base.h"

namespace tarvix::mqtt {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// `Next` is the layer that carries the WebSocket frames: a TCP socket for "ws", a TLS stream over
// one for "wss". Open works from the bottom up, TCP, TLS and then the WebSocket handshake, and
// each step needs the one before it to have succeeded.
template <class Next>
class WebSocketStream : public Stream {
 public:
  // `args` are what `Next` needs besides the executor: the TLS context for "wss", nothing for
  // "ws".
  template <class... Args>
  WebSocketStream(const asio::any_io_executor& ex, const Broker& broker, Args&&... args)
      : ws_(ex, std::forward<Args>(args)...), resolver_(ex), broker_(broker) {}

  asio::awaitable<Status> Open() override {
    constexpr bool kTLS = !std::is_same_v<Next, tcp::socket>;
    // The default is used for dialing only; broker_.port stays empty, which the host text below
    // relies on.
    std::string port = broker_.port.empty() ? (kTLS ? "443" : "80") : broker_.port;
    Status dialed = co_await DialTCP(beast::get_lowest_layer(ws_), resolver_, broker_.scheme,
                                     broker_.host, port);
    if (!dialed.ok()) co_return dialed;
    if constexpr (kTLS) {
      if (Status s = co_await HandshakeTLS(ws_.next_layer(), broker_.host); !s.ok()) co_return s;
    }
    // The decorator edits the upgrade request, so it has to be set before async_handshake sends
    // that request.
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, "mqtt");
    }));
    // The colons of an IPv6 address would be confused with the one before the port, hence the
    // brackets. A host "broker" with port "8080" gives "broker:8080"; without a configured port it
    // stays "broker".
    std::string host =
        broker_.host.find(':') != std::string::npos ? "[" + broker_.host + "]" : broker_.host;
    if (!broker_.port.empty()) host += ":" + broker_.port;
    auto [ec] = co_await ws_.async_handshake(host, broker_.target, kUseTuple);
    if (ec) co_return ErrorStatus(ec);
    // Beast sends text messages unless told otherwise; the setting holds for every later Write.
    ws_.binary(true);
    co_return Status::OK();
  }

  asio::awaitable<Result<size_t>> ReadSome(asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await ws_.async_read_some(buffer, kUseTuple);
    if (ec) co_return ErrorStatus(ec);
    co_return n;
  }

  asio::awaitable<Status> Write(std::string_view packet) override {
    // async_write sends the buffer as one complete message, which keeps a packet from being spread
    // over several.
    auto [ec, n] = co_await ws_.async_write(asio::buffer(packet), kUseTuple);
    if (ec) co_return ErrorStatus(ec);
    co_return Status::OK();
  }

  void Close() override {
    boost::system::error_code ec;
    resolver_.cancel();
    // Drops the TCP connection without a WebSocket close frame, so that Close need not wait for
    // the peer.
    beast::get_lowest_layer(ws_).close(ec);
  }

 private:
  websocket::stream<Next> ws_;
  tcp::resolver resolver_;
  Broker broker_;
};

}  // namespace

std::unique_ptr<Stream> MakeWebSocketStream(const asio::any_io_executor& ex, const Broker& broker,
                                            asio::ssl::context* tls) {
  if (broker.scheme == "wss") {
    return std::make_unique<WebSocketStream<asio::ssl::stream<tcp::socket>>>(ex, broker, *tls);
  }
  return std::make_unique<WebSocketStream<tcp::socket>>(ex, broker);
}

}  // namespace tarvix::mqtt
