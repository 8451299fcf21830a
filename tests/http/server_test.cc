/*
 * Drives a real Server over loopback TCP with raw request text and blocking client sockets, and
 * checks the exact bytes that come back. The base fixture fills an Engine with routes, starts a
 * Server on an IoPool and shuts it down in its destructor; fixtures derived from it pass other
 * Limits. A test connects, sends text and reads with the helper that suits how the answer ends: by
 * Content-Length, by a marker or by the close. Handlers run on the pool's threads while the test
 * runs on its own, so tests sleep or poll request_memory() until the server has reached the state
 * they need.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tarvix::http {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A server on a free loopback port whose routes answer at once ("/fast") or
// after a given time ("/slow").
class ServerTest : public ::testing::Test {
 protected:
  explicit ServerTest(Limits limits = {}) : io_(2) {
    engine_.Handle("GET", "/fast", [](Context& c) -> awaitable<void> { co_await c.Write("fast"); });
    engine_.Handle("HEAD", "/fast", [](Context& c) -> awaitable<void> { co_await c.Write("fast"); });
    engine_.Handle("POST", "/echo", [](Context& c) -> awaitable<void> { co_await c.Write(c.body()); });
    // Reads slow_ through `this` when the request runs, not when the route is added, so a test can
    // change the delay as long as it does so before sending.
    engine_.Handle("GET", "/slow", [this](Context& c) -> awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, slow_);
      co_await timer.async_wait(asio::use_awaitable);
      co_await c.Write("slow");
    });
    // Headers whose name or value would end the header early.
    engine_.Handle("GET", "/split", [](Context& c) -> awaitable<void> {
      std::string refused;
      for (auto [name, value] : {std::pair{"X-A", "1\r\nX-Injected: 1"}, std::pair{"X-B", "2\nX-Injected: 2"},
                                 std::pair{"X-C", "3\rX-Injected: 3"}, std::pair{"X-D\r\nX-Injected", "4"}}) {
        // The third character of each name marks the refusal: "X-A" gives 'A' and
        // "X-D\r\nX-Injected" gives 'D', so four refusals make the body "ABCD".
        if (!c.SetHeader(name, value)) refused += name[2];
      }
      c.SetHeader("X-Kept", "5");
      co_await c.Write(refused);
    });
    engine_.Handle("GET", "/big", [](Context& c) -> awaitable<void> {
      // 8 << 20 is 8388608 bytes, the Content-Length the tests look for.
      co_await c.Write(std::string(8 << 20, 'b'));
    });
    // A body in two pieces; "/cut" fails after the first one.
    for (const char* path : {"/stream", "/cut"}) {
      // Both paths share this handler, which tells them apart by c.path(). Returning without
      // EndStream is how "/cut" leaves its stream unfinished.
      engine_.Handle("GET", path, [](Context& c) -> awaitable<void> {
        c.SetHeader("Content-Type", "text/plain");
        co_await c.BeginStream();
        co_await c.WriteChunk("ab");
        if (c.path() == "/cut") co_return;
        // In the chunked coding a chunk of size zero ends the body, so an empty piece must put
        // nothing on the wire, or "cde" would be lost to the client.
        co_await c.WriteChunk("");
        co_await c.WriteChunk("cde");
        co_await c.EndStream();
      });
    }
    // A chain without the recovery step lets the exception through.
    engine_.Handle("GET", "/throw", [](Context&) -> awaitable<void> {
      throw std::runtime_error("thrown by the handler");
      // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
      // the call itself instead of coming out of the awaited handler.
      co_return;
    });
    server_ = std::make_unique<Server>(io_, engine_, limits);
    // Port 0 lets the system pick a free port, which Connect then asks of port(). The routes are
    // all in place before the server starts.
    EXPECT_TRUE(server_->Listen("127.0.0.1:0").ok());
    server_->Start();
  }

  // A session may still be finishing its last request, which uses the
  // engine: every session ends before the engine is destroyed.
  ~ServerTest() override { (void)server_->Shutdown(std::chrono::steady_clock::now() + 5s); }

  // `receive_buffer` bounds what the client's socket takes before the
  // server's writes stall.
  tcp::socket Connect(int receive_buffer = 0) {
    tcp::socket socket(client_io_);
    if (receive_buffer > 0) {
      // The socket is opened by hand because the option needs an open socket and should be set
      // before the connection is made, when TCP settles its window.
      socket.open(tcp::v4());
      socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    }
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    return socket;
  }

  // Sends `request` and reads until the server closes or `responses` answers
  // have arrived whole (a 100 Continue does not count).
  static std::string Exchange(tcp::socket& socket, const std::string& request, int responses = 1) {
    asio::write(socket, asio::buffer(request));
    std::string got;
    size_t next = 0;  // where the first answer not yet complete starts
    int seen = 0;
    char buf[65536];
    boost::system::error_code ec;
    while (!ec && seen < responses) {
      got.append(buf, socket.read_some(asio::buffer(buf), ec));
      for (;;) {
        size_t head_end = got.find("\r\n\r\n", next);
        if (head_end == std::string::npos) break;
        // This view points into `got` and is good only until the next append, so it is made anew
        // in each round.
        std::string_view head(got.data() + next, head_end - next);
        size_t cl = head.find("Content-Length: ");
        // "Content-Length: " is 16 characters long, so the digits start at cl + 16; stoul stops at
        // the "\r" after them. For "Content-Length: 4" the answer ends 4 bytes after the blank
        // line.
        size_t length = cl == std::string_view::npos ? 0 : std::stoul(std::string(head.substr(cl + 16, 20)));
        // The body is not all here yet. `next` stays put, and the same head is parsed again after
        // more bytes have come.
        if (got.size() < head_end + 4 + length) break;
        if (!head.starts_with("HTTP/1.1 100")) ++seen;
        next = head_end + 4 + length;
      }
    }
    return got;
  }

  // Sends `request` and reads until `end` has arrived or the server closes.
  static std::string ExchangeUntil(tcp::socket& socket, const std::string& request,
                                   std::string_view end) {
    asio::write(socket, asio::buffer(request));
    std::string got;
    char buf[4096];
    boost::system::error_code ec;
    while (!ec && got.find(end) == std::string::npos) got.append(buf, socket.read_some(asio::buffer(buf), ec));
    return got;
  }

  // Everything the server sends until it closes the connection.
  static std::string ReadToEnd(tcp::socket& socket) {
    std::string got;
    char buf[65536];
    boost::system::error_code ec;
    while (!ec) got.append(buf, socket.read_some(asio::buffer(buf), ec));
    return got;
  }

  // Blocks until a byte, the end or an error arrives. A reset counts as closed too, since TCP may
  // send one when a socket is closed with input still unread. A byte of leftover data gives false,
  // so the answer must have been read in full before.
  static bool ClosedByPeer(tcp::socket& socket) {
    char c;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  // Members are destroyed in reverse order: server_ goes before engine_ and io_, both of which it
  // was given.
  IoPool io_;
  // Never run: the client's sockets use only blocking calls, which need no running context.
  asio::io_context client_io_;
  Engine engine_;
  std::unique_ptr<Server> server_;
  // Longer than the 50 ms a shutdown test waits after sending, so "/slow" is still being served
  // when Shutdown is called.
  std::chrono::milliseconds slow_{300};
};

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  tcp::socket socket = Connect();
  // Both requests go out in one write, so the second is already waiting while the first is served.
  std::string got = Exchange(socket, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\nGET /fast HTTP/1.1\r\nHost: x\r\n\r\n", 2);
  EXPECT_EQ(got.find("HTTP/1.1 200 OK\r\n"), 0u) << got;
  // The first status line starts at 0, so a search from 10 can find only a second one.
  EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n", 10), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Length: 4\r\n"), std::string::npos);
  EXPECT_NE(got.find("Date: "), std::string::npos);
  EXPECT_EQ(got.find("Connection: close"), std::string::npos);
}

TEST_F(ServerTest, HeadersWithLineEndsAreRefused) {
  tcp::socket socket = Connect();
  std::string got = Exchange(socket, "GET /split HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(got.find("X-Injected"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nX-Kept: 5\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\nABCD"), std::string::npos) << got;
}

TEST_F(ServerTest, Http10WithoutKeepAliveIsClosedAfterTheAnswer) {
  tcp::socket socket = Connect();
  std::string got = Exchange(socket, "GET /fast HTTP/1.0\r\n\r\n");
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  EXPECT_TRUE(ClosedByPeer(socket));
}

TEST_F(ServerTest, HeadGetsTheHeadOnly) {
  tcp::socket socket = Connect();
  // "Connection: close" is needed for the test to end: Exchange waits for the 4 bytes announced by
  // Content-Length, which an answer to HEAD leaves out, and stops only at the close.
  std::string got = Exchange(socket, "HEAD /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(got.find("Content-Length: 4\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.substr(got.size() - 4), "\r\n\r\n") << got;
}

// More than the socket takes at once: the rest follows when the client reads.
TEST_F(ServerTest, AnswersLargerThanTheSocketBufferArriveWhole) {
  tcp::socket socket = Connect();
  std::string got = Exchange(socket, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(got.find("Content-Length: 8388608\r\n"), std::string::npos) << got.substr(0, 200);
  // Taking off the head and its 4-byte blank line leaves the size of the body alone.
  EXPECT_EQ(got.size() - (got.find("\r\n\r\n") + 4), size_t{8 << 20});
  // The same socket serves another request, so no byte of the large body was left over or missing.
  EXPECT_EQ(Exchange(socket, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n").find("HTTP/1.1 200 OK"), 0u);
}

TEST_F(ServerTest, StreamedAnswersAreChunkedAndKeepTheConnection) {
  tcp::socket socket = Connect();
  std::string got = ExchangeUntil(socket, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n", "0\r\n\r\n");
  EXPECT_EQ(got.find("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: "), 0u) << got;
  EXPECT_NE(got.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("Content-Length"), std::string::npos) << got;
  // Each chunk is its size in hex, then its data: 2 for "ab", 3 for "cde", and 0 for the end.
  // Nothing stands between the first two, where the handler wrote the empty piece.
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n");
  EXPECT_EQ(Exchange(socket, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n").find("HTTP/1.1 200 OK"), 0u);
}

TEST_F(ServerTest, StreamCutShortClosesTheConnectionWithoutTheEnd) {
  tcp::socket socket = Connect();
  // The end marker must not come, so this read is ended by the server's close. A client can thus
  // tell a cut stream from a whole one.
  std::string got = ExchangeUntil(socket, "GET /cut HTTP/1.1\r\nHost: x\r\n\r\n", "0\r\n\r\n");
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "2\r\nab\r\n") << got;
  EXPECT_TRUE(ClosedByPeer(socket));
}

TEST_F(ServerTest, StreamToHttp10IsPlainAndEndsWithTheConnection) {
  tcp::socket socket = Connect();
  // "\x01" does not occur in the answer, so the read goes on to the close. HTTP/1.0 has no chunked
  // coding, and without a length only the close can mark the end, even though the client asked for
  // keep-alive.
  std::string got = ExchangeUntil(socket, "GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "\x01");
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("Transfer-Encoding"), std::string::npos) << got;
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "abcde");
}

TEST_F(ServerTest, ExpectContinueIsAnswered) {
  tcp::socket socket = Connect();
  asio::write(socket, asio::buffer(std::string(
                          "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n")));
  char buf[64];
  // The body has not been sent yet, so whatever arrives here was prompted by the head alone.
  size_t n = socket.read_some(asio::buffer(buf));
  EXPECT_EQ(std::string(buf, n), "HTTP/1.1 100 Continue\r\n\r\n");
  // These 5 bytes complete the request begun above; Exchange then reads the final answer.
  std::string got = Exchange(socket, "hello");
  EXPECT_EQ(got.substr(got.size() - 5), "hello") << got;
}

TEST_F(ServerTest, BadInputIsAnsweredAndTheConnectionClosed) {
  struct Case {
    std::string request;
    std::string status_line;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /fast HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /fast%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc", "HTTP/1.1 400 Bad Request\r\n"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /fast HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", "HTTP/1.1 413 Payload Too Large\r\n"},
      // One field past what the message's field store can hold.
      {"GET /fast HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65534, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"GET /fast HTTP/1.1\r\nHost: x\r\n" + std::string(65534, 'n') + ": v\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Trailer: " +
           std::string(65534, 't') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const Case& tc : cases) {
    // Each case needs a connection of its own, since the server closes it after the refusal.
    tcp::socket socket = Connect();
    std::string got = Exchange(socket, tc.request);
    EXPECT_EQ(got.find(tc.status_line), 0u) << got.substr(0, 80);
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(ClosedByPeer(socket));
  }
  // After all the refusals a new connection is served, and stays usable for a second request.
  tcp::socket socket = Connect();
  EXPECT_EQ(Exchange(socket, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n").find("HTTP/1.1 200 OK"), 0u);
  // The longest field the store holds is still served.
  EXPECT_EQ(Exchange(socket, "GET /fast HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65533, 'a') + "\r\n\r\n")
                .find("HTTP/1.1 200 OK"),
            0u);
}

TEST_F(ServerTest, AnExceptionEndsOnlyItsConnection) {
  tcp::socket thrown = Connect();
  asio::write(thrown, asio::buffer(std::string("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n")));
  // The exception leaves no answer at all, not even a status line: the client sees only the close.
  EXPECT_EQ(ReadToEnd(thrown), "");
  tcp::socket socket = Connect();
  EXPECT_EQ(Exchange(socket, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n").find("HTTP/1.1 200 OK"), 0u);
}

TEST(IoPoolTest, AHandlerThatThrowsDoesNotStopItsContext) {
  IoPool io(1);
  // Both handlers go to the same context, so the second can run only if the context outlives the
  // first one's exception. The bounded wait below turns a stopped context into a failure instead
  // of a hang.
  asio::post(io.context(0), [] { throw std::runtime_error("thrown by a handler"); });
  std::promise<void> ran;
  asio::post(io.context(0), [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndLetsRequestsFinish) {
  tcp::socket idle = Connect();
  // A full exchange first makes this a kept-alive connection between requests, which differs from
  // one that has sent half a head.
  EXPECT_EQ(Exchange(idle, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n").find("HTTP/1.1 200"), 0u);
  tcp::socket busy = Connect();
  asio::write(busy, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")));
  // A request whose head is still arriving is not waited for.
  tcp::socket half_head = Connect();
  asio::write(half_head, asio::buffer(std::string("GET /fast HTTP/1.1\r\nHo")));
  // Gives the server time to start "/slow" and to read the half head. It must stay well under
  // slow_, or no request would be running at the shutdown.
  std::this_thread::sleep_for(50ms);

  Status status = server_->Shutdown(std::chrono::steady_clock::now() + 5s);
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_TRUE(ClosedByPeer(idle));
  EXPECT_EQ(ReadToEnd(half_head), "");
  std::string got;
  char buf[1024];
  boost::system::error_code ec;
  while (!ec) got.append(buf, busy.read_some(asio::buffer(buf), ec));
  EXPECT_EQ(got.find("HTTP/1.1 200 OK"), 0u) << got;
  EXPECT_EQ(got.substr(got.size() - 4), "slow");

  tcp::socket refused(client_io_);
  // `ec` still holds the error that ended the loop above, but connect overwrites it, so the check
  // sees only this attempt.
  refused.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()), ec);
  EXPECT_TRUE(ec) << "the server still accepts connections";
}

TEST_F(ServerTest, ShutdownReportsRequestsThatOutliveTheDeadline) {
  // Must come before the request is sent. At 2 s the handler outlasts both the 50 ms sleep and the
  // 200 ms deadline; the destructor then calls Shutdown again with 5 s.
  slow_ = 2s;
  tcp::socket busy = Connect();
  asio::write(busy, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::this_thread::sleep_for(50ms);
  Status status = server_->Shutdown(std::chrono::steady_clock::now() + 200ms);
  EXPECT_EQ(status.message(), "context deadline exceeded");
}

class TimeLimitTest : public ServerTest {
 protected:
  // The pauses in these tests are chosen around 1 s: 300 ms stays below each limit, while 1500 ms
  // and 2500 ms go past it.
  TimeLimitTest() : ServerTest(Limits{.header = 1s, .body = 1s, .write = 1s}) {}
};

// Sends `pieces` one after another, `pause` apart.
void Trickle(tcp::socket& socket, const std::vector<std::string>& pieces, std::chrono::milliseconds pause) {
  for (const std::string& piece : pieces) {
    boost::system::error_code ec;
    // The error is dropped on purpose: the server may close between two pieces, and the throwing
    // form of write would then end the test early.
    asio::write(socket, asio::buffer(piece), ec);
    std::this_thread::sleep_for(pause);
  }
}

TEST_F(TimeLimitTest, SlowRequestsAreClosedWithoutAnAnswer) {
  const std::vector<std::string> cases[] = {
      {"GET /fast HTTP/1.1\r\nHo"},
      // The head's limit counts from its first byte, however steadily it comes.
      {"GET /fast HTTP/1.1\r\n", "Host: x\r\n", "X-A: 1\r\n", "X-B: 1\r\n", "X-C: 1\r\n", "X-D: 1\r\n"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nab"},
  };
  // In the second case the pieces leave at 0, 300, 600, 900, 1200 and 1500 ms: no gap reaches 1 s,
  // yet the head is unfinished when its limit runs out. The third case has a whole head but stops
  // after 2 of 9 body bytes.
  for (const auto& pieces : cases) {
    tcp::socket socket = Connect();
    Trickle(socket, pieces, 300ms);
    EXPECT_EQ(ReadToEnd(socket), "") << pieces[0];
  }
}

TEST_F(TimeLimitTest, SteadyBodiesAndIdleConnectionsAreNotLimited) {
  tcp::socket socket = Connect();
  // Six pauses of 300 ms: longer in all than the body limit, each shorter.
  Trickle(socket, {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n", "a", "b", "c", "d", "e"}, 300ms);
  // The sixth and last byte, sent after about 1.8 s. It is accepted only if the body's limit
  // starts afresh as bytes arrive.
  std::string got = Exchange(socket, "f");
  EXPECT_EQ(got.find("HTTP/1.1 200 OK"), 0u) << got;
  EXPECT_EQ(got.substr(got.size() - 6), "abcdef");
  // Longer than any of the three limits, which must not apply between requests.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Exchange(socket, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n").find("HTTP/1.1 200 OK"), 0u);
}

TEST_F(TimeLimitTest, AStalledReaderIsCutOff) {
  // The small receive buffer keeps the client's side from taking in much of the 8 MiB, so the
  // server's writes stall while the test sleeps.
  tcp::socket socket = Connect(4096);
  asio::write(socket, asio::buffer(std::string("GET /big HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::this_thread::sleep_for(2500ms);
  std::string got = ReadToEnd(socket);
  EXPECT_EQ(got.find("HTTP/1.1 200 OK"), 0u) << got.substr(0, 80);
  // What was already on its way can still be read, so the answer starts well but must fall short
  // of the 8 MiB body.
  EXPECT_LT(got.size(), size_t{8 << 20});
  tcp::socket other = Connect();
  EXPECT_EQ(Exchange(other, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n").find("HTTP/1.1 200 OK"), 0u);
}

class BudgetTest : public ServerTest {
 protected:
  // 1536 << 10 is 1.5 MiB: room for one body of 1 MiB but not for two at once.
  BudgetTest() : ServerTest(Limits{.request_memory = 1536 << 10}) {}

  // `length` is what the head announces and `sent` what follows it. With `sent` smaller, the
  // request stays open and keeps its charge until the rest is written.
  static std::string Post(size_t length, size_t sent) {
    return "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
           std::string(sent, 'x');
  }
};

// A body is charged to the budget as soon as its head has come, and given back
// when its request is done, while the connection stays open. Past the budget
// a request is answered 503 and closed; a small request still gets through.
TEST_F(BudgetTest, BodiesShareTheBudget) {
  constexpr size_t kMiB = 1 << 20;
  tcp::socket first = Connect();
  EXPECT_EQ(Exchange(first, Post(kMiB, kMiB)).find("HTTP/1.1 200 OK"), 0u);
  tcp::socket second = Connect();
  EXPECT_EQ(Exchange(second, Post(kMiB, kMiB)).find("HTTP/1.1 200 OK"), 0u);

  // A request gives its memory back once its answer has gone, a moment
  // after the client has it.
  while (server_->request_memory() != 0) std::this_thread::sleep_for(1ms);

  // The first holds half of a body of 1 MiB; the second's 1 MiB is too much.
  asio::write(first, asio::buffer(Post(kMiB, kMiB / 2)));
  // The second must come after the first's head has been charged.
  while (server_->request_memory() < kMiB / 2) std::this_thread::sleep_for(1ms);
  boost::system::error_code ec;
  // The refusal can come before the whole body has been sent, and the close then makes this write
  // fail. Ignoring the error lets the test go on to read the 503.
  asio::write(second, asio::buffer(Post(kMiB, kMiB)), ec);
  std::string refused = ReadToEnd(second);
  EXPECT_EQ(refused.find("HTTP/1.1 503 Service Unavailable\r\n"), 0u) << refused.substr(0, 200);
  EXPECT_NE(refused.find("Connection: close\r\n"), std::string::npos) << refused;
  tcp::socket small = Connect();
  EXPECT_EQ(Exchange(small, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n").find("HTTP/1.1 200 OK"), 0u);
  // The missing half completes the first request's 1 MiB: refusing the second did not disturb a
  // request already admitted.
  std::string rest = Exchange(first, std::string(kMiB / 2, 'x'));
  EXPECT_EQ(rest.find("HTTP/1.1 200 OK"), 0u) << rest.substr(0, 200);
}

class FieldLimitTest : public ServerTest {
 protected:
  FieldLimitTest() : ServerTest(Limits{.header_fields = 3}) {}
};

// Trailer fields count as well as header fields.
TEST_F(FieldLimitTest, FieldsPastTheLimitGet431) {
  // Already holds two fields, Host and Transfer-Encoding, and a one-byte chunk. One trailer field
  // makes 3, which passes; a second makes 4, which does not.
  constexpr std::string_view kChunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n";
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"GET /fast HTTP/1.1\r\nHost: x\r\nA: 1\r\nB: 2\r\n\r\n", 200},
      {"GET /fast HTTP/1.1\r\nHost: x\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", 431},
      {std::string(kChunked) + "0\r\nT: 1\r\n\r\n", 200},
      {std::string(kChunked) + "0\r\nT: 1\r\nU: 2\r\n\r\n", 431},
  };
  for (const auto& tc : cases) {
    tcp::socket socket = Connect();
    std::string got = Exchange(socket, tc.request);
    // "HTTP/1.1 " is 9 characters and the status 3, so the first 12 hold both.
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + std::to_string(tc.status)) << tc.request << "\n" << got;
  }
}

TEST(ListenTest, UnusableAddressesFail) {
  IoPool io(1);
  Engine engine;
  Server first(io, engine);
  // Listening is enough to take the port; this server is never started.
  ASSERT_TRUE(first.Listen("127.0.0.1:0").ok());
  std::string taken = "127.0.0.1:" + std::to_string(first.port());
  struct Case {
    std::string address, message_part;
  } cases[] = {
      {taken, "Address already in use"},
      {"0.0.0.0", "missing port"},
      {":-1", "invalid port"},
      {":65536", "invalid port"},
      {"::1:80", "too many colons"},
  };
  for (const Case& tc : cases) {
    // A new server for each address keeps one failed Listen from affecting the next case.
    Server server(io, engine);
    Status s = server.Listen(tc.address);
    ASSERT_FALSE(s.ok()) << tc.address;
    EXPECT_NE(s.message().find(tc.message_part), std::string::npos) << s.message();
  }
}

}  // namespace
}  // namespace tarvix::http
