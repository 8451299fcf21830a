#include "testutil/http_client.h"

#include <strings.h>

#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace tarvix::testutil {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::chrono::seconds kTimeout(15);

// Connects, lets `send` write the request, then reads one response; all of it
// within kTimeout. A response to HEAD has no body to read.
template <typename Send>
Result<Response> Exchange(int port, bool head, Send send) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(256 << 20);
  parser.skip(head);
  beast::error_code result;

  stream.expires_after(kTimeout);
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  stream.async_connect(endpoint, [&](beast::error_code ec) {
    if (ec) {
      result = ec;
      return;
    }
    send(stream, [&](beast::error_code ec, size_t) {
      if (ec) {
        result = ec;
        return;
      }
      http::async_read(stream, buffer, parser, [&](beast::error_code ec, size_t) { result = ec; });
    });
  });
  io.run();
  if (result) return Status::Error(result.message());

  Response response;
  const auto& message = parser.get();
  response.status = static_cast<int>(message.result_int());
  for (const auto& field : message) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  response.body = message.body();
  return response;
}

const std::string* Find(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return &value;
  }
  return nullptr;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  const std::string* value = Find(headers, name);
  return value ? *value : "";
}

bool Response::HasHeader(std::string_view name) const { return Find(headers, name) != nullptr; }

Result<Response> Fetch(int port, std::string_view method, std::string_view target,
                       const Headers& headers, std::string_view body) {
  http::request<http::string_body> request;
  request.method_string(method);
  request.target(target);
  request.version(11);
  for (const auto& [name, value] : headers) request.insert(name, value);
  if (!Find(headers, "host")) request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.body() = body;
  if (!body.empty() || method == "POST" || method == "PUT") request.prepare_payload();
  return Exchange(port, method == "HEAD", [&](beast::tcp_stream& stream, auto done) {
    http::async_write(stream, request, done);
  });
}

Result<Response> FetchOnceListening(int port, std::string_view method, std::string_view target,
                                    const Headers& headers, std::string_view body) {
  Result<Response> response = Fetch(port, method, target, headers, body);
  for (int i = 1; i < 200 && !response.ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    response = Fetch(port, method, target, headers, body);
  }
  return response;
}

Result<Response> FetchRaw(int port, std::string_view bytes) {
  return Exchange(port, bytes.starts_with("HEAD "), [&](beast::tcp_stream& stream, auto done) {
    asio::async_write(stream, asio::buffer(bytes), done);
  });
}

}  // namespace tarvix::testutil
