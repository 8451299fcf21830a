#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "testutil/test_env.h"

namespace tarvix::config {
namespace {

const char* const kVariables[] = {
    "SERVER_ADDRESS", "SERVER_PORT",   "JWT_SECRET",    "ADMIN_USERNAME",    "ADMIN_PASSWORD", "MQTT_BROKER",
    "MQTT_CLIENT_ID", "MQTT_USERNAME", "MQTT_PASSWORD", "MQTT_TOPIC",        "DB_HOST",        "DB_PORT",
    "DB_USER",        "DB_PASSWORD",   "DB_NAME",       "DB_MAX_OPEN_CONNS", "TARVIX_CFG_EXTRA",
    "SERVER_HEADER_TIMEOUT", "SERVER_BODY_TIMEOUT", "SERVER_WRITE_TIMEOUT", "DB_CONNECT_TIMEOUT",
    "DB_READ_TIMEOUT", "DB_WRITE_TIMEOUT", "DB_ACQUIRE_TIMEOUT", "MQTT_DEVICE_EVENTS",
    "SERVER_MAX_HEADER_FIELDS", "SERVER_REQUEST_MEMORY", "SERVER_MIN_REQUEST_RATE", "SERVER_MAX_CONNS_PER_CLIENT",
    "SERVER_MAX_PAGE_BYTES", "MQTT_CA_FILE", "MQTT_CERT_FILE", "MQTT_KEY_FILE"};

// Every field as "table.key=value", so a mismatch shows which field differs.
std::vector<std::string> Fields(const Config& c) {
  return {
      "server.address=" + c.Server.Address,
      "server.port=" + std::to_string(c.Server.Port),
      "server.jwt_secret=" + c.Server.JWTSecret,
      "server.admin_username=" + c.Server.AdminUsername,
      "server.admin_password=" + c.Server.AdminPassword,
      "server.header_timeout=" + std::to_string(c.Server.HeaderTimeout),
      "server.body_timeout=" + std::to_string(c.Server.BodyTimeout),
      "server.write_timeout=" + std::to_string(c.Server.WriteTimeout),
      "server.max_header_fields=" + std::to_string(c.Server.MaxHeaderFields),
      "server.request_memory=" + std::to_string(c.Server.RequestMemory),
      "server.min_request_rate=" + std::to_string(c.Server.MinRequestRate),
      "server.max_conns_per_client=" + std::to_string(c.Server.MaxConnsPerClient),
      "mqtt.broker=" + c.MQTT.Broker,
      "mqtt.client_id=" + c.MQTT.ClientID,
      "mqtt.username=" + c.MQTT.Username,
      "mqtt.password=" + c.MQTT.Password,
      "mqtt.topic=" + c.MQTT.Topic,
      "mqtt.ca_file=" + c.MQTT.CAFile,
      "mqtt.cert_file=" + c.MQTT.CertFile,
      "mqtt.key_file=" + c.MQTT.KeyFile,
      "database.host=" + c.Database.Host,
      "database.port=" + std::to_string(c.Database.Port),
      "database.user=" + c.Database.User,
      "database.password=" + c.Database.Password,
      "database.name=" + c.Database.Name,
      "database.max_open_conns=" + std::to_string(c.Database.MaxOpenConns),
      "database.connect_timeout=" + std::to_string(c.Database.ConnectTimeout),
      "database.read_timeout=" + std::to_string(c.Database.ReadTimeout),
      "database.write_timeout=" + std::to_string(c.Database.WriteTimeout),
      "database.acquire_timeout=" + std::to_string(c.Database.AcquireTimeout),
  };
}

using testutil::GetEnv;

// Each test runs in a fresh working directory with none of the variables set;
// the directory and the variables are put back afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  // The order matters: variables and the old directory are saved before anything that can fail. If
  // mkdtemp fails, the assertion leaves SetUp, the test body is skipped, and TearDown still has
  // what it needs to restore the process.
  void SetUp() override {
    for (const char* name : kVariables) {
      // An absent optional records "was not set", which differs from "was set to the empty
      // string"; TearDown needs the difference because Load treats the two differently.
      saved_[name] = GetEnv(name);
      ::unsetenv(name);
    }
    old_dir_ = std::filesystem::current_path();
    // mkdtemp replaces the six trailing X characters in place, so the pattern has to end in them
    // and live in a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvix-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Copied after the call, when the buffer holds the real directory name and no longer the
    // pattern.
    dir_ = pattern;
    // From here on relative names such as "config.toml" and ".env" resolve inside the temporary
    // directory, for Write and for Load alike.
    std::filesystem::current_path(dir_);
  }

  // Runs after failed and skipped tests too, so an early return from a test body leaks neither
  // files nor variables.
  void TearDown() override {
    // Step out before deleting, or the process would be left with a working directory that no
    // longer exists.
    std::filesystem::current_path(old_dir_);
    // Also deletes a file whose mode a test has set to 0, since removing a file needs permission
    // on its directory and not on the file.
    std::filesystem::remove_all(dir_);
    for (const auto& [name, value] : saved_) {
      // The else branch matters for names that were unset before the test but were set by it or by
      // Load.
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // Creates or truncates the file, so loops can call it again with the same name. The temporary
  // stream is destroyed at the end of the statement, which flushes and closes the file before a
  // following Load reads it. A directory in the name has to exist already; a failed open is not
  // reported here.
  static void Write(const std::string& name, const std::string& content) {
    std::ofstream(name, std::ios::binary) << content;
  }

  static Config Defaults() { return Config(); }

  // Value of each listed variable before the test, or no value where it was unset.
  std::map<std::string, std::optional<std::string>> saved_;
  std::filesystem::path old_dir_;
  std::filesystem::path dir_;
};

// "exact name wins" -> "exact_name_wins"
std::string TestName(std::string_view what) {
  std::string name;
  // GoogleTest accepts just letters, digits and underscores in parameterized test names, and the
  // names in one suite must be unique. Two descriptions that differ in punctuation alone would
  // therefore collide. The cast is needed because isalnum is undefined for negative char values.
  for (char c : what) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// One run of Load over the layers; `want` edits the defaults into the
// expected record.
struct LayerCase {
  // Becomes the test's name through TestName, and its printed form through PrintTo.
  const char* what;
  // No value means that the file is not written at all, which is not the same as an empty file.
  std::optional<std::string> toml;
  std::optional<std::string> dotenv;
  // An empty string here sets the variable to empty; leaving the name out keeps it unset.
  std::vector<std::pair<const char*, const char*>> env;
  std::function<void(Config&)> want;
};

// GoogleTest finds this overload by argument-dependent lookup and would otherwise print the struct
// as raw bytes.
void PrintTo(const LayerCase& c, std::ostream* os) { *os << c.what; }

// ConfigTest already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base and make the class ambiguous.
class LayerTest : public ConfigTest, public ::testing::WithParamInterface<LayerCase> {};

TEST_P(LayerTest, Merges) {
  const LayerCase& c = GetParam();
  if (c.toml) Write("config.toml", *c.toml);
  if (c.dotenv) Write(".env", *c.dotenv);
  for (const auto& [name, value] : c.env) ::setenv(name, value, 1);
  Result<Config> got = Load("");
  ASSERT_TRUE(got.ok()) << got.status().message();
  Config want;
  if (c.want) c.want(want);
  EXPECT_EQ(Fields(*got), Fields(want));
}

// Sets the same fields to the same values as the "environment sets every field" case, so both can
// expect EveryField. Neighbouring fields get different values, so a key wired to the wrong field
// shows up in the comparison.
const char kEveryKey[] = R"(
[server]
address = "10.0.0.1"
port = 1
jwt_secret = "s"
admin_username = "u"
admin_password = "p"
[mqtt]
broker = "ws://b:1"
client_id = "c"
username = "mu"
password = "mp"
topic = "t"
[database]
host = "h"
port = 2
user = "du"
password = "dp"
name = "n"
max_open_conns = 3
)";

// The lists are positional and follow the declaration order of the fields. Fields after the listed
// ones, such as the time limits, keep their defaults, which is right because neither input that
// uses this function sets them.
void EveryField(Config& c) {
  c.Server = {"10.0.0.1", 1, "s", "u", "p"};
  c.MQTT = {"ws://b:1", "c", "mu", "mp", "t"};
  c.Database = {"h", 2, "du", "dp", "n", 3};
}

// The empty-variable case shows two rules at once: the file gives port 9000, .env offers 9100 and
// SERVER_PORT is "". The variable exists, so .env may not replace it, and being empty it sets
// nothing, so 9000 stays. For the broker, an empty string in the file is a real value, while an
// empty variable is not. A .env file counts as a whole: in "DB_NAME=x\nDB-USER=y" the bad second
// name also discards the good first line.
INSTANTIATE_TEST_SUITE_P(
    Layers, LayerTest,
    ::testing::Values(
        LayerCase{"defaults", {}, {}, {}, {}},
        LayerCase{"file sets one field", "[server]\nport = 9000\n", {}, {},
                  [](Config& c) { c.Server.Port = 9000; }},
        LayerCase{"file sets every field", kEveryKey, {}, {}, EveryField},
        LayerCase{"environment sets every field",
                  {},
                  {},
                  {{"SERVER_ADDRESS", "10.0.0.1"}, {"SERVER_PORT", "1"}, {"JWT_SECRET", "s"},
                   {"ADMIN_USERNAME", "u"}, {"ADMIN_PASSWORD", "p"}, {"MQTT_BROKER", "ws://b:1"},
                   {"MQTT_CLIENT_ID", "c"}, {"MQTT_USERNAME", "mu"}, {"MQTT_PASSWORD", "mp"},
                   {"MQTT_TOPIC", "t"}, {"DB_HOST", "h"}, {"DB_PORT", "2"}, {"DB_USER", "du"},
                   {"DB_PASSWORD", "dp"}, {"DB_NAME", "n"}, {"DB_MAX_OPEN_CONNS", "3"}},
                  EveryField},
        LayerCase{"dotenv sets a field", {}, "DB_NAME=fromdotenv\n", {},
                  [](Config& c) { c.Database.Name = "fromdotenv"; }},
        LayerCase{"dotenv beats file",
                  "[database]\nname = \"toml\"\nuser = \"tomluser\"\n",
                  "DB_NAME=dotenv\n",
                  {},
                  [](Config& c) {
                    c.Database.Name = "dotenv";
                    // .env names just the database name, so the user from the file survives:
                    // layers merge by field, not by table.
                    c.Database.User = "tomluser";
                  }},
        LayerCase{"environment beats dotenv and file",
                  "[database]\nname = \"toml\"\n",
                  "DB_NAME=dotenv\n",
                  {{"DB_NAME", "env"}},
                  [](Config& c) { c.Database.Name = "env"; }},
        LayerCase{"empty variable changes nothing and blocks dotenv",
                  "[server]\nport = 9000\n",
                  "SERVER_PORT=9100\n",
                  {{"SERVER_PORT", ""}},
                  [](Config& c) { c.Server.Port = 9000; }},
        LayerCase{"empty broker in file switches MQTT off", "[mqtt]\nbroker = \"\"\n", {}, {},
                  [](Config& c) { c.MQTT.Broker = ""; }},
        LayerCase{"empty MQTT_BROKER cannot", {}, {}, {{"MQTT_BROKER", ""}}, {}},
        LayerCase{"malformed dotenv applies nothing", {}, "DB_NAME=x\nDB-USER=y\n", {}, {}},
        LayerCase{"dotenv name without separator applies nothing", {},
                  "DB_NAME=x\nDB_USER\nDB_HOST=h\n", {}, {}},
        LayerCase{"dotenv expands earlier statements", {}, "DB_HOST=db.local\nDB_NAME=${DB_HOST}_x\n", {},
                  [](Config& c) {
                    c.Database.Host = "db.local";
                    // ${DB_HOST} takes its value from the line above it in the same .env file.
                    c.Database.Name = "db.local_x";
                  }},
        LayerCase{"dotenv expansion ignores the environment",
                  {},
                  "DB_NAME=a$DB_HOST\n",
                  {{"DB_HOST", "envhost"}},
                  [](Config& c) {
                    c.Database.Host = "envhost";
                    // $DB_HOST becomes nothing although the environment holds "envhost", because
                    // expansion looks at statements of the .env file alone; "a$DB_HOST" therefore
                    // ends up as "a".
                    c.Database.Name = "a";
                  }}),
    [](const ::testing::TestParamInfo<LayerCase>& info) { return TestName(info.param.what); });

// Load exports the .env entries into the process environment, including names it has no setting
// for, and skips names that already exist there.
TEST_F(ConfigTest, DotEnvSetsEveryNameButOverridesNone) {
  Write(".env", "TARVIX_CFG_EXTRA=extra\nMQTT_TOPIC=from/dotenv\nDB_USER=dotenv\nDB_HOST=dotenv\n");
  ::setenv("DB_USER", "env", 1);
  ::setenv("DB_HOST", "", 1);
  Result<Config> got = Load("");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(GetEnv("TARVIX_CFG_EXTRA"), "extra");
  EXPECT_EQ(GetEnv("MQTT_TOPIC"), "from/dotenv");
  EXPECT_EQ(GetEnv("DB_USER"), "env");
  // Existing but empty still counts as set, so "dotenv" must not replace it. The field then falls
  // back to its default, as the last check shows.
  EXPECT_EQ(GetEnv("DB_HOST"), "");
  EXPECT_EQ(got->MQTT.Topic, "from/dotenv");
  EXPECT_EQ(got->Database.User, "env");
  EXPECT_EQ(got->Database.Host, Defaults().Database.Host);
}

TEST_F(ConfigTest, DotEnvThatIsADirectoryIsIgnored) {
  std::filesystem::create_directory(".env");
  Result<Config> got = Load("");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(Fields(*got), Fields(Defaults()));
}

// The two port numbers tell the files apart: 9001 can come just from the named file and 9002 just
// from config.toml.
TEST_F(ConfigTest, PathNamesTheFileButDotEnvStaysInTheWorkingDirectory) {
  std::filesystem::create_directory("etc");
  Write("etc/app.toml", "[server]\nport = 9001\n");
  Write("config.toml", "[server]\nport = 9002\n");
  Write(".env", "DB_NAME=dotenv\n");
  Result<Config> got = Load("etc/app.toml");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->Server.Port, 9001);
  EXPECT_EQ(got->Database.Name, "dotenv");

  // A missing file is no error, even when its path was given explicitly. Load does not turn to
  // config.toml either, which would yield 9002.
  got = Load("etc/missing.toml");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->Server.Port, Defaults().Server.Port);
}

// A missing file is accepted, but one that exists and cannot be read has to stop the load. The
// message starts with the step that failed: a directory fails at "read", a file without permission
// at "open".
TEST_F(ConfigTest, UnreadableFileFails) {
  std::filesystem::create_directory("config.toml");
  Result<Config> got = Load("");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "read config.toml: Is a directory");

  // The message repeats the path as the caller gave it, here an absolute one.
  got = Load(dir_.string());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "read " + dir_.string() + ": Is a directory");

  // Permission bits do not stop root, so the last check could not fail as expected. The skip
  // stands after the directory checks so that those still run for root.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files without read permission";
  Write("locked.toml", "[server]\nport = 1\n");
  ASSERT_EQ(::chmod("locked.toml", 0), 0);
  got = Load("locked.toml");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "open locked.toml: Permission denied");
}

// The quoted port makes the load fail on a type error. The valid .env beside it must then leave no
// trace in the environment, so a failed Load does not half-apply its input.
TEST_F(ConfigTest, FailedFileAppliesNoDotEnv) {
  Write("config.toml", "[server]\nport = \"9000\"\n");
  Write(".env", "TARVIX_CFG_EXTRA=1\n");
  EXPECT_FALSE(Load("").ok());
  EXPECT_EQ(GetEnv("TARVIX_CFG_EXTRA"), std::nullopt);
}

struct TOMLCase {
  const char* what;
  std::string toml;
  std::function<void(Config&)> want;
};

void PrintTo(const TOMLCase& c, std::ostream* os) { *os << c.what; }

class TOMLTest : public ConfigTest, public ::testing::WithParamInterface<TOMLCase> {};

TEST_P(TOMLTest, Decodes) {
  const TOMLCase& c = GetParam();
  Write("config.toml", c.toml);
  Result<Config> got = Load("");
  ASSERT_TRUE(got.ok()) << got.status().message();
  Config want;
  c.want(want);
  EXPECT_EQ(Fields(*got), Fields(want));
}

// Shared by the cases that spell the same setting differently.
void Port9000(Config& c) { c.Server.Port = 9000; }

// The number forms all denote 9000; for example 0x2328 is 2*4096 + 3*256 + 2*16 + 8, and 0o21450
// is 2*4096 + 512 + 4*64 + 5*8. U+212A is the Kelvin sign, whose lower case is a plain "k", so
// that case shows that names are matched by Unicode case rules and not just ASCII ones. In
// "unknown keys and tables" the other "port" keys, at top level and in [logging.sub], must not
// reach the server port.
INSTANTIATE_TEST_SUITE_P(
    Documents, TOMLTest,
    ::testing::Values(
        TOMLCase{"capitals", "[SERVER]\nPORT = 9000\n", Port9000},
        TOMLCase{"mixed case", "[Server]\nPort = 9000\n[DataBase]\nMax_Open_Conns = 5\n",
                 [](Config& c) {
                   c.Server.Port = 9000;
                   c.Database.MaxOpenConns = 5;
                 }},
        TOMLCase{"exact name wins", "[server]\nPORT = 1\nport = 9000\nPort = 2\n", Port9000},
        TOMLCase{"exact table wins", "[server]\nport = 9000\n[SERVER]\nport = 1\naddress = \"a\"\n",
                 [](Config& c) {
                   c.Server.Port = 9000;
                   // The tables [server] and [SERVER] are merged by field: the exact spelling wins
                   // for port, which both have, and address is still taken from the other one.
                   c.Server.Address = "a";
                 }},
        TOMLCase{"non-ASCII capital", "[mqtt]\n\"BRO\\u212AER\" = \"tcp://b:1\"\n",
                 [](Config& c) { c.MQTT.Broker = "tcp://b:1"; }},
        TOMLCase{"unknown keys and tables",
                 "top = 1.5\nport = \"x\"\n[logging]\nlevel = [1, \"a\"]\n[logging.sub]\nport = true\n"
                 "[server]\nfoo = { a = 1 }\nport = 9000\nbar = 1979-05-27\n[[more]]\nx = 1\n",
                 Port9000},
        TOMLCase{"dotted keys", "server.port = 9000\ndatabase.name = \"d\"\n",
                 [](Config& c) {
                   c.Server.Port = 9000;
                   c.Database.Name = "d";
                 }},
        TOMLCase{"inline table", "server = { port = 9000, address = \"::1\" }\n",
                 [](Config& c) {
                   c.Server.Port = 9000;
                   c.Server.Address = "::1";
                 }},
        TOMLCase{"hexadecimal", "[server]\nport = 0x2328\n", Port9000},
        TOMLCase{"octal", "[server]\nport = 0o21450\n", Port9000},
        TOMLCase{"binary", "[server]\nport = 0b10001100101000\n", Port9000},
        TOMLCase{"underscores and plus", "[server]\nport = +9_000\n", Port9000},
        TOMLCase{"negative and extremes",
                 "[server]\nport = -9223372036854775808\n[database]\nport = 0x7fffffffffffffff\n",
                 [](Config& c) {
                   // Both ends of the 64-bit range must arrive unchanged.
                   c.Server.Port = INT64_MIN;
                   c.Database.Port = INT64_MAX;
                 }},
        TOMLCase{"string forms",
                 "[database]\nuser = 'C:\\x'\npassword = \"\"\"\nline1\nline2\"\"\"\nname = '''\n raw\\n'''\n"
                 "host = \"caf\\u00e9\\t\"\n",
                 [](Config& c) {
                   c.Database.User = "C:\\x";
                   // The line break right after the opening quotes is not part of a multi-line
                   // string; the one between the two lines is.
                   c.Database.Password = "line1\nline2";
                   // In a literal string the backslash and the "n" stay two characters, while the
                   // line break after the opening quotes is still dropped.
                   c.Database.Name = " raw\\n";
                   c.Database.Host = "caf\xC3\xA9\t";
                 }},
        TOMLCase{"empty document", "# nothing\n", [](Config&) {}}),
    [](const ::testing::TestParamInfo<TOMLCase>& info) { return TestName(info.param.what); });

// Values are never converted to fit: 9000.0 is refused for an integer field although it is a whole
// number. The target is named in its lower-case form whatever the file's spelling, as [DATABASE]
// and MAX_OPEN_CONNS show.
TEST_F(ConfigTest, TypeErrorsNameTypeAndTarget) {
  const std::pair<std::string, std::string> cases[] = {
      {"[server]\nport = \"9000\"", "toml: cannot decode string into integer field server.port"},
      {"[server]\naddress = 1", "toml: cannot decode integer into text field server.address"},
      {"[server]\nport = 9000.0", "toml: cannot decode float into integer field server.port"},
      {"[mqtt]\ntopic = true", "toml: cannot decode boolean into text field mqtt.topic"},
      {"[database]\nname = 1979-05-27", "toml: cannot decode local date into text field database.name"},
      {"[database]\nname = 07:32:00", "toml: cannot decode local time into text field database.name"},
      {"[database]\nname = 1979-05-27T07:32:00",
       "toml: cannot decode local date-time into text field database.name"},
      {"[database]\nname = 1979-05-27T07:32:00Z",
       "toml: cannot decode offset date-time into text field database.name"},
      {"[server]\nport = [9000]", "toml: cannot decode array into integer field server.port"},
      {"[server]\nport = { x = 1 }", "toml: cannot decode inline table into integer field server.port"},
      {"[[server.port]]\nx = 1", "toml: cannot decode array into integer field server.port"},
      {"[DATABASE]\nMAX_OPEN_CONNS = \"5\"",
       "toml: cannot decode string into integer field database.max_open_conns"},
      {"server = 5", "toml: cannot decode integer into table server"},
      {"[[mqtt]]\ntopic = \"t\"", "toml: cannot decode array into table mqtt"},
      // A header or dotted key below a field is a fault of the file's shape.
      {"[server.port]", "cannot use integer field server.port as a table"},
      {"[server]\nport.x = 1", "cannot use integer field server.port as a table"},
      {"server.address.x = \"a\"", "cannot use text field server.address as a table"},
      {"server = { address.x = \"a\" }", "cannot use text field server.address as a table"},
  };
  for (const auto& [toml, want] : cases) {
    Write("config.toml", toml);
    Result<Config> got = Load("");
    ASSERT_FALSE(got.ok()) << toml;
    EXPECT_EQ(got.status().message(), want) << toml;
  }
}

// The document has to be valid as a whole, so the missing value in [logging] fails the load
// although no setting reads that table. Keys repeated in the same spelling are an error, whereas
// port next to PORT is accepted in TOMLTest: letter case is ignored when settings are looked up,
// not when the document is parsed.
TEST_F(ConfigTest, InvalidDocumentsFail) {
  // 9223372036854775808 is one more than a signed 64-bit integer can hold. The number forms after
  // it break TOML's rules on leading zeros, doubled underscores, capital prefixes and signed
  // hexadecimal. The byte FF cannot occur in UTF-8.
  const std::string cases[] = {
      "[server\nport = 1",
      "[server]\nport = 1\nport = 2",
      "[server]\nport = 1\n[server]",
      "server.port = 1\n[server.port]",
      "[server]\nport = 1 address = \"a\"",
      "[server]\nport = 9223372036854775808",
      "[server]\nport = 0123",
      "[server]\nport = 1__0",
      "[server]\nport = 0X10",
      "[server]\nport = +0x10",
      "[server]\naddress = \"unterminated",
      "[database]\nname = \"\xFF\"",
      "[logging]\nlevel = ",
  };
  for (const std::string& toml : cases) {
    Write("config.toml", toml);
    Result<Config> got = Load("");
    ASSERT_FALSE(got.ok()) << toml;
    const std::string& message = got.status().message();
    // rfind with position 0 can match just at the start, so this is a prefix test; the wording
    // after the position is left open.
    EXPECT_EQ(message.rfind("toml: line ", 0), 0u) << message;
  }
}

// A syntax error names the place where the reader stopped.
TEST_F(ConfigTest, SyntaxErrorsNameLineAndColumn) {
  // Columns count from 1. "[server" has seven characters, so the missing bracket is noticed at
  // column 8; the repeated port is reported at its value, also column 8; the stray "y" is the
  // twentieth character of its line.
  const std::pair<std::string, std::string> cases[] = {
      {"[server\nport = 1", "toml: line 1, column 8: "},
      {"[server]\nport = 1\nport = 2", "toml: line 3, column 8: "},
      {"# comment\n\n[mqtt]\nbroker = \"tcp://x\" y", "toml: line 4, column 20: "},
  };
  for (const auto& [toml, want] : cases) {
    Write("config.toml", toml);
    Result<Config> got = Load("");
    ASSERT_FALSE(got.ok()) << toml;
    // Compares just the position; the reason that follows it is not fixed by this test.
    EXPECT_EQ(got.status().message().substr(0, want.size()), want) << got.status().message();
  }
}

// Gives a key of the requested number of parts, joined by one dot fewer: 3 gives "x.x.x". Values
// below 1 still give "x".
std::string DottedKey(int parts) {
  std::string key = "x";
  for (int i = 1; i < parts; ++i) key += ".x";
  return key;
}

// A key may have at most 32 parts. The first document puts 40 dots or more into places that are
// not keys, namely a comment, the string forms and an array of floats, and none of them may count.
// It ends with a key of exactly 32 parts, which passes under [other], so the limit applies to one
// dotted key and not to the whole path.
TEST_F(ConfigTest, OverlongKeysFailWithoutCrashing) {
  const std::string dots(40, '.');
  std::string floats;
  for (int i = 0; i < 40; ++i) floats += "1.5, ";
  Write("config.toml", "# " + dots + "\n[server]\naddress = \"" + dots + "\"\n" +
                           "jwt_secret = '''\n" + dots + "'''\n" +
                           "admin_password = \"\"\" \\\"\"\" " + dots + "\"\"\"\"\n" +
                           "admin_username = '" + dots + "'\n" +
                           "[other]\nfloats = [" + floats + "]\n" + DottedKey(32) + " = 1\n");
  Result<Config> got = Load("");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->Server.Address, dots);
  // In the file the value starts with a space and an escaped quote, so the two quotes after it do
  // not close the string. Of the four quotes at the end, the first belongs to the value and the
  // last three close it.
  EXPECT_EQ(got->Server.AdminPassword, " \"\"\" " + dots + "\"");

  // 33 is the first refused length. The long keys try the same limit in the three places where a
  // dotted key can stand: before a value, in a table header and inside an inline table.
  for (const std::string& toml : {DottedKey(33) + " = 1", DottedKey(200000) + " = 1",
                                  "[" + DottedKey(200000) + "]", "a = { " + DottedKey(200000) + " = 1 }"}) {
    Write("config.toml", toml);
    got = Load("");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), "toml: key with more than 32 parts");
  }
}

// Integers from the environment: base 10 with an optional sign, ASCII digits
// only, within 64 bits; anything else leaves the earlier layer in force.
TEST_F(ConfigTest, StrictIntegersFromTheEnvironment) {
  // "007" is accepted here although TOML refuses leading zeros, and "9_000" and "0x10" are refused
  // although TOML accepts them: the two layers have separate integer rules.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"9000", 9000},
      {"+9000", 9000},
      {"-1", -1},
      {"0", 0},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"letters", std::nullopt},
      {" 9000", std::nullopt},
      {"9000 ", std::nullopt},
      {"9000\n", std::nullopt},
      {"9000.0", std::nullopt},
      {"9_000", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"++1", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
  };
  // Three different fallback values show for each field that its own file value stayed in force.
  Write("config.toml", "[server]\nport = 7000\n[database]\nport = 7001\nmax_open_conns = 7002\n");
  for (const auto& [value, want] : cases) {
    for (const char* name : {"SERVER_PORT", "DB_PORT", "DB_MAX_OPEN_CONNS"}) ::setenv(name, value, 1);
    std::vector<std::string> warnings;
    Result<Config> got = Load("", &warnings);
    ASSERT_TRUE(got.ok()) << got.status().message();
    // One warning for each ignored value, which names it.
    EXPECT_EQ(warnings.size(), want ? 0u : 3u) << value;
    // The size check above does not stop the test, so the emptiness test keeps warnings[0] from
    // reading an empty vector.
    if (!want && !warnings.empty()) {
      EXPECT_EQ(warnings[0], "warning: SERVER_PORT=\"" + std::string(value) +
                                 "\" ignored: not a decimal integer");
    }
    EXPECT_EQ(got->Server.Port, want.value_or(7000)) << value;
    EXPECT_EQ(got->Database.Port, want.value_or(7001)) << value;
    EXPECT_EQ(got->Database.MaxOpenConns, want.value_or(7002)) << value;
  }
}

// What the file has that no setting reads, and a .env that cannot be read
// as a whole, each get one warning; what is read gets none.
TEST_F(ConfigTest, WarningsNameWhatIsPassedOver) {
  struct Case {
    const char* what;
    std::string toml;
    std::optional<std::string> dotenv;
    std::vector<std::string> want;  // in any order
  };
  const Case cases[] = {
      {"known names in any case", "[SERVER]\nPort = 1\n[mqtt]\ntopic = \"t\"\n", "TARVIX_CFG_EXTRA=1\n", {}},
      {"unknown keys and tables",
       "prot = 1\n[server]\nprot = 9000\nport = 9000\n[logging]\nlevel = 1\nfile = \"x\"\n"
       "[database.tls]\nca = \"x\"\n",
       {},
       {"warning: config.toml: unknown key prot ignored",
        "warning: config.toml: unknown key server.prot ignored",
        "warning: config.toml: unknown key logging ignored",
        "warning: config.toml: unknown key database.tls ignored"}},
      {"dotted keys and inline tables", "server.prot = 1\nmqtt = { topic = \"t\", qos = 1 }\n", {},
       {"warning: config.toml: unknown key server.prot ignored",
        "warning: config.toml: unknown key mqtt.qos ignored"}},
      {"malformed dotenv", "", "A=1\nB-C=2\n",
       {"warning: .env not applied: .env line 2: unexpected character in name"}},
      {"unterminated quote", "", "A=1\n\nB='x\nC=3\n",
       {"warning: .env not applied: .env line 3: unterminated quoted value"}},
      // Only names that begin as a setting's variable do, in any letter case.
      {"misspelt dotenv names", "",
       "ADMIN_PASWORD=1\nmqtt_topic=t\nSERVER_PROT=1\nDB_NAME=n\nDBNAME=n\nOTHER_APP_KEY=1\nJWT SECRET=k\n",
       {"warning: .env: ADMIN_PASWORD is not a setting; did you mean ADMIN_PASSWORD?",
        "warning: .env: mqtt_topic is not a setting; did you mean MQTT_TOPIC?",
        "warning: .env: SERVER_PROT is not a setting; did you mean SERVER_PORT?",
        "warning: .env: JWT SECRET is not a setting (a blank in the name); did you mean JWT_SECRET?"}},
  };
  for (const Case& c : cases) {
    Write("config.toml", c.toml);
    std::filesystem::remove(".env");
    if (c.dotenv) Write(".env", *c.dotenv);
    std::vector<std::string> warnings;
    Result<Config> got = Load("", &warnings);
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.status().message();
    std::vector<std::string> want = c.want;
    std::sort(want.begin(), want.end());
    std::sort(warnings.begin(), warnings.end());
    EXPECT_EQ(warnings, want) << c.what;
  }
}

// Switches: a TOML boolean in the file; in a variable the usual words for on
// and off in any letter case, anything else ignored with a warning.
TEST_F(ConfigTest, SwitchesFromTheFileAndTheEnvironment) {
  // The file says true, so a false result can come just from the variable, while true for "" and
  // "maybe" shows that the file's value stayed in force.
  Write("config.toml", "[mqtt]\ndevice_events = true\n");
  const std::pair<const char*, bool> cases[] = {
      {"", true}, {"false", false}, {"OFF", false}, {"0", false}, {"No", false},
      {"yes", true}, {"On", true}, {"1", true}, {"TRUE", true}, {"maybe", true},
  };
  for (const auto& [value, want] : cases) {
    ::setenv("MQTT_DEVICE_EVENTS", value, 1);
    std::vector<std::string> warnings;
    Result<Config> got = Load("", &warnings);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->MQTT.DeviceEvents, want) << value;
    // The conversion to string_view compares the characters; two const char pointers would compare
    // addresses.
    if (std::string_view(value) == "maybe") {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], "warning: MQTT_DEVICE_EVENTS=\"maybe\" ignored: not true or false");
    } else {
      // The streamed part is evaluated just when the expectation fails, and then the vector has at
      // least one element, so warnings[0] is valid.
      EXPECT_TRUE(warnings.empty()) << value << ": " << warnings[0];
    }
  }
}

// Time limits: 0 switches one off; a negative one stops the start, from the
// file or from the environment.
TEST_F(ConfigTest, TimeLimits) {
  // Covers 0 as a value of its own: it has to arrive as 0 and not be replaced by the default. Body
  // and connect timeouts are set nowhere and show the defaults, 60 and 10.
  Write("config.toml", "[server]\nheader_timeout = 0\n[database]\nacquire_timeout = 5\n");
  ::setenv("SERVER_WRITE_TIMEOUT", "7", 1);
  Result<Config> got = Load("");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->Server.HeaderTimeout, 0);
  EXPECT_EQ(got->Server.BodyTimeout, 60);
  EXPECT_EQ(got->Server.WriteTimeout, 7);
  EXPECT_EQ(got->Database.AcquireTimeout, 5);
  EXPECT_EQ(got->Database.ConnectTimeout, 10);

  ::setenv("DB_READ_TIMEOUT", "-1", 1);
  // "-1" is a well-formed integer, so it is not passed over with a warning as "letters" would be;
  // it reaches the setting and fails the load. The message names the setting, not the variable it
  // came from.
  got = Load("");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "database.read_timeout must not be negative");
  ::unsetenv("DB_READ_TIMEOUT");
  // The variable is unset first so that the negative value in the file is the one fault left.
  Write("config.toml", "[server]\nbody_timeout = -5\n");
  got = Load("");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "server.body_timeout must not be negative");
}

// The limits of requests and pages: their defaults, 0 to switch one off,
// and a negative one stops the start like a negative time limit.
TEST_F(ConfigTest, RequestAndPageLimits) {
  Result<Config> got = Load("");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->Server.MaxHeaderFields, 100);
  EXPECT_EQ(got->Server.RequestMemory, 268435456);
  EXPECT_EQ(got->Server.MinRequestRate, 1024);
  EXPECT_EQ(got->Server.MaxConnsPerClient, 0);
  EXPECT_EQ(got->Server.MaxPageBytes, 4194304);

  Write("config.toml", "[server]\nmax_header_fields = 0\nrequest_memory = 1048576\nmax_page_bytes = 0\n");
  ::setenv("SERVER_MAX_CONNS_PER_CLIENT", "8", 1);
  got = Load("");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->Server.MaxHeaderFields, 0);
  EXPECT_EQ(got->Server.RequestMemory, 1048576);
  EXPECT_EQ(got->Server.MaxConnsPerClient, 8);
  EXPECT_EQ(got->Server.MaxPageBytes, 0);
  ::unsetenv("SERVER_MAX_CONNS_PER_CLIENT");
  ::setenv("SERVER_MAX_PAGE_BYTES", "65536", 1);
  got = Load("");
  ::unsetenv("SERVER_MAX_PAGE_BYTES");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->Server.MaxPageBytes, 65536);

  const struct {
    const char* toml;
    const char* env;
    const char* message;
  } negative[] = {
      {"max_header_fields = -1", "SERVER_MAX_HEADER_FIELDS", "server.max_header_fields must not be negative"},
      {"request_memory = -1", "SERVER_REQUEST_MEMORY", "server.request_memory must not be negative"},
      {"min_request_rate = -1", "SERVER_MIN_REQUEST_RATE", "server.min_request_rate must not be negative"},
      {"max_conns_per_client = -1", "SERVER_MAX_CONNS_PER_CLIENT",
       "server.max_conns_per_client must not be negative"},
      {"max_page_bytes = -1", "SERVER_MAX_PAGE_BYTES", "server.max_page_bytes must not be negative"},
      {"login_failures_per_name = -1", "SERVER_LOGIN_FAILURES_PER_NAME",
       "server.login_failures_per_name must not be negative"},
      {"login_failures_per_address = -1", "SERVER_LOGIN_FAILURES_PER_ADDRESS",
       "server.login_failures_per_address must not be negative"},
      {"login_window = -1", "SERVER_LOGIN_WINDOW", "server.login_window must not be negative"},
      {"password_hash_threads = -1", "SERVER_PASSWORD_HASH_THREADS",
       "server.password_hash_threads must not be negative"},
  };
  for (const auto& c : negative) {
    Write("config.toml", std::string("[server]\n") + c.toml + "\n");
    got = Load("");
    ASSERT_FALSE(got.ok()) << c.toml;
    EXPECT_EQ(got.status().message(), c.message);
    Write("config.toml", "");
    ::setenv(c.env, "-1", 1);
    got = Load("");
    ::unsetenv(c.env);
    ASSERT_FALSE(got.ok()) << c.env;
    EXPECT_EQ(got.status().message(), c.message);
  }
}

// The log's sizes: defaults, the file, the environment over the file, and a
// negative size stops the start.
TEST_F(ConfigTest, LogSizes) {
  Result<Config> got = Load("");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->Log.QueueBytes, 8388608);
  EXPECT_EQ(got->Log.FieldBytes, 4096);

  Write("config.toml", "[log]\nqueue_bytes = 1024\nfield_bytes = 0\n");
  ::setenv("LOG_FIELD_BYTES", "64", 1);
  got = Load("");
  ::unsetenv("LOG_FIELD_BYTES");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->Log.QueueBytes, 1024);
  EXPECT_EQ(got->Log.FieldBytes, 64);

  ::setenv("LOG_QUEUE_BYTES", "-1", 1);
  got = Load("");
  ::unsetenv("LOG_QUEUE_BYTES");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "log.queue_bytes must not be negative");
}

// The console's status names: the default, the file, the environment over
// the file, blanks around names dropped, and anything but four different
// names stops the start.
TEST_F(ConfigTest, ConsoleStatusNames) {
  Result<Config> got = Load("");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(StatusNames(got->Console), (std::vector<std::string>{"Status 1", "Status 2", "Status 3", "Status 4"}));

  Write("config.toml", "[console]\nstatus_names = \" active , in maintenance,retired,\\tlost \"\n");
  got = Load("");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(StatusNames(got->Console), (std::vector<std::string>{"active", "in maintenance", "retired", "lost"}));
  ::setenv("CONSOLE_STATUS_NAMES", "Ein,Zwei,Drei,Vier 💡", 1);
  got = Load("");
  ::unsetenv("CONSOLE_STATUS_NAMES");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(StatusNames(got->Console), (std::vector<std::string>{"Ein", "Zwei", "Drei", "Vier 💡"}));

  for (const char* bad : {"", "a,b,c", "a,b,c,d,e", "a,b,,d", "a,b,c, ", "a,b,a,d", ",a,b,c", "a,b,c,d,"}) {
    Write("config.toml", std::string("[console]\nstatus_names = \"") + bad + "\"\n");
    got = Load("");
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.status().message(), "console.status_names must be four different names separated by commas");
    Write("config.toml", "");
    if (*bad == '\0') continue;  // an empty variable is no setting
    ::setenv("CONSOLE_STATUS_NAMES", bad, 1);
    got = Load("");
    ::unsetenv("CONSOLE_STATUS_NAMES");
    EXPECT_FALSE(got.ok()) << bad;
  }
}

}  // namespace
}  // namespace tarvix::config
