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
#include <thread>
#include <utility>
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
  // Without a test database in the environment, env stays empty. Tests that need the database call
  // REQUIRE_TEST_DATABASE first, and StartLineTest replaces env for the cases that don't.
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

// Returns the matching texts without their stamps. The stamp is 20 characters long, so a line no
// longer than that has an empty text and matches only an empty prefix.
std::vector<std::string> LinesStartingWith(const ServerProcess& server, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : server.Lines()) {
    // rfind with position 0 tests only the start of the text, so a prefix that turns up later in
    // the line does not count.
    if (Text(line).rfind(prefix, 0) == 0) found.push_back(Text(line));
  }
  return found;
}

// The two output lists are checked differently: each entry of out may stand anywhere in standard
// output, while err must equal the logged lines exactly, in number and order.
struct ArgsCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> out;  // parts of standard output
  std::vector<std::string> err;  // lines of standard error
};

// GoogleTest finds this overload by argument type and shows the case's name in its messages
// instead of the bytes of the struct.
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
  // Text that no TOML parser accepts: if the server read its configuration before the arguments, a
  // load error would show up in the lines compared below, and the exit status of the answering
  // cases would no longer be 0.
  options.config_toml = "not toml at all";
  auto server = StartServer(options);
  ASSERT_NE(server, nullptr);
  EXPECT_EXIT_STATUS(server, c.status);
  std::string out = server->StandardOutput();
  for (const std::string& part : c.out) EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
  // With an empty list the loop above checks nothing, so this is what makes {} mean that standard
  // output stays empty.
  if (c.out.empty()) {
    EXPECT_EQ(out, "");
  }
  // Compared without Text(), so these lines are expected to carry no time stamp, unlike the log
  // lines of a running server.
  EXPECT_EQ(server->Lines(), c.err);
}

const std::string kUsage = "usage: tarvix-iot-core [-h | --help | -V | --version | -t | --check-config]";

// SecondArgument expects an empty standard output, so --version is not answered when another
// argument follows it. Its argument holds a real escape byte, while the expected line holds the
// four visible characters \x1b: the server must not send control bytes to the operator's terminal.
// The case names become parts of test names and so must be unique and free of blanks and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Operator, CommandLineTest,
    ::testing::Values(
        ArgsCase{"Version", {"--version"}, 0, {"tarvix-iot-core 0.1.0 (commit "}, {}},
        ArgsCase{"Help",
                 {"--help"},
                 0,
                 {kUsage + "\n", "config.toml", ".env", "environment", "README.md", "source tree",
                  "/share/doc/tarvix-iot-core", "--version", "--check-config"},
                 {}},
        ArgsCase{"ShortVersion", {"-V"}, 0, {"tarvix-iot-core 0.1.0 (commit "}, {}},
        ArgsCase{"ShortHelp", {"-h"}, 0, {kUsage + "\n"}, {}},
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
  // Replaces the text set by WithDatabase rather than adding to it, so a case that wants no MQTT
  // has to begin with kNoMQTT itself.
  std::string config_toml;
  std::optional<std::string> dot_env;
  Env env;
  std::string line;  // the start of the line's text; {db_port} and {free_port} are replaced
  // Whether the server reaches the test database and starts; otherwise the
  // database is unreachable and the server ends with its ping line.
  bool serves = false;
};

void PrintTo(const StartLineCase& c, std::ostream* os) { *os << c.name; }

class StartLineTest : public ::testing::TestWithParam<StartLineCase> {};

TEST_P(StartLineTest, NamesTheCause) {
  const StartLineCase& c = GetParam();
  if (c.serves) REQUIRE_TEST_DATABASE();
  ServerOptions options = WithDatabase();
  // Replaces the whole environment, not just the address. Cases that do not serve therefore run
  // without a test database, and their warning has to be logged before the ping fails.
  if (!c.serves) options.env = UnreachableDatabase();
  const std::string db_port = options.env["DB_PORT"];
  // Picked once and used for both the environment and the expected line, which must agree on the
  // number.
  const std::string free_port = std::to_string(FreePort());
  // Replaces each occurrence of both placeholders. With free port 40123, "server.port {free_port}
  // overrides ... listening on :{free_port}" gets 40123 in both places. The search restarts at the
  // beginning after each replacement and still ends, because a port's digits never contain a
  // placeholder.
  auto fill = [&](std::string text) {
    for (const auto& [name, value] : {std::pair{"{db_port}", db_port}, std::pair{"{free_port}", free_port}}) {
      for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, std::strlen(name), value);
    }
    return text;
  };
  // Applied over the base environment, so MissingTable changes only DB_NAME and keeps the rest of
  // the test database's settings.
  for (const auto& [name, value] : c.env) options.env[name] = fill(value);
  options.config_toml = c.config_toml;
  options.dot_env = c.dot_env;
  auto server = StartServer(options);
  ASSERT_NE(server, nullptr);
  if (c.serves) {
    // Serving, so that the signal stops it in order.
    Result<Response> health = FetchOnceListening(server->port(), "GET", "/health");
    ASSERT_TRUE(health.ok()) << health.status().message() << "\n" << server->Output();
    server->Signal(SIGTERM);
    EXPECT_EXIT_STATUS(server, 0);
  } else {
    EXPECT_EXIT_STATUS(server, 1);
  }
  const std::string want = fill(c.line);
  // Counted after the exit, so that a repeat late in the run would be seen too. Only the start of
  // the line is pinned: a parser's or system's wording after the last colon may vary.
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
                      "failed to ping database: 127.0.0.1:{db_port}: "},
        StartLineCase{"MisspeltDotEnvName", std::string(kNoMQTT), "ADMIN_PASWORD=pw\n", {},
                      "warning: .env: ADMIN_PASWORD is not a setting; did you mean ADMIN_PASSWORD?"},
        StartLineCase{"BlankInDotEnvName", std::string(kNoMQTT), "ADMIN USERNAME=admin\n", {},
                      "warning: .env: ADMIN USERNAME is not a setting (a blank in the name); did you mean "
                      "ADMIN_USERNAME?"},
        StartLineCase{"PortOverAddress", std::string(kNoMQTT) + "[server]\naddress = \"127.0.0.1:9000\"\n", {},
                      {{"SERVER_PORT", "{free_port}"}},
                      "warning: server.port {free_port} overrides server.address 127.0.0.1:9000: listening on "
                      ":{free_port}"},
        StartLineCase{"PortOverHost", std::string(kNoMQTT), {},
                      {{"SERVER_PORT", "{free_port}"}, {"SERVER_ADDRESS", "192.0.2.1"}},
                      "warning: server.port {free_port} overrides server.address 192.0.2.1: listening on "
                      ":{free_port}"},
        StartLineCase{"MissingTable", std::string(kNoMQTT), {}, {{"DB_NAME", "information_schema"}},
                      "warning: the database has no usable devices table (", true},
        StartLineCase{"RefusedBroker", "", {}, {{"MQTT_BROKER", "tcp://127.0.0.1:{free_port}"}},
                      "warning: mqtt connect failed: connection refused (127.0.0.1:{free_port})", true},
        StartLineCase{"UnknownScheme", "", {}, {{"MQTT_BROKER", "http://127.0.0.1:{free_port}"}},
                      "warning: mqtt connect failed: unsupported scheme http", true}),
    [](const auto& info) { return std::string(info.param.name); });

// --check-config reads the settings as a start would and tells whether a
// start could go on with them, without listening or reaching the database.
struct CheckCase {
  const char* name;
  std::string config_toml;
  std::optional<std::string> dot_env;
  Env env;
  int status;
  std::vector<std::string> out;  // parts of standard output
  std::vector<std::string> err;  // lines of standard error, all of them
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckConfigTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckConfigTest, PrintsWarningsAndSettings) {
  const CheckCase& c = GetParam();
  ServerOptions options;
  options.env = UnreachableDatabase();
  // A fixed port, so that the expected texts can name it. The case's own variables come afterwards
  // and can replace it, as NoListenAddress does with 0.
  options.env["SERVER_PORT"] = "8089";
  for (const auto& [name, value] : c.env) options.env[name] = value;
  options.config_toml = c.config_toml;
  options.dot_env = c.dot_env;
  options.args = {"--check-config"};
  options.keep_stdout = true;
  auto server = StartServer(options);
  ASSERT_NE(server, nullptr);
  EXPECT_EXIT_STATUS(server, c.status);
  std::string out = server->StandardOutput();
  for (const std::string& part : c.out) EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
  // The whole list is compared, so an extra warning fails the case just as a missing one does, and
  // the order of the warnings is part of what is tested.
  EXPECT_EQ(server->Lines(), c.err) << out;
}

// Three entries, in the order the server prints them; the third is one string written as two
// adjacent literals. They are expected whole wherever a case sets neither the login nor the JWT
// secret.
const std::string kEmptyLogin[] = {
    "warning: admin_username is empty: every login is refused",
    "warning: admin_password is empty: every login is refused",
    "warning: jwt_secret is empty: no token is accepted; a login gets a token only with an X-JWT-SECRET "
    "header, signed with that header's value"};

INSTANTIATE_TEST_SUITE_P(
    Operator, CheckConfigTest,
    ::testing::Values(
        CheckCase{"Good",
                  "[server]\nadmin_username = \"admin\"\n[mqtt]\nbroker = \"\"\n",
                  "ADMIN_PASSWORD='pw\\x'\nJWT_SECRET=k\n",
                  {{"DB_PASSWORD", "db-secret"}},
                  0,
                  {"server.admin_username = \"admin\"  # ADMIN_USERNAME\n",
                   "server.admin_password = (set)  # ADMIN_PASSWORD\n", "server.jwt_secret = (set)",
                   "database.password = (set)", "mqtt.password = (empty)", "mqtt.broker = \"\"",
                   "server.port = 8089", "mqtt.ca_file = \"\"", "listen address :8089 ([::]:8089)\n"},
                  {}},
        CheckCase{"Warnings",
                  "[server]\naddress = \"127.0.0.1:9000\"\n[mqtt]\nbroker = \"wss://127.0.0.1\"\n"
                  "ca_file = \"/nonexistent/ca.pem\"\n",
                  "DB_PASWORD=x\n",
                  {},
                  0,
                  {"server.address = \"127.0.0.1:9000\"", "listen address :8089"},
                  {"warning: .env: DB_PASWORD is not a setting; did you mean DB_PASSWORD?", kEmptyLogin[0],
                   kEmptyLogin[1], kEmptyLogin[2],
                   "warning: server.port 8089 overrides server.address 127.0.0.1:9000: listening on :8089",
                   "warning: mqtt connect would fail: mqtt.ca_file /nonexistent/ca.pem: No such file or "
                   "directory"}},
        CheckCase{"BadFile", "[server]\nport = \"8080\"\n", {}, {}, 1, {},
                  {"failed to load config: toml: cannot decode string into integer field server.port"}},
        CheckCase{"NoListenAddress", std::string(kNoMQTT), {}, {{"SERVER_PORT", "0"}}, 1,
                  {"server.address = \"0.0.0.0\""},
                  {kEmptyLogin[0], kEmptyLogin[1], kEmptyLogin[2], "listen: missing port in address 0.0.0.0"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Without the devices table the server starts but is not ready, and it
// becomes ready within a few seconds of the schema being applied.
TEST(Operator, ReadyWaitsForTheSchema) {
  std::optional<TestDatabase> db = TestDatabaseFromEnv();
  if (!db) GTEST_SKIP() << "TARVIX_TEST_DB_HOST is not set (run the suite with scripts/test.sh)";
  // The process id keeps test processes running at the same time on separate databases; the DROP
  // below clears one left under a reused id.
  const std::string name = "noschema" + std::to_string(::getpid());
  ASSERT_EQ(RunSQL(*db, "DROP DATABASE IF EXISTS " + name + "; CREATE DATABASE " + name), 0);
  ServerOptions options = WithDatabase();
  options.env["DB_NAME"] = name;
  auto server = StartServer(options);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->WaitForLine("starting server on ")) << server->Output();
  // Counted as soon as the start line is there, so the warning has to come before it.
  EXPECT_EQ(LinesStartingWith(*server, "warning: the database has no usable devices table (").size(), 1u)
      << server->Output();
  Result<Response> unready = FetchOnceListening(server->port(), "GET", "/ready");
  ASSERT_TRUE(unready.ok()) << unready.status().message();
  EXPECT_EQ(unready->status, 503);
  EXPECT_EQ(unready->body, R"({"status":"unready","database":"no schema","mqtt":"off"})");

  // source is a command of the mysql client and not SQL, so it stands on a line of its own and
  // works only while RunSQL goes through that client.
  ASSERT_EQ(RunSQL(*db, "USE " + name + ";\nsource " TARVIX_SOURCE_DIR "/db/schema.sql"), 0);
  std::optional<Response> ready;
  // Up to 150 rounds with a pause of 100 ms each, so at least 15 seconds before giving up. A
  // failed fetch keeps the previous answer, which leaves the last one received for the messages
  // below.
  for (int i = 0; i < 150 && !(ready && ready->status == 200); ++i) {
    std::this_thread::sleep_for(100ms);
    Result<Response> r = Fetch(server->port(), "GET", "/ready");
    if (r.ok()) ready = *r;
  }
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->status, 200) << ready->body;
  EXPECT_EQ(ready->body, R"({"status":"ready","database":"ok","mqtt":"off"})");
  RunSQL(*db, "DROP DATABASE " + name);
}

// A datagram socket of the test's own, as a service manager holds one.
class NotifySocket {
 public:
  // `abstract`: a name outside the file system ("@..." in NOTIFY_SOCKET).
  explicit NotifySocket(bool abstract) {
    std::string dir = (std::filesystem::temp_directory_path() / "tarvix-notify-XXXXXX").string();
    // mkdtemp fills in the X's in place. dir_ is set only after it succeeds, so the destructor
    // never removes a path that this object did not create.
    if (mkdtemp(dir.data()) == nullptr) return;
    dir_ = dir;
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The abstract form borrows the directory's unique last part, for example
    // "@tarvix-notify-Ab12Cd", so that two runs do not claim the same name.
    name_ = abstract ? "@" + dir.substr(dir.rfind('/') + 1) : dir + "/notify";
    std::memcpy(address.sun_path, name_.data(), name_.size());
    // Linux marks an abstract address by a zero first byte; the "@" is only how NOTIFY_SOCKET
    // spells it.
    if (abstract) address.sun_path[0] = '\0';
    // The exact length matters for abstract names, where trailing zero bytes would count as part
    // of the name. "@tarvix-notify-Ab12Cd" has 21 bytes, added to the offset of sun_path; passing
    // sizeof address would bind a different name, and the server's messages would not arrive.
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
    // Waits up to 15 seconds; a timeout and a poll error both give nothing.
    if (poll(&p, 1, 15000) != 1) return std::nullopt;
    char buf[4096];
    // One recv takes exactly one datagram, so two messages sent close together are never joined.
    // No terminator is added, hence the explicit length below.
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
  // Bound before the server starts, since the server needs a socket to send to, and declared
  // before it, so that it is destroyed after it.
  NotifySocket manager(GetParam());
  ASSERT_FALSE(manager.name().empty()) << std::strerror(errno);
  ServerOptions options = WithDatabase();
  options.env["NOTIFY_SOCKET"] = manager.name();
  auto server = StartServer(options);
  ASSERT_NE(server, nullptr);

  // A timeout gives an empty optional, which compares unequal to the text and fails here. The
  // plain Fetch that follows is deliberate in effect: after READY=1 the first request has to
  // succeed.
  EXPECT_EQ(manager.Receive(), "READY=1") << server->Output();
  Result<Response> health = Fetch(server->port(), "GET", "/health");
  ASSERT_TRUE(health.ok()) << health.status().message() << "\n" << server->Output();
  EXPECT_EQ(health->status, 200);

  server->Signal(SIGTERM);
  // Receives the next message in order, so anything sent between READY=1 and STOPPING=1 would turn
  // up here and fail the comparison.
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
  // The prefix search finds the lines and the comparison with a one-element vector then pins both
  // the count and the full text, so nothing may follow the system's error message.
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
    // Each search starts after the line found before: if the first is at index 7, the second
    // begins at 8 and needs a new line. Waiting between the signals matters as well, because a
    // SIGHUP sent while another is still pending is merged with it.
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
  // The mysql system database exists on each MySQL server and has no devices table, so the server
  // starts and the queries themselves fail.
  options.env["DB_NAME"] = "mysql";
  options.env["JWT_SECRET"] = "operator-key";
  auto server = StartServer(options);
  ASSERT_NE(server, nullptr);
  // Signed with the key given to the server above, so the requests pass authentication and reach
  // the database. The expiry 4102444800 is 1 January 2100, 00:00 UTC.
  const std::string token = MakeToken(R"({"alg":"HS256","typ":"JWT"})",
                                      R"({"sub":"admin","exp":4102444800})", EVP_sha256(), "operator-key");
  const Headers auth = {{"Authorization", "Bearer " + token}};
  // A well-formed id, needed to get past the id check to the database; /devices/xyz at the end
  // stops there with a 400.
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
    // The text after the path keeps the cases apart: "path=/devices status=500 " does not match
    // the line of a request for /devices/ with an id.
    const std::string logged = "error: method=" + std::string(c.method) + " path=" + c.path + " status=500 ";
    std::optional<size_t> at = server->WaitForLine(logged);
    ASSERT_TRUE(at) << server->Output();
    const std::string cause = "errs=Error #01: Error 1146 (42S02): Table 'mysql.devices' doesn't exist";
    // The index returned by WaitForLine is used on Lines(), so the cause must be on this request's
    // own line and not merely somewhere in the log.
    EXPECT_NE(server->Lines()[*at].find(cause), std::string::npos) << server->Lines()[*at];
  }
  // The answers of requests that do not fail keep their plain line.
  ASSERT_TRUE(Fetch(server->port(), "GET", "/devices/xyz", auth).ok());
  EXPECT_TRUE(server->WaitForLine("method=GET path=/devices/xyz status=400 ")) << server->Output();
}

}  // namespace
}  // namespace tarvix::testutil
