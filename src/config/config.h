// Config: the one configuration record of the process. Load merges four
// layers, each overriding the one before: built-in defaults, the TOML file
// (config.toml), the .env file (which feeds the process environment) and the
// environment variables. It is read once at start and never reloaded.
//
// Thread safety: Load sets variables of the process environment from the .env
// file, so it must run alone, on the entry thread before any other thread
// starts. The Config it returns is the caller's, a plain value that is only
// read afterwards and may then be read from any thread.
#ifndef TARVIX_CONFIG_CONFIG_H_
#define TARVIX_CONFIG_CONFIG_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace tarvix::config {

struct ServerConfig {
  std::string Address = "0.0.0.0";  // SERVER_ADDRESS
  int64_t Port = 8080;              // SERVER_PORT
  std::string JWTSecret;            // JWT_SECRET
  std::string AdminUsername;        // ADMIN_USERNAME
  std::string AdminPassword;        // ADMIN_PASSWORD
  // Time limits in seconds; 0 is no limit. A request head must be complete
  // this long after its first byte; a body may not pause, nor an answer's
  // write stall, longer than its limit.
  int64_t HeaderTimeout = 60;  // SERVER_HEADER_TIMEOUT
  int64_t BodyTimeout = 60;    // SERVER_BODY_TIMEOUT
  int64_t WriteTimeout = 60;   // SERVER_WRITE_TIMEOUT
  // Limits of requests; 0 is no limit. Header fields per request; bytes of
  // request heads and bodies held by all connections together; bytes per
  // second a head and body must average once they take more than 10 s;
  // connections open at once from one peer address.
  int64_t MaxHeaderFields = 100;         // SERVER_MAX_HEADER_FIELDS
  int64_t RequestMemory = 256 << 20;     // SERVER_REQUEST_MEMORY
  int64_t MinRequestRate = 1024;         // SERVER_MIN_REQUEST_RATE
  int64_t MaxConnsPerClient = 0;         // SERVER_MAX_CONNS_PER_CLIENT
  // A page of GET /devices ends after the row that takes its answer to this
  // many bytes or past it; 0 is no limit.
  int64_t MaxPageBytes = 4194304;  // SERVER_MAX_PAGE_BYTES
  // Login throttling: failed logins allowed per account name and client
  // address, and per client address, within a window of this many seconds;
  // 0 switches a count (the window: both) off.
  int64_t LoginFailuresPerName = 10;      // SERVER_LOGIN_FAILURES_PER_NAME
  int64_t LoginFailuresPerAddress = 100;  // SERVER_LOGIN_FAILURES_PER_ADDRESS
  int64_t LoginWindow = 600;              // SERVER_LOGIN_WINDOW
  // Proxy addresses, separated by commas, whose X-Forwarded-For names the
  // client; empty: the client is the peer.
  std::string TrustedProxies;             // SERVER_TRUSTED_PROXIES
  // Threads that hash passwords, and so hashes at once; 0 is half of the
  // processors, at least one.
  int64_t PasswordHashThreads = 0;        // SERVER_PASSWORD_HASH_THREADS
};

struct MQTTConfig {
  std::string Broker = "tcp://127.0.0.1:1883";  // MQTT_BROKER; empty switches MQTT off
  std::string ClientID = "tarvix-iot-core";    // MQTT_CLIENT_ID
  std::string Username;                        // MQTT_USERNAME
  std::string Password;                        // MQTT_PASSWORD
  std::string Topic = "tarvix/iot";            // MQTT_TOPIC
  // Publish each device created, updated or deleted to <Topic>/devices/<id>.
  bool DeviceEvents = false;                   // MQTT_DEVICE_EVENTS
  // PEM files for a broker over TLS: the authorities trusted in place of the
  // system's, and the client's certificate (chain) and its key.
  std::string CAFile;                          // MQTT_CA_FILE
  std::string CertFile;                        // MQTT_CERT_FILE
  std::string KeyFile;                         // MQTT_KEY_FILE
};

struct DatabaseConfig {
  std::string Host = "127.0.0.1";  // DB_HOST
  int64_t Port = 3306;             // DB_PORT
  std::string User = "root";       // DB_USER
  std::string Password;            // DB_PASSWORD
  std::string Name = "tarvixiot";  // DB_NAME
  // Bound on connections open at once; requests wait for a free one, so a
  // burst of clients never exhausts the server's connection limit.
  int64_t MaxOpenConns = 64;       // DB_MAX_OPEN_CONNS
  // Time limits in seconds; 0 is no limit. Connecting, each network read and
  // each write of a connection, and a request's wait for a free connection.
  int64_t ConnectTimeout = 10;  // DB_CONNECT_TIMEOUT
  int64_t ReadTimeout = 30;     // DB_READ_TIMEOUT
  int64_t WriteTimeout = 30;    // DB_WRITE_TIMEOUT
  int64_t AcquireTimeout = 30;  // DB_ACQUIRE_TIMEOUT
};

struct LogConfig {
  // Bytes of lines waiting to be written before further lines are dropped
  // (and counted), so that a slow reader of the log never holds a request.
  int64_t QueueBytes = 8 << 20;  // LOG_QUEUE_BYTES
  // Bytes of a request's method and path kept in its log line.
  int64_t FieldBytes = 4096;     // LOG_FIELD_BYTES
};

struct ConsoleConfig {
  // The names of device statuses 1 to 4 as the browser console shows them:
  // four different names, separated by commas; blanks around a name are
  // dropped.
  std::string StatusNames = "Status 1,Status 2,Status 3,Status 4";  // CONSOLE_STATUS_NAMES
};

struct Config {
  ServerConfig Server;      // [server]
  MQTTConfig MQTT;          // [mqtt]
  DatabaseConfig Database;  // [database]
  LogConfig Log;            // [log]
  ConsoleConfig Console;    // [console]
};

// Builds a fresh Config. `path` names the TOML file; empty means
// "config.toml" in the working directory. May add variables from .env to the
// process environment. Fails only when the TOML file exists but cannot be read
// ("open <path>: <reason>", "read <path>: <reason>") or is not a valid
// document for the record ("toml: ...", except "cannot use <kind> field
// <table>.<key> as a table" for a table header or dotted key below a field).
// A negative time limit or log size fails as "<table>.<key> must not be
// negative"; status names other than four different ones fail as
// "console.status_names must be four different names separated by commas".
// A syntax error names its place: "toml: line L, column C: ...".
// When `warnings` is given, Load adds one "warning: ..." line to it for each
// thing it passed over: a malformed .env (with its line), a name of .env
// that no setting reads but that begins as settings' variables do (SERVER_,
// DB_, ...; naming the closest one), an unknown key of the TOML file, an
// integer setting of the environment that is no decimal integer. Error and
// warning texts may quote the file's keys, the .env file's names and the
// environment's values; escape them before logging.
Result<Config> Load(std::string_view path, std::vector<std::string>* warnings = nullptr);

// One setting as it stands in `config`, for showing it: "table.key", its
// environment variable, and its value as TOML would write it (a text in
// quotes, escaped), or "(set)" or "(empty)" for a secret.
struct SettingText {
  std::string name;
  std::string env;
  std::string value;
};
std::vector<SettingText> Describe(Config config);

// The four status names of `console` (as Load accepts it), blanks around
// them dropped; empty when the setting is not four different names.
std::vector<std::string> StatusNames(const ConsoleConfig& console);

}  // namespace tarvix::config

#endif  // TARVIX_CONFIG_CONFIG_H_
