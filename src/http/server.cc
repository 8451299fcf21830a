#include "http/server.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <future>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include "http/target.h"
#include "log/log.h"
#include "util/clock_text.h"

namespace tarvix::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using tcp = asio::ip::tcp;
using namespace std::string_view_literals;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 1 << 20;
constexpr std::uint64_t kBodyLimit = 1 << 20;
constexpr std::size_t kReadSize = 64 * 1024;  // at most per read, as the request parser reads

// The Date header, from a clock per thread.
std::string_view HttpDate() {
  thread_local util::ClockText clock("%a, %d %b %Y %H:%M:%S GMT", util::ClockText::Zone::kUTC);
  return clock.Now();
}

void AppendNumber(std::string* out, uint64_t n) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out->append(digits, end);
}

}  // namespace

// ---------------------------------------------------------------- Connection

class Connection;

struct Server::State {
  State(IoPool& p, const Engine& e, Limits l) : pool(p), engine(e), limits(l), acceptor(p.context(0)) {}
  IoPool& pool;
  const Engine& engine;
  const Limits limits;
  tcp::acceptor acceptor;
  std::atomic<bool> shutting_down{false};
  std::atomic<size_t> live{0};
  std::atomic<uint64_t> buffered{0};  // the request bytes charged by the connections
  std::atomic<uint64_t> released{0};  // charged bytes given back since the heap was last trimmed
  std::mutex mu;
  std::list<std::weak_ptr<Connection>> connections;  // guarded by mu
  std::unordered_map<asio::ip::address, size_t> per_client;  // guarded by mu; kept with a cap only
};

namespace {

using Clock = std::chrono::steady_clock;

// The message's field store keeps the length of each name and value in 16
// bits, and throws for a longer one.
constexpr size_t kFieldLimit = std::numeric_limits<uint16_t>::max();

// What the field store spends on a field beside its name and value: a node
// of two list and tree links, and the allocator's own header.
constexpr size_t kFieldOverhead = 64;

// The request parser, except that a header or trailer field too long for the
// field store, or one more than `max_fields` (unless 0), is refused as a head
// too large instead of throwing or being kept.
class RequestParser final : public bhttp::request_parser<bhttp::string_body> {
 public:
  explicit RequestParser(size_t max_fields) : max_fields_(max_fields) {}

  // The bytes the field store holds.
  size_t field_bytes() const { return field_bytes_; }

 private:
  void on_field_impl(bhttp::field name, beast::string_view name_text, beast::string_view value,
                     beast::error_code& ec) override {
    bool too_many = max_fields_ != 0 && fields_ == max_fields_;
    if (name_text.size() + 2 > kFieldLimit || value.size() + 2 > kFieldLimit || too_many) {
      ec = bhttp::error::header_limit;
      return;
    }
    ++fields_;
    field_bytes_ += kFieldOverhead + name_text.size() + value.size();
    get().insert(name, name_text, value);
  }

  size_t max_fields_;
  size_t fields_ = 0;
  size_t field_bytes_ = 0;
};

// What a connection may hold of a request without charging the budget: a
// fresh connection reads its first request, GET /health say, even while the
// budget is spent.
constexpr size_t kAllowance = 8 * 1024;

// Bytes given back to the budget after which the heap is trimmed; fewer once
// no connection holds any.
constexpr uint64_t kTrimAfter = 64 << 20;
constexpr uint64_t kTrimWhenDone = 4 << 20;

// A request that takes longer than this must average the minimum rate.
constexpr auto kRateGrace = std::chrono::seconds(10);

// A body refused on its head is read after the answer, so the connection can
// be kept, when it declares no more than this; a longer one closes it.
constexpr uint64_t kDiscardLimit = kReadSize;

// After an answer that closes the connection, what the client still sends is
// read and dropped for this long at most: closed with unread bytes, the socket
// would reset the connection, and the client could lose the answer.
constexpr auto kLinger = std::chrono::seconds(2);

// A deadline `limit` from now; none when the limit is zero.
Clock::time_point After(std::chrono::seconds limit) {
  return limit.count() == 0 ? Clock::time_point::max() : Clock::now() + limit;
}

}  // namespace

class Connection final : public ResponseWriter, public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<Server::State> state)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), state_ptr_(std::move(state)),
        state_(*state_ptr_) {}

  ~Connection() override {
    Release(charged_);
    if (!registered_) return;
    std::lock_guard<std::mutex> lock(state_.mu);
    state_.connections.erase(self_);
    if (peer_) {
      auto it = state_.per_client.find(*peer_);
      if (--it->second == 0) state_.per_client.erase(it);
    }
    state_.live.fetch_sub(1);
  }

  // Adds the connection to the server's; false, and it is not added, when
  // its peer already has as many open as the cap allows.
  bool Register() {
    std::lock_guard<std::mutex> lock(state_.mu);
    if (size_t cap = state_.limits.conns_per_client; cap != 0) {
      beast::error_code ec;
      asio::ip::address peer = socket_.remote_endpoint(ec).address();
      if (ec) return false;  // already gone
      size_t& open = state_.per_client[peer];
      if (open == cap) return false;
      ++open;
      peer_ = peer;
    }
    state_.live.fetch_add(1);
    self_ = state_.connections.insert(state_.connections.end(), weak_from_this());
    registered_ = true;
    return true;
  }

  asio::any_io_executor executor() { return socket_.get_executor(); }

  std::string PeerAddress() const override {
    beast::error_code ec;
    asio::ip::address peer = socket_.remote_endpoint(ec).address();
    if (ec) return {};
    if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
      return asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6()).to_string();
    }
    return peer.to_string();
  }

  // When the connection went idle, in steady-clock ticks; 0 while it reads
  // or handles a request. Read by the acceptor's thread.
  Clock::rep idle_since() const { return idle_since_.load(std::memory_order_relaxed); }
  // When the request now arriving (head or body) began, in steady-clock
  // ticks; 0 when none is. Read by the acceptor's thread.
  Clock::rep arriving_since() const { return arriving_since_.load(std::memory_order_relaxed); }

  // Run on the connection's own thread. At shutdown, a connection is closed now
  // unless a request is in progress, which may finish, or its body is on its
  // way.
  void OnShutdown() {
    if (!handling_ && !reading_body_) Close();
  }
  // Later in a shutdown: a body still arriving has had its time.
  void CloseIfReadingBody() {
    if (reading_body_) Close();
  }
  // To make room for new connections: closed only if still idle, or with
  // `arriving`, if its request is still arriving.
  void CloseToMakeRoom(bool arriving) {
    if (arriving ? arriving_since() != 0 : idle_) Close();
  }

  awaitable<void> Run() {
    for (;;) {
      if (buffer_.size() == 0) {
        if (state_.shutting_down) break;
        // Reading rather than only waiting for the next request: Asio tries
        // the socket at once and leaves its epoll registration alone, where a
        // wait costs an epoll_ctl call per request.
        idle_ = true;
        idle_since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        auto [ec, n] = co_await socket_.async_read_some(
            buffer_.prepare(beast::read_size(buffer_, kReadSize)), kNoThrow);
        idle_ = false;
        idle_since_.store(0, std::memory_order_relaxed);
        if (ec || state_.shutting_down) break;
        buffer_.commit(n);
      }
      bool more = co_await ServeOne();
      // A flat buffer keeps its capacity: an idle connection must not hold
      // on to what its largest request needed.
      if (buffer_.capacity() > kAllowance) buffer_.shrink_to_fit();
      Charge(buffer_.capacity());
      if (!more) break;
    }
    if (linger_) co_await Linger();
    Close();
  }

  awaitable<Status> WriteResponse(int status, std::string_view headers,
                                  std::string_view body) override {
    StartHead(status, headers);
    head_.append("Content-Length: "sv);
    AppendNumber(&head_, body.size());
    head_.append("\r\n"sv);
    EndHead();
    co_return Sent(co_await WriteAll(std::array<asio::const_buffer, 2>{
        asio::buffer(head_), asio::buffer(body.data(), head_only_ ? 0 : body.size())}));
  }

  // HTTP/1.1 streams are chunked; an HTTP/1.0 client has no chunks and reads
  // the body until the connection closes.
  awaitable<Status> WriteStreamHead(int status, std::string_view headers) override {
    stream_open_ = true;
    if (http10_) keep_alive_ = false;
    StartHead(status, headers);
    if (!http10_) head_.append("Transfer-Encoding: chunked\r\n"sv);
    EndHead();
    co_return Sent(co_await WriteAll(asio::buffer(head_)));
  }

  awaitable<Status> WriteStreamPiece(std::string_view data) override {
    if (head_only_) co_return Status::OK();
    if (http10_) co_return Sent(co_await WriteAll(asio::buffer(data.data(), data.size())));
    char size[24];
    auto end = std::to_chars(size, size + sizeof size - 2, data.size(), 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    co_return Sent(co_await WriteAll(std::array<asio::const_buffer, 3>{
        asio::buffer(size, end - size), asio::buffer(data.data(), data.size()), asio::buffer("\r\n", 2)}));
  }

  awaitable<Status> WriteStreamEnd() override {
    Status sent;
    if (!head_only_ && !http10_) sent = Sent(co_await WriteAll(asio::buffer("0\r\n\r\n", 5)));
    stream_open_ = !sent.ok();
    co_return sent;
  }

 private:
  void Close() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  // Closes the connection at `deadline` unless disarmed before: the
  // operation it guards then fails. None when the deadline is max().
  void Arm(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) return;
    armed_ = true;
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
      // A wait that had already completed when the timer was set again finds
      // its expiry moved on.
      if (!ec && self->timer_.expiry() <= Clock::now()) self->Close();
    });
  }
  void Disarm() {
    if (armed_) timer_.expires_at(Clock::time_point::max());
    armed_ = false;
  }

  // Writes all of `buffers`: what the non-blocking socket takes at once needs
  // no trip through the event loop; the rest goes out asynchronously, and
  // each write may stall for no longer than the write limit.
  template <class Buffers>
  awaitable<beast::error_code> WriteAll(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = asio::write(socket_, buffers, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(n);
    while (beast::buffer_bytes(rest) > 0) {
      Arm(After(state_.limits.write));
      std::tie(ec, n) = co_await socket_.async_write_some(rest, kNoThrow);
      Disarm();
      if (ec) co_return ec;
      rest.consume(n);
    }
    co_return ec;
  }

  // Parses what the buffer holds and reads on until the head (or, with
  // `whole`, the message) is complete. A head must be complete within the
  // head limit of its first read (its first bytes came a moment before); each
  // read of a body within the body limit; head and body together at the
  // minimum rate. What the connection holds is charged to the budget before
  // each read and as the body grows.
  awaitable<beast::error_code> Parse(RequestParser& parser, bool whole) {
    std::optional<Clock::time_point> head_deadline;
    for (;;) {
      beast::error_code ec;
      if (buffer_.size() > 0) {
        buffer_.consume(parser.put(buffer_.data(), ec));
        if (ec && ec != bhttp::error::need_more) co_return ec;
        if (whole && !Charge(Held(parser))) co_return asio::error::no_buffer_space;
        if (whole ? parser.is_done() : parser.is_header_done()) co_return beast::error_code();
        if (!ec) continue;
      }
      Clock::time_point deadline = RateDeadline();
      if (whole) {
        deadline = std::min(deadline, After(state_.limits.body));
      } else {
        if (!head_deadline) head_deadline = After(state_.limits.header);
        deadline = std::min(deadline, *head_deadline);
      }
      if (deadline <= Clock::now()) co_return asio::error::timed_out;
      auto space = buffer_.prepare(beast::read_size(buffer_, kReadSize));
      if (!Charge(Held(parser))) co_return asio::error::no_buffer_space;
      Arm(deadline);
      size_t n = 0;
      std::tie(ec, n) = co_await socket_.async_read_some(space, kNoThrow);
      Disarm();
      if (ec == asio::error::eof) {
        if (!parser.got_some()) co_return bhttp::error::end_of_stream;
        parser.put_eof(ec);
        co_return ec ? ec : beast::error_code(bhttp::error::partial_message);
      }
      if (ec) co_return ec;
      buffer_.commit(n);
      request_bytes_ += n;
    }
  }

  // What the connection holds of its request: the read buffer, the fields,
  // and the body as declared or as grown.
  size_t Held(RequestParser& parser) {
    uint64_t body = parser.get().body().capacity();
    if (parser.is_header_done()) body = std::max(body, parser.content_length().value_or(0));
    return buffer_.capacity() + parser.field_bytes() + body;
  }

  // Charges the budget for holding `held` bytes of requests, beyond the
  // allowance; false, and nothing changes, when that would go past it.
  bool Charge(uint64_t held) {
    uint64_t wanted = held > kAllowance ? held - kAllowance : 0;
    if (wanted < charged_) {
      Release(charged_ - wanted);
    } else if (wanted > charged_) {
      uint64_t more = wanted - charged_;
      uint64_t before = state_.buffered.fetch_add(more, std::memory_order_relaxed);
      if (uint64_t budget = state_.limits.request_memory; budget != 0 && before + more > budget) {
        state_.buffered.fetch_sub(more, std::memory_order_relaxed);
        return false;
      }
    }
    charged_ = wanted;
    return true;
  }

  // Gives `bytes` back to the budget. The allocator keeps freed memory in its
  // heaps, held there by the small blocks of connections still open: once a
  // good deal has been given back, the free pages go back to the system.
  void Release(uint64_t bytes) {
    if (bytes == 0) return;
    uint64_t left = state_.buffered.fetch_sub(bytes, std::memory_order_relaxed) - bytes;
    uint64_t released = state_.released.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    uint64_t due = left == 0 ? kTrimWhenDone : kTrimAfter;
    if (released >= due && state_.released.exchange(0, std::memory_order_relaxed) >= due) ::malloc_trim(0);
  }

  // When the request falls below the minimum rate unless more of it arrives.
  Clock::time_point RateDeadline() const {
    uint64_t rate = state_.limits.min_request_rate;
    if (rate == 0) return Clock::time_point::max();
    auto earned = std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(request_bytes_ * 1'000'000'000 / rate));
    return request_start_ + std::max<Clock::duration>(kRateGrace, earned);
  }

  // Closes the sending side after an answer whose request was not read to its
  // end, and drops what the client still sends for a moment. The request's
  // memory has been given back by then.
  awaitable<void> Linger() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    Arm(Clock::now() + kLinger);
    std::array<char, 4096> sink;
    for (uint64_t dropped = 0; dropped < kBodyLimit;) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(sink), kNoThrow);
      if (ec) break;
      dropped += n;
    }
    Disarm();
  }

  // The status line and the headers of every answer; EndHead finishes them.
  void StartHead(int status, std::string_view headers) {
    head_.clear();
    head_.append("HTTP/1.1 "sv);
    AppendNumber(&head_, static_cast<uint64_t>(status));
    head_.push_back(' ');
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    head_.append(reason.data(), reason.size());
    head_.append("\r\n"sv);
    head_.append(headers);
    head_.append("Date: "sv);
    head_.append(HttpDate());
    head_.append("\r\n"sv);
  }

  void EndHead() {
    if (!keep_alive_) {
      head_.append("Connection: close\r\n"sv);
    } else if (http10_) {
      head_.append("Connection: keep-alive\r\n"sv);
    }
    head_.append("\r\n"sv);
  }

  // The outcome of a write; after a failed one the connection is unusable.
  Status Sent(const beast::error_code& ec) {
    if (!ec) return Status::OK();
    broken_ = true;
    return Status::Unavailable("write: " + ec.message());
  }

  // Reads and answers one request; false when the connection is to be closed.
  awaitable<bool> ServeOne() {
    RequestParser parser(state_.limits.header_fields);
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    // The request's first bytes came with the read before.
    request_start_ = Clock::now();
    request_bytes_ = buffer_.size();
    arriving_since_.store(request_start_.time_since_epoch().count(), std::memory_order_relaxed);
    // A request head usually arrives whole with the first read and is parsed
    // straight from the buffer: no deadline is set then.
    beast::error_code ec = co_await Parse(parser, false);
    if (!ec && !Charge(Held(parser))) ec = asio::error::no_buffer_space;
    if (!ec && !parser.chunked() && parser.get().count(bhttp::field::transfer_encoding) > 0) {
      // Without chunked as the last coding the body has no knowable end; a
      // guess could read it differently from a proxy in front.
      ec = bhttp::error::bad_transfer_encoding;
    }
    std::optional<std::string> path;
    if (!ec) {
      std::string_view target(parser.get().target().data(), parser.get().target().size());
      path = DecodedPath(target);
      if (!path) ec = bhttp::error::bad_target;
    }
    // A body that has not all come yet is not read for a route that refuses
    // the request on its head: the answer goes out at once. A short body is
    // read after it, so the connection can be kept; a longer one, or one the
    // client holds back until told to continue, closes the connection.
    bool refused = false;
    bool discard_body = false;
    if (!ec && !parser.is_done()) {
      boost::optional<uint64_t> length = parser.content_length();
      refused = !(length && buffer_.size() >= *length) && state_.engine.RefusesHead(parser.get(), *path);
      bool expects_continue = beast::iequals(parser.get()[bhttp::field::expect], "100-continue");
      parser.eager(true);
      if (refused) {
        discard_body = length && *length <= kDiscardLimit && !expects_continue;
      } else {
        if (expects_continue) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          ec = co_await WriteAll(asio::buffer(kContinue));
        }
        if (!ec && !Charge(Held(parser))) ec = asio::error::no_buffer_space;
        reading_body_ = true;
        if (!ec) ec = co_await Parse(parser, true);
        reading_body_ = false;
      }
    }
    arriving_since_.store(0, std::memory_order_relaxed);
    if (ec) {
      co_await Reject(ec);
      co_return false;
    }
    // From the end of its body a request is in progress: a shutdown lets it
    // finish.
    handling_ = true;
    Request& request = parser.get();
    keep_alive_ = request.keep_alive() && (!refused || discard_body);
    http10_ = request.version() == 10;
    head_only_ = request.method() == bhttp::verb::head;
    {
      Context c(request, std::move(*path), this);
      // Every chain begins with the recovery step; an exception that a chain
      // built without it lets through ends this connection alone.
      co_await state_.engine.Serve(c);
      if (!c.written()) co_await c.Write("");
    }
    handling_ = false;
    if (refused && !discard_body) {
      linger_ = true;
      co_return false;
    }
    if (discard_body && !broken_ && !state_.shutting_down) {
      arriving_since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      ec = co_await Parse(parser, true);
      arriving_since_.store(0, std::memory_order_relaxed);
      if (ec) co_return false;
    }
    // A stream left open was cut short: only closing tells the client so.
    co_return !broken_ && !stream_open_ && keep_alive_ && !state_.shutting_down;
  }

  // Answers a request that could not be read, unless the peer is gone or
  // took too long.
  awaitable<void> Reject(beast::error_code ec) {
    bhttp::status status;
    if (ec == bhttp::error::header_limit) {
      status = bhttp::status::request_header_fields_too_large;
    } else if (ec == bhttp::error::body_limit) {
      status = bhttp::status::payload_too_large;
    } else if (ec == asio::error::no_buffer_space) {
      status = bhttp::status::service_unavailable;
    } else if (ec.category() == beast::error_code(bhttp::error::bad_target).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      status = bhttp::status::bad_request;
    } else {
      co_return;
    }
    std::string body = std::to_string(static_cast<int>(status)) + " ";
    body.append(bhttp::obsolete_reason(status));
    std::string answer = "HTTP/1.1 " + body +
                         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    co_await WriteAll(asio::buffer(answer));
    // Refused for memory, the request is usually in the middle of its body.
    linger_ = status == bhttp::status::service_unavailable;
  }

  tcp::socket socket_;
  asio::steady_timer timer_;  // the deadline of the read or write in progress
  std::shared_ptr<Server::State> state_ptr_;
  Server::State& state_;
  std::list<std::weak_ptr<Connection>>::iterator self_;
  std::optional<asio::ip::address> peer_;  // counted against the cap per client
  beast::flat_buffer buffer_;
  std::string head_;
  std::atomic<Clock::rep> idle_since_{0};
  std::atomic<Clock::rep> arriving_since_{0};
  Clock::time_point request_start_;
  uint64_t request_bytes_ = 0;  // of the request now read, head and body
  uint64_t charged_ = 0;        // to the budget
  bool registered_ = false;
  bool armed_ = false;
  bool idle_ = false;
  bool reading_body_ = false;  // a request's head has come and its body is arriving
  bool handling_ = false;      // a request's body has come and its answer not yet gone
  bool keep_alive_ = true;
  bool http10_ = false;
  bool head_only_ = false;
  bool broken_ = false;
  bool stream_open_ = false;  // a streamed answer has begun and not ended
  bool linger_ = false;       // the last answer left some of its request unread
};

// ---------------------------------------------------------------- Server

namespace {

// Splits "host:port"; the host may be empty or an IPv6 address in brackets.
Result<tcp::endpoint> ParseAddress(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Status::InvalidArgument("missing port in address " + std::string(address));
  }
  std::string_view host = address.substr(0, colon);
  std::string_view port_text = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return Status::InvalidArgument("malformed address " + std::string(address));
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Status::InvalidArgument("too many colons in address " + std::string(address));
  }
  unsigned port = 0;
  auto [end, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || err != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return Status::InvalidArgument("invalid port " + std::string(port_text) + " in address " + std::string(address));
  }
  if (host.empty()) return tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  beast::error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (!ec) return tcp::endpoint(ip, static_cast<unsigned short>(port));
  asio::io_context resolver_context;
  tcp::resolver resolver(resolver_context);
  auto results = resolver.resolve(std::string(host), std::string(port_text), ec);
  if (ec || results.empty()) {
    return Status::Unavailable("lookup " + std::string(host) + ": " + (ec ? ec.message() : "no address"));
  }
  return results.begin()->endpoint();
}

// Out of file descriptors: asks the connections idle the longest to close,
// and after them those whose request has been arriving the longest, so that
// the next accept finds a free one. Gives how many were asked.
size_t MakeRoom(Server::State& state) {
  // A batch a round: the connections waiting in the listen queue are
  // accepted as fast as room is made for them.
  constexpr size_t kBatch = 32;
  struct Candidate {
    bool arriving;  // idle ones first
    Clock::rep since;
    std::shared_ptr<Connection> connection;
  };
  std::vector<Candidate> candidates;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    for (auto& weak : state.connections) {
      auto connection = weak.lock();
      if (connection == nullptr) continue;
      if (Clock::rep since = connection->idle_since(); since != 0) {
        candidates.push_back({false, since, std::move(connection)});
      } else if (Clock::rep since = connection->arriving_since(); since != 0) {
        candidates.push_back({true, since, std::move(connection)});
      }
    }
  }
  size_t n = std::min(kBatch, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + n, candidates.end(),
                    [](const auto& a, const auto& b) {
                      return std::tie(a.arriving, a.since) < std::tie(b.arriving, b.since);
                    });
  for (size_t i = 0; i < n; ++i) {
    asio::post(candidates[i].connection->executor(),
               [connection = candidates[i].connection, arriving = candidates[i].arriving] {
                 connection->CloseToMakeRoom(arriving);
               });
  }
  // The rest are released outside the lock: the last reference to a connection
  // that has just ended may be among them, and its destructor takes the lock.
  candidates.clear();
  return n;
}

// Runs `action` on every open connection, on the connection's own thread.
void PostToEach(Server::State& state, void (Connection::*action)()) {
  // The connections are collected under the lock but told outside it: the last
  // reference to one that has just ended may be dropped here, and its
  // destructor takes the same lock.
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    for (auto& weak : state.connections) {
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
  }
  for (auto& connection : open) {
    asio::post(connection->executor(), [connection, action] { (*connection.*action)(); });
  }
}

bool OutOfDescriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == beast::error_code(ENFILE, beast::system_category());
}

// Accepts one connection and starts serving it; false once the acceptor
// has closed. A failure to accept is logged at most once a second: out of
// descriptors, every retry fails at once.
awaitable<bool> AcceptOne(Server::State& state, const std::shared_ptr<Server::State>& shared,
                          Clock::time_point* last_report) {
  asio::io_context& context = state.pool.Next();
  auto [ec, socket] = co_await state.acceptor.async_accept(context, kNoThrow);
  if (ec) {
    if (ec == asio::error::operation_aborted || !state.acceptor.is_open()) co_return false;
    bool short_of_descriptors = OutOfDescriptors(ec);
    size_t asked = short_of_descriptors ? MakeRoom(state) : 0;
    if (Clock::time_point now = Clock::now(); now - *last_report >= std::chrono::seconds(1)) {
      *last_report = now;
      log::Print("http: accept: " + ec.message() +
                 (short_of_descriptors ? "; closing idle connections" : "; retrying in 10ms"));
    }
    // Room is made on the connections' threads, a moment from now.
    asio::steady_timer timer(state.acceptor.get_executor(),
                             std::chrono::milliseconds(asked > 0 ? 1 : 10));
    co_await timer.async_wait(kNoThrow);
    co_return true;
  }
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);  // lets an answer be written at once
  auto connection = std::make_shared<Connection>(tcp::socket(std::move(socket)), shared);
  // Past the cap per client the connection is closed at once, without an
  // answer: the client is holding enough of them already.
  if (!connection->Register()) co_return true;
  asio::co_spawn(context, [connection]() -> awaitable<void> { co_await connection->Run(); },
                 log::ReportException("http: connection"));
  co_return true;
}

awaitable<void> Accept(std::shared_ptr<Server::State> state) {
  constexpr log::ReportException kReport("http: accept");
  Clock::time_point last_report{};
  for (;;) {
    // A failure while starting one connection (out of memory, say) must not
    // end accepting.
    bool failed = false;
    try {
      if (!co_await AcceptOne(*state, state, &last_report)) co_return;
    } catch (...) {
      kReport(std::current_exception());
      failed = true;
    }
    if (failed) {
      asio::steady_timer timer(state->acceptor.get_executor(), std::chrono::milliseconds(10));
      co_await timer.async_wait(kNoThrow);
    }
  }
}

}  // namespace

Server::Server(IoPool& pool, const Engine& engine, Limits limits)
    : state_(std::make_shared<State>(pool, engine, limits)) {}

Server::~Server() = default;

Result<std::string> Server::Resolve(std::string_view address) {
  Result<tcp::endpoint> endpoint = ParseAddress(address);
  if (!endpoint.ok()) return endpoint.status();
  std::string host = endpoint->address().to_string();
  if (endpoint->address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint->port());
}

Status Server::Listen(std::string_view address) {
  Result<tcp::endpoint> endpoint = ParseAddress(address);
  if (!endpoint.ok()) return endpoint.status();
  tcp::acceptor& acceptor = state_->acceptor;
  beast::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  if (ec && endpoint->address().is_v6() && endpoint->address().is_unspecified()) {
    // No IPv6 on this machine: every IPv4 interface instead.
    *endpoint = tcp::endpoint(tcp::v4(), endpoint->port());
    acceptor.open(tcp::v4(), ec);
  }
  if (ec) return Status::Unavailable("socket: " + ec.message());
  if (endpoint->address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(*endpoint, ec);
  if (ec) {
    acceptor.close();
    return Status::Unavailable("bind " + std::string(address) + ": " + ec.message());
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    return Status::Unavailable("listen " + std::string(address) + ": " + ec.message());
  }
  return Status::OK();
}

unsigned short Server::port() const {
  beast::error_code ec;
  return state_->acceptor.local_endpoint(ec).port();
}

size_t Server::connections() const { return state_->live.load(std::memory_order_relaxed); }

uint64_t Server::request_memory() const { return state_->buffered.load(std::memory_order_relaxed); }

void Server::Start() {
  asio::co_spawn(state_->acceptor.get_executor(), Accept(state_), log::ReportException("http: accept"));
}

Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  state_->shutting_down = true;
  std::promise<void> closed;
  asio::post(state_->acceptor.get_executor(), [this, &closed] {
    beast::error_code ignored;
    state_->acceptor.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
  PostToEach(*state_, &Connection::OnShutdown);
  // A body on its way may still come in the first half of the time; then its
  // connection is closed, so that a client holding its body back cannot make
  // the shutdown overrun.
  Clock::time_point cut_off = Clock::now() + (deadline - Clock::now()) / 2;
  bool cut = false;
  while (state_->live.load() > 0) {
    Clock::time_point now = Clock::now();
    if (now >= deadline) return Status::DeadlineExceeded("context deadline exceeded");
    if (!cut && now >= cut_off) {
      cut = true;
      PostToEach(*state_, &Connection::CloseIfReadingBody);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Status::OK();
}

}  // namespace tarvix::http
