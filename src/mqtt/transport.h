// The network transports under the MQTT connection, all behind one Stream:
// TCP ("tcp", "mqtt"), TLS ("ssl", "tls", "mqtts", "tcps", "mqtt+ssl"),
// WebSocket ("ws", "wss") and Unix-domain sockets ("unix").
//
// Thread safety: a Stream is not safe from several threads: it lives on one
// executor (the client's strand) and is used by one reader and one writer at
// a time. UsesTLS and MakeTLSContext are safe from any thread. Ownership:
// the caller owns the Stream and the TLS context it is given; a Stream keeps
// a pointer to the TLS context, which must outlive it.
#ifndef TARVIX_MQTT_TRANSPORT_H_
#define TARVIX_MQTT_TRANSPORT_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "mqtt/broker.h"
#include "util/status.h"

namespace boost::asio::ssl {
class context;
}

namespace tarvix::mqtt {

class Stream {
 public:
  virtual ~Stream() = default;
  // Opens the connection: resolving, proxy, TLS and WebSocket handshakes.
  virtual boost::asio::awaitable<Status> Open() = 0;
  // Reads at least one byte.
  virtual boost::asio::awaitable<Result<size_t>> ReadSome(boost::asio::mutable_buffer buffer) = 0;
  // Writes one whole packet (over WebSocket: one binary message).
  virtual boost::asio::awaitable<Status> Write(std::string_view packet) = 0;
  // Closes the connection at once; pending operations end with an error.
  virtual void Close() = 0;
};

// Whether the scheme runs over TLS and so needs a TLS context.
bool UsesTLS(std::string_view scheme);

// OK for a scheme with a transport, else "unsupported scheme <scheme>".
Status CheckScheme(std::string_view scheme);

// The stream for the broker's scheme, not yet open; "unsupported scheme
// <scheme>" for a scheme that has none. `tls` must be set when
// UsesTLS(broker.scheme).
Result<std::unique_ptr<Stream>> MakeStream(const boost::asio::any_io_executor& ex,
                                           const Broker& broker, boost::asio::ssl::context* tls);

// PEM files for TLS; empty ones are not used.
struct TLSFiles {
  std::string ca;    // the trusted authorities
  std::string cert;  // the client's certificate chain
  std::string key;   // its private key
};

// The TLS context of a client: the authorities of `files.ca`, else the
// system's (or those named by SSL_CERT_FILE and SSL_CERT_DIR), peers
// verified, TLS 1.2 or later, and the client certificate when given. Fails
// naming the setting and the file when a file cannot be read or used.
Result<std::unique_ptr<boost::asio::ssl::context>> MakeTLSContext(const TLSFiles& files);

}  // namespace tarvix::mqtt

#endif  // TARVIX_MQTT_TRANSPORT_H_
