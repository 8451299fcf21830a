// Start-up and shutdown of the server binary: the start line, the listen
// address, fatal start-up failures and the orderly exit on a signal.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/connection.h"
#include "testutil/http_client.h"
#include "testutil/server_process.h"
#include "testutil/test_env.h"

namespace tarvix::testutil {
namespace {

using namespace std::chrono_literals;

// Options for a server that can reach the test database and runs without MQTT.
ServerOptions WithDatabase() {
  // Without a test database the environment stays empty, so callers run REQUIRE_TEST_DATABASE
  // first. The TOML text is a copy that a test can extend with tables of its own.
  std::optional<TestDatabase> db = TestDatabaseFromEnv();
  ServerOptions options;
  if (db) options.env = DatabaseEnv(*db);
  options.config_toml = std::string(kNoMQTT);
  return options;
}

class SignalTest : public ::testing::TestWithParam<int> {};

// The parameter is the signal to send; both must lead to status 0 and the same last line.
TEST_P(SignalTest, ServesThenExitsInOrder) {
  REQUIRE_TEST_DATABASE();
  auto server = StartServer(WithDatabase());
  ASSERT_NE(server, nullptr);
  std::string address = ":" + std::to_string(server->port());
  ASSERT_TRUE(server->WaitForLine("starting server on " + address)) << server->Output();

  // The start line comes before the listen: the first requests may be refused.
  Result<Response> health = FetchOnceListening(server->port(), "GET", "/health");
  ASSERT_TRUE(health.ok()) << health.status().message() << "\n" << server->Output();
  EXPECT_EQ(health->status, 200);

  server->Signal(GetParam());
  EXPECT_EXIT_STATUS(server, 0);
  std::vector<std::string> lines = server->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("server exiting"), std::string::npos) << server->Output();
  // A failed listen is logged with this prefix, as PortInUseIsFatal expects. Closing the listener
  // on a signal must not be logged as such a failure. The process has ended, so 0 ms is enough to
  // search the whole log.
  EXPECT_EQ(server->WaitForLine("listen: ", 0ms), std::nullopt) << server->Output();
}

// The lambda supplies the test's name suffix, so a failure shows the signal's name and not an
// index.
INSTANTIATE_TEST_SUITE_P(Lifecycle, SignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

// A socket that holds a port on every interface, as another server would.
class PortHolder {
 public:
  PortHolder() {
    // Close-on-exec keeps the server started later from inheriting the descriptor and holding the
    // port itself.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    // The port is still 0 from the initialiser, which lets the kernel pick a free one; getsockname
    // then tells which, in network byte order.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 1);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~PortHolder() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The holder lives until the end of the test, so the port stays taken for the server's whole run.
TEST(Lifecycle, PortInUseIsFatal) {
  REQUIRE_TEST_DATABASE();
  PortHolder holder;
  ServerOptions options = WithDatabase();
  options.env["SERVER_PORT"] = std::to_string(holder.port());
  auto server = StartServer(options);
  ASSERT_NE(server, nullptr);
  EXPECT_EXIT_STATUS(server, 1);
  std::optional<size_t> start = server->WaitForLine("starting server on :" + std::to_string(holder.port()), 0ms);
  ASSERT_TRUE(start) << server->Output();
  // The search begins after the start line, so the order is checked as well: the address is
  // announced first, then the listen fails.
  EXPECT_TRUE(server->WaitForLine("listen: ", 0ms, *start + 1)) << server->Output();
  EXPECT_FALSE(server->WaitForLine("server exiting", 0ms)) << server->Output();
}

// How Port and Address make the listen address, and what a listen on it does.
struct AddressCase {
  const char* name;
  std::string server_table;  // the [server] table of config.toml, {port} replaced
  std::string start_line;    // {port} replaced
  // False means that the server still logs its start line, then fails to listen and exits with
  // status 1.
  bool serves;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class ListenAddressTest : public ::testing::TestWithParam<AddressCase> {};

std::string WithPort(std::string text, int port) {
  if (size_t at = text.find("{port}"); at != std::string::npos) text.replace(at, 6, std::to_string(port));
  return text;
}

TEST_P(ListenAddressTest, StartLineNamesTheAddress) {
  REQUIRE_TEST_DATABASE();
  const AddressCase& c = GetParam();
  // The port is chosen here because the same number has to go into the config and into the
  // expected start line.
  int port = FreePort();
  ServerOptions options = WithDatabase();
  // The port must come from the case's own table, even when that says 0 or -1.
  options.pick_port = false;
  options.config_toml += "[server]\n" + WithPort(c.server_table, port);
  auto server = StartServer(options);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->WaitForLine("starting server on " + WithPort(c.start_line, port))) << server->Output();
  if (!c.serves) {
    EXPECT_EXIT_STATUS(server, 1);
    EXPECT_TRUE(server->WaitForLine("listen: ", 0ms)) << server->Output();
    return;
  }
  Result<Response> health = FetchOnceListening(port, "GET", "/health");
  // EXPECT and not ASSERT, so that the server is still signalled and its exit checked when the
  // fetch fails.
  EXPECT_TRUE(health.ok()) << health.status().message() << "\n" << server->Output();
  server->Signal(SIGTERM);
  EXPECT_EXIT_STATUS(server, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lifecycle, ListenAddressTest,
    ::testing::Values(
        AddressCase{"PortWinsOverAddress", "port = {port}\naddress = \"127.0.0.1\"\n", ":{port}", true},
        AddressCase{"AddressWithPortWhenPortIsZero", "port = 0\naddress = \"127.0.0.1:{port}\"\n",
                    "127.0.0.1:{port}", true},
        AddressCase{"AddressWithoutPortFails", "port = 0\naddress = \"0.0.0.0\"\n", "0.0.0.0", false},
        AddressCase{"NegativePortFails", "port = -1\n", ":-1", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ConfigCase {
  const char* name;
  const char* toml;
};

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class BadConfigTest : public ::testing::TestWithParam<ConfigCase> {};

// No database is set up or required, since the config fails first. Exactly one log line proves
// that nothing else was reported before the exit.
TEST_P(BadConfigTest, IsFatalBeforeAnythingElse) {
  ServerOptions options;
  options.config_toml = GetParam().toml;
  auto server = StartServer(options);
  ASSERT_NE(server, nullptr);
  EXPECT_EXIT_STATUS(server, 1);
  std::vector<std::string> lines = server->Lines();
  ASSERT_EQ(lines.size(), 1u) << server->Output();
  EXPECT_NE(lines[0].find("failed to load config: toml: "), std::string::npos) << server->Output();
}

// The first is valid TOML with a string where a number is needed, the second lacks a closing
// bracket, and the third repeats a key, which TOML forbids. All must be reported with the same
// prefix.
INSTANTIATE_TEST_SUITE_P(Lifecycle, BadConfigTest,
                         ::testing::Values(ConfigCase{"QuotedPort", "[server]\nport = \"9000\"\n"},
                                           ConfigCase{"SyntaxError", "[server\nport = 9000\n"},
                                           ConfigCase{"KeyTwice", "[server]\nport = 1\nport = 2\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Start-up may wait long for a database that accepts and never answers:
// a SIGHUP meanwhile gets its line and changes nothing, and SIGTERM ends the
// process at once, as it would a process without handlers.
TEST(Lifecycle, SignalsDuringAHangingDatabaseConnect) {
  PortHolder silent_database;  // its connections wait in the listen queue
  ServerOptions options;
  options.config_toml = std::string(kNoMQTT);
  options.env = {{"DB_HOST", "127.0.0.1"},
                 {"DB_PORT", std::to_string(silent_database.port())},
                 {"DB_CONNECT_TIMEOUT", "120"}};
  auto server = StartServer(options);
  ASSERT_NE(server, nullptr);
  // The last line before the database is awaited.
  ASSERT_TRUE(server->WaitForLine("warning: jwt_secret is empty")) << server->Output();
  const std::string hangup = "SIGHUP ignored: settings are read only at start";
  server->Signal(SIGHUP);
  ASSERT_TRUE(server->WaitForLine(hangup)) << server->Output();
  EXPECT_EQ(server->WaitForExit(200ms), std::nullopt) << server->Output();
  server->Signal(SIGTERM);
  EXPECT_EXIT_STATUS(server, 128 + SIGTERM);
  EXPECT_TRUE(server->WaitForLine("SIGTERM during start-up: exiting", 0ms)) << server->Output();
  EXPECT_FALSE(server->WaitForLine("starting server on", 0ms)) << server->Output();
}

// Needs no test database: DB_PORT names a port that was just found free, so the connection fails.
// The server must give up before it announces its address.
TEST(Lifecycle, DatabaseDownAtStartIsFatal) {
  ServerOptions options;
  options.config_toml = std::string(kNoMQTT);
  options.env = {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", std::to_string(FreePort())}};
  auto server = StartServer(options);
  ASSERT_NE(server, nullptr);
  EXPECT_EXIT_STATUS(server, 1);
  EXPECT_TRUE(server->WaitForLine("failed to ping database: ", 0ms)) << server->Output();
  EXPECT_FALSE(server->WaitForLine("starting server on", 0ms)) << server->Output();
}

}  // namespace
}  // namespace tarvix::testutil
