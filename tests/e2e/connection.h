// Support for the end-to-end tests that push the server hard: a server
// started and ready to serve, a login, client threads that keep requests
// going over connections of testutil/http_client.h, and a look into the
// database.
#ifndef TARVIX_TESTS_E2E_CONNECTION_H_
#define TARVIX_TESTS_E2E_CONNECTION_H_

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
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

// Skips the test unless the suite runs with a test database.
#define REQUIRE_TEST_DATABASE()                                                   \
  if (!TestDatabaseFromEnv()) GTEST_SKIP() << "TARVIX_TEST_DB_HOST is not set " \
                                              "(run the suite with scripts/test.sh)"

// Ends the test unless the server exits with `status` in time.
#define EXPECT_EXIT_STATUS(server, status)                      \
  do {                                                          \
    std::optional<int> exit_status = (server)->WaitForExit();   \
    ASSERT_TRUE(exit_status.has_value()) << (server)->Output(); \
    EXPECT_EQ(*exit_status, status) << (server)->Output();      \
  } while (0)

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

// `options` with MQTT on the broker at 127.0.0.1:`port` and `topic`, under
// the client id "<name>-<pid of this test>".
inline ServerOptions WithBroker(ServerOptions options, int port, const std::string& topic,
                                const std::string& name) {
  options.config_toml.clear();
  options.env["MQTT_BROKER"] = "tcp://127.0.0.1:" + std::to_string(port);
  options.env["MQTT_TOPIC"] = topic;
  options.env["MQTT_CLIENT_ID"] = name + "-" + std::to_string(::getpid());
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
