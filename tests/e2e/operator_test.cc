// What an operator meets around the API: the command line, the start-up
// lines that name a bad setting, the service manager's readiness messages,
// SIGHUP, and the request log's cause of a device request's 500.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/connection.h"
#include "testutil/http_client.h"
#include "testutil/reference_token.h"
#include "testutil/server_process.h"
#include "testutil/test_env.h"

namespace tarvix::testutil {
namespace {

using namespace std::chrono_literals;

// Options for a server that can reach the test database and runs without MQTT.
ServerOptions WithDatabase() {
  ServerOptions options;
  if (std::optional<TestDatabase> db = TestDatabaseFromEnv()) options.env = DatabaseEnv(*db);
  options.config_toml = std::string(kNoMQTT);
  return options;
}

// A database address where nothing listens: a server that gets that far
// ends with its ping line.
Env UnreachableDatabase() { return {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", std::to_string(FreePort())}}; }

// The text of a log line after its "YYYY/MM/DD HH:MM:SS " stamp.
std::string Text(const std::string& line) { return line.size() > 20 ? line.substr(20) : ""; }

std::vector<std::string> LinesStartingWith(const ServerProcess& server, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : server.Lines()) {
    if (Text(line).rfind(prefix, 0) == 0) found.push_back(Text(line));
  }
  return found;
}

struct ArgsCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> out;  // parts of standard output
  std::vector<std::string> err;  // lines of standard error
};

void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

class CommandLineTest : public ::testing::TestWithParam<ArgsCase> {};

// Arguments are answered before anything else: no setting is read, no
// database is tried.
TEST_P(CommandLineTest, AnswersWithoutStarting) {
  const ArgsCase& c = GetParam();
  ServerOptions options;
  options.env = UnreachableDatabase();
  options.args = c.args;
  options.keep_stdout = true;
  options.config_toml = "not toml at all";
  auto server = StartServer(options);
  ASSERT_NE(server, nullptr);
  EXPECT_EXIT_STATUS(server, c.status);
  std::string out = server->StandardOutput();
  for (const std::string& part : c.out) EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
  if (c.out.empty()) {
    EXPECT_EQ(out, "");
  }
  EXPECT_EQ(server->Lines(), c.err);
}

const std::string kUsage = "usage: tarvix-iot-core [--help | --version]";

INSTANTIATE_TEST_SUITE_P(
    Operator, CommandLineTest,
    ::testing::Values(
        ArgsCase{"Version", {"--version"}, 0, {"tarvix-iot-core 0.1.0 (commit "}, {}},
        ArgsCase{"Help",
                 {"--help"},
                 0,
                 {kUsage + "\n", "config.toml", ".env", "environment", "README.md", "--version"},
                 {}},
        ArgsCase{"UnknownArgument",
                 {"--port=9000"},
                 2,
                 {},
                 {"tarvix-iot-core: unexpected argument \"--port=9000\"", kUsage}},
        ArgsCase{"SecondArgument",
                 {"--version", "x\x1b[2J"},
                 2,
                 {},
                 {"tarvix-iot-core: unexpected argument \"x\\x1b[2J\"", kUsage}}),
    [](const auto& info) { return std::string(info.param.name); });

// A start-up line that names what is wrong with a setting, and where.
struct StartLineCase {
  const char* name;
  std::string config_toml;
  std::optional<std::string> dot_env;
  Env env;
  std::string line;  // the start of the line's text; {db_port} is replaced
};

void PrintTo(const StartLineCase& c, std::ostream* os) { *os << c.name; }

class StartLineTest : public ::testing::TestWithParam<StartLineCase> {};

TEST_P(StartLineTest, NamesTheCause) {
  const StartLineCase& c = GetParam();
  ServerOptions options;
  options.env = UnreachableDatabase();
  const std::string db_port = options.env["DB_PORT"];
  for (const auto& [name, value] : c.env) options.env[name] = value;
  options.config_toml = c.config_toml;
  options.dot_env = c.dot_env;
  auto server = StartServer(options);
  ASSERT_NE(server, nullptr);
  EXPECT_EXIT_STATUS(server, 1);
  std::string want = c.line;
  if (size_t at = want.find("{db_port}"); at != std::string::npos) want.replace(at, 9, db_port);
  EXPECT_EQ(LinesStartingWith(*server, want).size(), 1u) << want << "\n" << server->Output();
}

INSTANTIATE_TEST_SUITE_P(
    Operator, StartLineTest,
    ::testing::Values(
        StartLineCase{"MalformedDotEnv", std::string(kNoMQTT), "JWT_SECRET=k\nADMIN-USER=a\n", {},
                      "warning: .env not applied: .env line 2: unexpected character in name"},
        StartLineCase{"UnclosedQuoteInDotEnv", std::string(kNoMQTT), "\n\nADMIN_PASSWORD='pw\n", {},
                      "warning: .env not applied: .env line 3: unterminated quoted value"},
        StartLineCase{"TOMLSyntaxError", "[server]\nport = 9000\n[mqtt\n", {}, {},
                      "failed to load config: toml: line 3, column 6: "},
        StartLineCase{"TOMLKeyTwice", "[server]\nport = 1\nport = 2\n", {}, {},
                      "failed to load config: toml: line 3, column 8: "},
        StartLineCase{"UnknownTOMLKey", std::string(kNoMQTT) + "[server]\nprot = 9000\n", {}, {},
                      "warning: config.toml: unknown key server.prot ignored"},
        StartLineCase{"IgnoredEnvironmentValue", std::string(kNoMQTT), {}, {{"DB_MAX_OPEN_CONNS", "64k"}},
                      "warning: DB_MAX_OPEN_CONNS=\"64k\" ignored: not a decimal integer"},
        StartLineCase{"PingNamesHostAndPort", std::string(kNoMQTT), {}, {},
                      "failed to ping database: 127.0.0.1:{db_port}: "}),
    [](const auto& info) { return std::string(info.param.name); });

// A datagram socket of the test's own, as a service manager holds one.
class NotifySocket {
 public:
  // `abstract`: a name outside the file system ("@..." in NOTIFY_SOCKET).
  explicit NotifySocket(bool abstract) {
    std::string dir = (std::filesystem::temp_directory_path() / "tarvix-notify-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) return;
    dir_ = dir;
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    name_ = abstract ? "@" + dir.substr(dir.rfind('/') + 1) : dir + "/notify";
    std::memcpy(address.sun_path, name_.data(), name_.size());
    if (abstract) address.sun_path[0] = '\0';
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) name_.clear();
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // What NOTIFY_SOCKET holds; empty when the socket could not be made.
  const std::string& name() const { return name_; }

  // The next message, or nothing within a few seconds.
  std::optional<std::string> Receive() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 15000) != 1) return std::nullopt;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  std::string dir_;
  std::string name_;
};

class NotifyTest : public ::testing::TestWithParam<bool> {};

// READY=1 comes once the server answers, STOPPING=1 when the shutdown
// begins, and nothing else.
TEST_P(NotifyTest, ReadyOnceListeningAndStoppingAtShutdown) {
  REQUIRE_TEST_DATABASE();
  NotifySocket manager(GetParam());
  ASSERT_FALSE(manager.name().empty()) << std::strerror(errno);
  ServerOptions options = WithDatabase();
  options.env["NOTIFY_SOCKET"] = manager.name();
  auto server = StartServer(options);
  ASSERT_NE(server, nullptr);

  EXPECT_EQ(manager.Receive(), "READY=1") << server->Output();
  Result<Response> health = Fetch(server->port(), "GET", "/health");
  ASSERT_TRUE(health.ok()) << health.status().message() << "\n" << server->Output();
  EXPECT_EQ(health->status, 200);

  server->Signal(SIGTERM);
  EXPECT_EQ(manager.Receive(), "STOPPING=1") << server->Output();
  EXPECT_EXIT_STATUS(server, 0);
  EXPECT_TRUE(server->WaitForLine("server exiting", 0ms)) << server->Output();
  EXPECT_TRUE(LinesStartingWith(*server, "warning: cannot notify").empty()) << server->Output();
}

INSTANTIATE_TEST_SUITE_P(Operator, NotifyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AbstractName" : "Path"; });

// A manager that is not there costs one warning, not the service.
TEST(Operator, UnreachableNotifySocketWarnsOnce) {
  REQUIRE_TEST_DATABASE();
  ServerOptions options = WithDatabase();
  options.env["NOTIFY_SOCKET"] = "/nonexistent/notify";
  auto server = StartServer(options);
  ASSERT_NE(server, nullptr);
  Result<Response> health = FetchOnceListening(server->port(), "GET", "/health");
  ASSERT_TRUE(health.ok()) << health.status().message() << "\n" << server->Output();
  server->Signal(SIGTERM);
  EXPECT_EXIT_STATUS(server, 0);
  EXPECT_EQ(LinesStartingWith(*server, "warning: cannot notify the service manager: notify "
                                       "/nonexistent/notify: No such file or directory"),
            std::vector<std::string>(1, "warning: cannot notify the service manager: notify "
                                        "/nonexistent/notify: No such file or directory"))
      << server->Output();
}

// SIGHUP, a reload request, gets one line each and changes nothing: the
// server goes on serving and stops in order.
TEST(Operator, HangupSaysSettingsAreReadAtStart) {
  REQUIRE_TEST_DATABASE();
  auto server = StartServer(WithDatabase());
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(FetchOnceListening(server->port(), "GET", "/health").ok()) << server->Output();
  const std::string line = "SIGHUP ignored: settings are read only at start; restart the server to apply a change";
  std::optional<size_t> at;
  for (int i = 0; i < 2; ++i) {
    server->Signal(SIGHUP);
    at = server->WaitForLine(line, 15s, at ? *at + 1 : 0);
    ASSERT_TRUE(at) << server->Output();
  }
  Result<Response> health = Fetch(server->port(), "GET", "/health");
  ASSERT_TRUE(health.ok()) << health.status().message();
  EXPECT_EQ(health->status, 200);
  server->Signal(SIGTERM);
  EXPECT_EXIT_STATUS(server, 0);
  EXPECT_EQ(LinesStartingWith(*server, line).size(), 2u) << server->Output();
}

// A device request that the database fails answers the route's fixed text,
// and its log line says why: here a database without the devices table.
TEST(Operator, DeviceFailureLogsTheDatabaseError) {
  REQUIRE_TEST_DATABASE();
  ServerOptions options = WithDatabase();
  options.env["DB_NAME"] = "mysql";
  options.env["JWT_SECRET"] = "operator-key";
  auto server = StartServer(options);
  ASSERT_NE(server, nullptr);
  const std::string token = MakeToken(R"({"alg":"HS256","typ":"JWT"})",
                                      R"({"sub":"admin","exp":4102444800})", EVP_sha256(), "operator-key");
  const Headers auth = {{"Authorization", "Bearer " + token}};
  const std::string id = "0b6f3c1e-5d2a-4c8e-9f47-2a1d3e5b7c90";
  struct Case {
    const char* method;
    std::string path;
    const char* body;
    const char* answer;
  };
  const Case cases[] = {
      {"POST", "/devices", R"({"name":"n","description":"d","location":"l","status_id":1})",
       R"({"error":"failed to create device"})"},
      {"GET", "/devices", "", R"({"error":"failed to fetch devices"})"},
      {"GET", "/devices/" + id, "", R"({"error":"failed to fetch device"})"},
      {"PUT", "/devices/" + id, R"({"name":"m"})", R"({"error":"failed to update device"})"},
      {"DELETE", "/devices/" + id, "", R"({"error":"failed to delete device"})"},
  };
  ASSERT_TRUE(FetchOnceListening(server->port(), "GET", "/health").ok()) << server->Output();
  for (const Case& c : cases) {
    Result<Response> answer = Fetch(server->port(), c.method, c.path, auth, c.body);
    ASSERT_TRUE(answer.ok()) << answer.status().message();
    EXPECT_EQ(answer->status, 500) << c.method << " " << c.path;
    EXPECT_EQ(answer->body, c.answer) << c.method << " " << c.path;
    const std::string logged = "error: method=" + std::string(c.method) + " path=" + c.path + " status=500 ";
    std::optional<size_t> at = server->WaitForLine(logged);
    ASSERT_TRUE(at) << server->Output();
    const std::string cause = "errs=Error #01: Error 1146 (42S02): Table 'mysql.devices' doesn't exist";
    EXPECT_NE(server->Lines()[*at].find(cause), std::string::npos) << server->Lines()[*at];
  }
  // The answers of requests that do not fail keep their plain line.
  ASSERT_TRUE(Fetch(server->port(), "GET", "/devices/xyz", auth).ok());
  EXPECT_TRUE(server->WaitForLine("method=GET path=/devices/xyz status=400 ")) << server->Output();
}

}  // namespace
}  // namespace tarvix::testutil
