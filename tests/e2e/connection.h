// Support for the end-to-end tests that push the server hard: a blocking
// client connection of their own (kept alive across requests, able to send
// malformed bytes and to read whatever comes back even after the peer has
// stopped reading), a server started and ready to serve, a login, client
// threads that keep requests going, and a look into the database.
#ifndef TARVIX_TESTS_E2E_CONNECTION_H_
#define TARVIX_TESTS_E2E_CONNECTION_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "json/json.h"
#include "testutil/http_client.h"
#include "testutil/server_process.h"
#include "util/status.h"

namespace tarvix::testutil {

// One TCP connection to 127.0.0.1; every read and write gives up after
// `limit` (15 s unless told).
class Connection {
 public:
  static Result<Connection> Open(int port, std::chrono::seconds limit = std::chrono::seconds(15)) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Status::Error(std::string("socket: ") + std::strerror(errno));
    Connection c(fd);
    timeval wait{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return Status::Error(std::string("connect: ") + std::strerror(errno));
    }
    return c;
  }

  Connection(Connection&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), timed_out_(other.timed_out_) {}
  Connection& operator=(Connection&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(buffer_, other.buffer_);
    std::swap(timed_out_, other.timed_out_);
    return *this;
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Writes all of `bytes`.
  Status Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Status::Error(std::string("send: ") + std::strerror(errno));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Status::OK();
  }

  // Reads one response; the server always sends a Content-Length.
  Result<Response> Read() {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (Status s = Fill(); !s.ok()) return s;
    }
    Response response;
    std::string_view head(buffer_.data(), end);
    size_t line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) {
      return Status::Error("malformed status line: " + std::string(status_line));
    }
    std::from_chars(status_line.data() + 9, status_line.data() + 12, response.status);
    while (line_end != std::string_view::npos) {
      head.remove_prefix(line_end + 2);
      line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    size_t length = 0;
    std::string length_text = response.Header("Content-Length");
    std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
    while (buffer_.size() < end + 4 + length) {
      if (Status s = Fill(); !s.ok()) return s;
    }
    response.body = buffer_.substr(end + 4, length);
    buffer_.erase(0, end + 4 + length);
    return response;
  }

  // Sends one request (with Host and, for a body, Content-Length) and reads
  // its response.
  Result<Response> Request(std::string_view method, std::string_view target,
                           const Headers& headers = {}, std::string_view body = {}) {
    std::string request;
    request.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    for (const auto& [name, value] : headers) request.append(name).append(": ").append(value).append("\r\n");
    if (!body.empty() || method == "POST" || method == "PUT") {
      request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    }
    request.append("\r\n").append(body);
    if (Status s = Send(request); !s.ok()) return s;
    return Read();
  }

  // Everything the peer sends until it closes the connection, or until the
  // limit passes without a byte; *closed (when given) tells which.
  std::string ReadToEnd(bool* closed = nullptr) {
    while (Fill().ok()) {
    }
    if (closed != nullptr) *closed = !timed_out_;
    return std::exchange(buffer_, std::string());
  }

  // Whether the peer has closed the connection: nothing more arrives.
  bool Closed() {
    if (!buffer_.empty()) return false;
    return !Fill().ok();
  }

 private:
  explicit Connection(int fd) : fd_(fd) {}

  Status Fill() {
    char chunk[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        timed_out_ = false;
        return Status::Error("end of stream");
      }
      if (n < 0) {
        timed_out_ = errno == EAGAIN || errno == EWOULDBLOCK;
        return Status::Error(std::string("recv: ") + std::strerror(errno));
      }
      buffer_.append(chunk, static_cast<size_t>(n));
      return Status::OK();
    }
  }

  int fd_ = -1;
  std::string buffer_;  // received, not yet consumed
  bool timed_out_ = false;  // the last read gave up waiting
};

// The status code at the start of `raw` response bytes, 0 when there is none.
inline int StatusOf(std::string_view raw) {
  int status = 0;
  if (raw.starts_with("HTTP/1.") && raw.size() >= 12) std::from_chars(raw.data() + 9, raw.data() + 12, status);
  return status;
}

// Skips the test unless the suite runs with a test database.
#define REQUIRE_TEST_DATABASE()                                                   \
  if (!TestDatabaseFromEnv()) GTEST_SKIP() << "TARVIX_TEST_DB_HOST is not set " \
                                              "(run the suite with scripts/test.sh)"

// Starts the server without waiting for it to serve; null, with a failure
// of the test, when it cannot be started.
inline std::unique_ptr<ServerProcess> StartServer(ServerOptions options) {
  Result<std::unique_ptr<ServerProcess>> server = ServerProcess::Start(std::move(options));
  EXPECT_TRUE(server.ok()) << server.status().message();
  return server.ok() ? std::move(server).value() : nullptr;
}

// The options of a server on `db` with MQTT off, the token key `key` and the
// one account admin / pw.
inline ServerOptions AccountOptions(const TestDatabase& db, std::string key) {
  ServerOptions options;
  options.env = DatabaseEnv(db);
  options.env["JWT_SECRET"] = std::move(key);
  options.env["ADMIN_USERNAME"] = "admin";
  options.env["ADMIN_PASSWORD"] = "pw";
  options.config_toml = std::string(kNoMQTT);
  return options;
}

// Starts the server and waits until it answers GET /health.
inline Result<std::unique_ptr<ServerProcess>> StartServing(ServerOptions options) {
  Result<std::unique_ptr<ServerProcess>> server = ServerProcess::Start(std::move(options));
  if (!server.ok()) return server;
  Result<Response> health = Status::Error("not tried");
  for (int i = 0; i < 400 && !(health.ok() && health->status == 200); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    health = Fetch((*server)->port(), "GET", "/health");
  }
  if (!health.ok()) return Status::Error(health.status().message() + "\n" + (*server)->Output());
  if (health->status != 200) return Status::Error("GET /health: " + std::to_string(health->status));
  return server;
}

// Declares `server`, started and serving, or fails the test.
#define START_SERVER(server, options)                                    \
  Result<std::unique_ptr<ServerProcess>> started_ = StartServing(options); \
  ASSERT_TRUE(started_.ok()) << started_.status().message();             \
  std::unique_ptr<ServerProcess> server = std::move(started_).value()

// A token from POST /login.
inline Result<std::string> Login(int port, std::string_view user, std::string_view password) {
  std::string body;
  json::Writer w(&body);
  w.BeginObject();
  w.Key("username");
  w.String(user);
  w.Key("password");
  w.String(password);
  w.EndObject();
  Result<Response> login = Fetch(port, "POST", "/login", {}, body);
  if (!login.ok()) return login.status();
  if (login->status != 200) return Status::Error("login: " + std::to_string(login->status) + " " + login->body);
  Result<json::Value> answer = json::Parse(login->body);
  const json::Value* token = answer.ok() ? answer->find("token") : nullptr;
  if (token == nullptr || !token->is_string()) return Status::Error("login: no token in " + login->body);
  return token->as_string();
}

// One request of a load client and what came of it.
struct Outcome {
  std::chrono::steady_clock::time_point sent;
  int status = 0;     // 0: no answer
  std::string body;   // or the connection failure
};

// Client threads that send requests over kept-alive connections until
// stopped, reconnecting when a connection fails. A request with no answer
// within `limit` counts as failed.
class Load {
 public:
  using Clock = std::chrono::steady_clock;
  using MakeRequest = std::function<std::string(int client, int n)>;

  Load(int port, int clients, MakeRequest make, std::chrono::seconds limit = std::chrono::seconds(15))
      : port_(port), limit_(limit), make_(std::move(make)), outcomes_(clients) {
    for (int i = 0; i < clients; ++i) threads_.emplace_back([this, i] { Run(i); });
  }
  ~Load() { Stop(); }

  // Stops the clients and gives every outcome.
  std::vector<Outcome> Stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    std::vector<Outcome> all;
    for (auto& outcomes : outcomes_) all.insert(all.end(), outcomes.begin(), outcomes.end());
    return all;
  }

  // From now on a client whose connection is refused stops, with no outcome
  // recorded for it; before, the refusal is an outcome and it tries again.
  void StopOnRefusal() { stop_on_refusal_ = true; }

 private:
  void Run(int client) {
    std::optional<Connection> c;
    for (int n = 0; !stop_; ++n) {
      if (!c) {
        Result<Connection> opened = Connection::Open(port_, limit_);
        if (!opened.ok()) {
          if (stop_on_refusal_) return;
          outcomes_[client].push_back({Clock::now(), 0, opened.status().message()});
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        c = std::move(*opened);
      }
      Outcome outcome{Clock::now(), 0, {}};
      Result<Response> answer = Status::Error("not sent");
      if (Status s = c->Send(make_(client, n)); s.ok()) {
        answer = c->Read();
      } else {
        answer = s;
      }
      if (answer.ok()) {
        outcome.status = answer->status;
        outcome.body = answer->body;
      } else {
        outcome.body = answer.status().message();
        c.reset();
      }
      outcomes_[client].push_back(std::move(outcome));
    }
  }

  int port_;
  std::chrono::seconds limit_;
  MakeRequest make_;
  std::vector<std::vector<Outcome>> outcomes_;  // per client, so no lock is needed
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stop_on_refusal_{false};
};

inline std::string PostDevice(const std::string& token, const std::string& name) {
  std::string body = R"({"name":")" + name + R"(","description":"d","location":"l","status_id":1})";
  return "POST /devices HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string GetDevice(const std::string& token, const std::string& id) {
  return "GET /devices/" + id + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
}

// The output of `sql` run on `db` by the mariadb client: one line per row,
// tab-separated columns, no header.
inline std::string Query(const TestDatabase& db, const std::string& sql) {
  auto quote = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  std::string command = "mariadb --no-defaults --protocol=tcp --batch --skip-column-names -h" +
                        quote(db.host) + " -P" + std::to_string(db.port) + " -u" + quote(db.user) +
                        (db.password.empty() ? "" : " -p" + quote(db.password)) + " " + quote(db.name) +
                        " -e " + quote(sql);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char chunk[4096];
  while (size_t n = ::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
  ::pclose(pipe);
  return out;
}

inline std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace tarvix::testutil

#endif  // TARVIX_TESTS_E2E_CONNECTION_H_
