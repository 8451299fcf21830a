// Shared pieces of the Stream implementations (internal to the transports).
// As for Stream: one executor, one reader and one writer at a time; the
// caller owns what the functions give.
#ifndef TARVIX_MQTT_STREAM_BASE_H_
#define TARVIX_MQTT_STREAM_BASE_H_

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "mqtt/transport.h"

namespace tarvix::mqtt {

inline constexpr auto kUseTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

inline Status ErrorStatus(const boost::system::error_code& ec) {
  return Status::Unavailable(ec.message());
}

// A Stream over an Asio byte stream (a socket or a TLS stream).
template <class ByteStream>
class ByteStreamBase : public Stream {
 public:
  template <class... Args>
  explicit ByteStreamBase(Args&&... args) : stream_(std::forward<Args>(args)...) {}

  boost::asio::awaitable<Result<size_t>> ReadSome(boost::asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await stream_.async_read_some(buffer, kUseTuple);
    if (ec) co_return ErrorStatus(ec);
    co_return n;
  }

  boost::asio::awaitable<Status> Write(std::string_view packet) override {
    auto [ec, n] =
        co_await boost::asio::async_write(stream_, boost::asio::buffer(packet), kUseTuple);
    if (ec) co_return ErrorStatus(ec);
    co_return Status::OK();
  }

 protected:
  ByteStream stream_;
};

// The client handshake of a TLS stream whose socket is connected, with the
// server name (SNI) and the peer's certificate verified against `host`.
boost::asio::awaitable<Status> HandshakeTLS(
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream, const std::string& host);

// The "ws" and "wss" streams (transport_ws.cc).
std::unique_ptr<Stream> MakeWebSocketStream(const boost::asio::any_io_executor& ex,
                                            const Broker& broker, boost::asio::ssl::context* tls);

}  // namespace tarvix::mqtt

#endif  // TARVIX_MQTT_STREAM_BASE_H_
