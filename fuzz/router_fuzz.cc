// Raw request bytes through the server's request parsing, target decoding and
// route table. The table is the server's own (BuildEngine), with each handler
// replaced by a marker, so no database or broker is involved. Every request
// that parses must get exactly one answer, and a route's parameters must be
// whole non-empty segments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>

#include "config/config.h"
#include "fuzz/fuzz.h"
#include "handler/handler.h"
#include "http/context.h"
#include "http/engine.h"
#include "http/target.h"
#include "server/server.h"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tarvix::http::Context;

struct Answer {
  int writes = 0;
  int status = 0;
};

class RecordingWriter : public tarvix::http::ResponseWriter {
 public:
  explicit RecordingWriter(Answer* answer) : answer_(answer) {}
  asio::awaitable<tarvix::Status> WriteResponse(int status, std::string_view,
                                                std::string_view) override {
    ++answer_->writes;
    answer_->status = status;
    co_return tarvix::Status::OK();
  }
  asio::awaitable<tarvix::Status> WriteStreamHead(int status, std::string_view) override {
    ++answer_->writes;
    answer_->status = status;
    co_return tarvix::Status::OK();
  }
  asio::awaitable<tarvix::Status> WriteStreamPiece(std::string_view) override {
    co_return tarvix::Status::OK();
  }
  asio::awaitable<tarvix::Status> WriteStreamEnd() override { co_return tarvix::Status::OK(); }

 private:
  Answer* answer_;
};

tarvix::http::HandlerFunc Marker(std::string route) {
  return [route](Context& c) -> asio::awaitable<void> {
    size_t start = 0;
    while ((start = route.find(':', start)) != std::string::npos) {
      size_t end = route.find('/', start);
      std::string_view value = c.Param(route.substr(start + 1, end - start - 1));
      FUZZ_CHECK(!value.empty() && value.find('/') == std::string_view::npos);
      start = end;
    }
    co_await c.Write("ok");
  };
}

const tarvix::http::Engine& Routes() {
  static tarvix::http::Engine* engine = [] {
    tarvix::http::Engine server_engine;
    tarvix::handler::Handler h;
    tarvix::server::BuildEngine(&server_engine, &h, "fuzz-secret");
    auto* markers = new tarvix::http::Engine();
    markers->Use(tarvix::http::Recovery());
    for (const auto& [method, path] : server_engine.Routes()) {
      markers->Handle(method, path, Marker(path));
    }
    return markers;
  }();
  return *engine;
}

void Serve(const tarvix::http::Request& request, std::string path) {
  static asio::io_context io;
  Answer answer;
  RecordingWriter writer(&answer);
  Context c(request, std::move(path), &writer);
  asio::co_spawn(io, Routes().Serve(c), asio::detached);
  io.restart();
  io.run();
  if (!c.written()) FUZZ_CHECK(answer.writes == 0);
  FUZZ_CHECK(answer.writes <= 1);
  FUZZ_CHECK(answer.writes == 1 || !c.written());
  if (answer.writes == 1) FUZZ_CHECK(answer.status >= 200 && answer.status < 600);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The decoder on its own also sees targets that the request parser refuses.
  // Whatever shortcut it takes, an origin-form target decodes to the path
  // that the URL parser gives it.
  if (auto path = tarvix::http::DecodedPath(bytes); path && *path != "*") {
    FUZZ_CHECK(!path->empty());
    if (auto origin = boost::urls::parse_origin_form(bytes)) FUZZ_CHECK(*path == origin->path());
  } else if (!path) {
    FUZZ_CHECK(!boost::urls::parse_origin_form(bytes));
  }

  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(1 << 20);
  parser.body_limit(1 << 20);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;
  if (!parser.is_done()) {
    parser.put_eof(ec);
    if (ec || !parser.is_done()) return 0;
  }
  const tarvix::http::Request& request = parser.get();
  std::string_view target(request.target().data(), request.target().size());
  auto path = tarvix::http::DecodedPath(target);
  if (!path) return 0;
  Serve(request, std::move(*path));
  return 0;
}
