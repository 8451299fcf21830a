#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <toml++/toml.h>

#include "config/env_file.h"

namespace tarvix::config {

namespace {

using Field = std::variant<std::string*, int64_t*, bool*>;

template <auto kSection, auto kMember>
Field FieldOf(Config& config) {
  return &(config.*kSection.*kMember);
}

// One setting: where the TOML file and the environment put it, and the field
// it fills. Both layers walk this table, so it is the only list of settings.
struct Setting {
  std::string_view table;
  std::string_view key;
  const char* env;
  Field (*field)(Config&);
  bool limit = false;  // a limit, which must not be negative
};
constexpr bool kLimit = true;

constexpr Setting kSettings[] = {
    {"server", "address", "SERVER_ADDRESS", FieldOf<&Config::Server, &ServerConfig::Address>},
    {"server", "port", "SERVER_PORT", FieldOf<&Config::Server, &ServerConfig::Port>},
    {"server", "jwt_secret", "JWT_SECRET", FieldOf<&Config::Server, &ServerConfig::JWTSecret>},
    {"server", "admin_username", "ADMIN_USERNAME", FieldOf<&Config::Server, &ServerConfig::AdminUsername>},
    {"server", "admin_password", "ADMIN_PASSWORD", FieldOf<&Config::Server, &ServerConfig::AdminPassword>},
    {"server", "header_timeout", "SERVER_HEADER_TIMEOUT",
     FieldOf<&Config::Server, &ServerConfig::HeaderTimeout>, kLimit},
    {"server", "body_timeout", "SERVER_BODY_TIMEOUT",
     FieldOf<&Config::Server, &ServerConfig::BodyTimeout>, kLimit},
    {"server", "write_timeout", "SERVER_WRITE_TIMEOUT",
     FieldOf<&Config::Server, &ServerConfig::WriteTimeout>, kLimit},
    {"server", "max_header_fields", "SERVER_MAX_HEADER_FIELDS",
     FieldOf<&Config::Server, &ServerConfig::MaxHeaderFields>, kLimit},
    {"server", "request_memory", "SERVER_REQUEST_MEMORY",
     FieldOf<&Config::Server, &ServerConfig::RequestMemory>, kLimit},
    {"server", "min_request_rate", "SERVER_MIN_REQUEST_RATE",
     FieldOf<&Config::Server, &ServerConfig::MinRequestRate>, kLimit},
    {"server", "max_conns_per_client", "SERVER_MAX_CONNS_PER_CLIENT",
     FieldOf<&Config::Server, &ServerConfig::MaxConnsPerClient>, kLimit},
    {"server", "max_page_bytes", "SERVER_MAX_PAGE_BYTES",
     FieldOf<&Config::Server, &ServerConfig::MaxPageBytes>, kLimit},
    {"server", "login_failures_per_name", "SERVER_LOGIN_FAILURES_PER_NAME",
     FieldOf<&Config::Server, &ServerConfig::LoginFailuresPerName>, kLimit},
    {"server", "login_failures_per_address", "SERVER_LOGIN_FAILURES_PER_ADDRESS",
     FieldOf<&Config::Server, &ServerConfig::LoginFailuresPerAddress>, kLimit},
    {"server", "login_window", "SERVER_LOGIN_WINDOW",
     FieldOf<&Config::Server, &ServerConfig::LoginWindow>, kLimit},
    {"server", "trusted_proxies", "SERVER_TRUSTED_PROXIES", FieldOf<&Config::Server, &ServerConfig::TrustedProxies>},
    {"server", "password_hash_threads", "SERVER_PASSWORD_HASH_THREADS",
     FieldOf<&Config::Server, &ServerConfig::PasswordHashThreads>, kLimit},
    {"mqtt", "broker", "MQTT_BROKER", FieldOf<&Config::MQTT, &MQTTConfig::Broker>},
    {"mqtt", "client_id", "MQTT_CLIENT_ID", FieldOf<&Config::MQTT, &MQTTConfig::ClientID>},
    {"mqtt", "username", "MQTT_USERNAME", FieldOf<&Config::MQTT, &MQTTConfig::Username>},
    {"mqtt", "password", "MQTT_PASSWORD", FieldOf<&Config::MQTT, &MQTTConfig::Password>},
    {"mqtt", "topic", "MQTT_TOPIC", FieldOf<&Config::MQTT, &MQTTConfig::Topic>},
    {"mqtt", "device_events", "MQTT_DEVICE_EVENTS", FieldOf<&Config::MQTT, &MQTTConfig::DeviceEvents>},
    {"mqtt", "ca_file", "MQTT_CA_FILE", FieldOf<&Config::MQTT, &MQTTConfig::CAFile>},
    {"mqtt", "cert_file", "MQTT_CERT_FILE", FieldOf<&Config::MQTT, &MQTTConfig::CertFile>},
    {"mqtt", "key_file", "MQTT_KEY_FILE", FieldOf<&Config::MQTT, &MQTTConfig::KeyFile>},
    {"database", "host", "DB_HOST", FieldOf<&Config::Database, &DatabaseConfig::Host>},
    {"database", "port", "DB_PORT", FieldOf<&Config::Database, &DatabaseConfig::Port>},
    {"database", "user", "DB_USER", FieldOf<&Config::Database, &DatabaseConfig::User>},
    {"database", "password", "DB_PASSWORD", FieldOf<&Config::Database, &DatabaseConfig::Password>},
    {"database", "name", "DB_NAME", FieldOf<&Config::Database, &DatabaseConfig::Name>},
    {"database", "max_open_conns", "DB_MAX_OPEN_CONNS",
     FieldOf<&Config::Database, &DatabaseConfig::MaxOpenConns>},
    {"database", "connect_timeout", "DB_CONNECT_TIMEOUT",
     FieldOf<&Config::Database, &DatabaseConfig::ConnectTimeout>, kLimit},
    {"database", "read_timeout", "DB_READ_TIMEOUT",
     FieldOf<&Config::Database, &DatabaseConfig::ReadTimeout>, kLimit},
    {"database", "write_timeout", "DB_WRITE_TIMEOUT",
     FieldOf<&Config::Database, &DatabaseConfig::WriteTimeout>, kLimit},
    {"database", "acquire_timeout", "DB_ACQUIRE_TIMEOUT",
     FieldOf<&Config::Database, &DatabaseConfig::AcquireTimeout>, kLimit},
    {"log", "queue_bytes", "LOG_QUEUE_BYTES", FieldOf<&Config::Log, &LogConfig::QueueBytes>, kLimit},
    {"log", "field_bytes", "LOG_FIELD_BYTES", FieldOf<&Config::Log, &LogConfig::FieldBytes>, kLimit},
    {"console", "status_names", "CONSOLE_STATUS_NAMES", FieldOf<&Config::Console, &ConsoleConfig::StatusNames>},
};

// The settings whose values are never shown.
bool IsSecret(const Setting& setting) {
  return setting.key.ends_with("password") || setting.key.ends_with("secret");
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::Unavailable("open " + path + ": " + std::generic_category().message(errno));
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      content.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return Status::Unavailable("read " + path + ": " + std::generic_category().message(err));
    }
  }
  ::close(fd);
  return content;
}

// Lower-cases a name of the file character by character. The names it is
// compared with are ASCII, and besides A-Z only U+0130 (capital I with dot)
// and U+212A (Kelvin sign) lower-case to ASCII letters.
std::string LowerCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (s.substr(i, 2) == "\xC4\xB0") {
      out += 'i';
      i += 1;
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The nodes of `table` whose key names `name`: first those that match only
// after lower-casing, then the exact match, so that the exact one is decoded
// last and wins.
std::vector<const toml::node*> Matches(const toml::table& table, std::string_view name) {
  std::vector<const toml::node*> nodes;
  const toml::node* exact = nullptr;
  for (const auto& [key, node] : table) {
    if (key.str() == name) {
      exact = &node;
    } else if (LowerCase(key.str()) == name) {
      nodes.push_back(&node);
    }
  }
  if (exact != nullptr) nodes.push_back(exact);
  return nodes;
}

std::string TypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "local date";
    case toml::node_type::time: return "local time";
    case toml::node_type::date_time:
      return node.as_date_time()->get().is_local() ? "local date-time" : "offset date-time";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return node.as_table()->is_inline() ? "inline table" : "table";
    case toml::node_type::none: break;
  }
  return "value";
}

std::string Target(const Setting& setting) {
  return std::string(setting.table) + "." + std::string(setting.key);
}

Status DecodeValue(const toml::node& node, const Setting& setting, Config* config) {
  Field field = setting.field(*config);
  bool text = std::holds_alternative<std::string*>(field);
  if (const auto* s = node.as_string(); s != nullptr && text) {
    *std::get<std::string*>(field) = s->get();
    return Status::OK();
  }
  if (const auto* i = node.as_integer(); i != nullptr && std::holds_alternative<int64_t*>(field)) {
    *std::get<int64_t*>(field) = i->get();
    return Status::OK();
  }
  const bool flag = std::holds_alternative<bool*>(field);
  if (const auto* b = node.as_boolean(); b != nullptr && flag) {
    *std::get<bool*>(field) = b->get();
    return Status::OK();
  }
  std::string kind = text ? "text" : flag ? "boolean" : "integer";
  // A header or dotted key below a field asks for a table where a value
  // belongs; this is a fault of the file's shape, not of a value.
  if (const auto* t = node.as_table(); t != nullptr && !t->is_inline()) {
    return Status::InvalidArgument("cannot use " + kind + " field " + Target(setting) + " as a table");
  }
  return Status::InvalidArgument("toml: cannot decode " + TypeName(node) + " into " + kind + " field " +
                       Target(setting));
}

// toml++ builds and frees the tables of a dotted key recursively, one stack
// frame per part, so a key of some ten thousand parts overflows the stack;
// its own limit covers only nested values. No key of a real configuration
// comes close to this bound.
constexpr int kMaxKeyParts = 32;

// Whether some key has more than kMaxKeyParts parts. Outside strings and
// comments every '.' of a key lies between two of the characters below,
// and any other token holds at most one '.', so counting the dots between
// them bounds the parts of every key.
bool HasOverlongKey(std::string_view doc) {
  int dots = 0;
  for (size_t i = 0; i < doc.size(); ++i) {
    char c = doc[i];
    if (c == '.') {
      if (++dots >= kMaxKeyParts) return true;
    } else if (c == '#') {
      i = std::min(doc.find('\n', i), doc.size()) - 1;
    } else if (c == '"' || c == '\'') {
      const std::string_view triple = c == '"' ? R"(""")" : "'''";
      if (doc.substr(i, 3) == triple) {
        // Multi-line string: ends after the first run of three to five
        // quotes, as a closing delimiter may absorb two quotes of content.
        size_t j = i + 3;
        for (; j < doc.size(); ++j) {
          if (c == '"' && doc[j] == '\\') {
            ++j;
          } else if (doc.substr(j, 3) == triple) {
            break;
          }
        }
        while (j < doc.size() && doc[j] == c) ++j;
        i = j - 1;
      } else {
        size_t j = i + 1;
        for (; j < doc.size() && doc[j] != c && doc[j] != '\n'; ++j) {
          if (c == '"' && doc[j] == '\\') ++j;
        }
        i = std::min(j, doc.size() - 1);
      }
    } else if (std::string_view(",{}[]=\n").find(c) != std::string_view::npos) {
      dots = 0;
    }
  }
  return false;
}

// Whether `name`, as the file spells it, names one of `known`: exactly or
// after lower-casing, as Matches compares.
bool Known(std::string_view name, const std::vector<std::string_view>& known) {
  std::string lower = LowerCase(name);
  for (std::string_view k : known) {
    if (k == name || k == lower) return true;
  }
  return false;
}

// One warning for each key of the document that no setting reads: an
// unknown table (its keys unnamed), or an unknown key of a known table.
void WarnAboutUnknownKeys(const toml::table& document, const std::string& file,
                          std::vector<std::string>* warnings) {
  auto warn = [&](const std::string& key) {
    warnings->push_back("warning: " + file + ": unknown key " + key + " ignored");
  };
  std::vector<std::string_view> tables;
  for (const Setting& setting : kSettings) tables.push_back(setting.table);
  for (const auto& [table_key, section] : document) {
    std::string_view table_name = table_key.str();
    if (!Known(table_name, tables)) {
      warn(std::string(table_name));
      continue;
    }
    const toml::table* table = section.as_table();
    if (table == nullptr) continue;  // an error of its own
    std::string lower = LowerCase(table_name);
    std::vector<std::string_view> keys;
    for (const Setting& setting : kSettings) {
      if (setting.table == table_name || setting.table == lower) keys.push_back(setting.key);
    }
    for (const auto& [key, value] : *table) {
      if (!Known(key.str(), keys)) warn(std::string(table_name) + "." + std::string(key.str()));
    }
  }
}

Status DecodeTOML(const std::string& content, const std::string& file, Config* config,
                  std::vector<std::string>* warnings) {
  if (HasOverlongKey(content)) {
    return Status::InvalidArgument("toml: key with more than " + std::to_string(kMaxKeyParts) + " parts");
  }
  toml::table document;
  // The system's toml++ is built with exceptions only; the parse error stops
  // here and leaves as a Status.
  try {
    document = toml::parse(std::string_view(content));
  } catch (const toml::parse_error& e) {
    const toml::source_position& at = e.source().begin;
    return Status::InvalidArgument("toml: line " + std::to_string(at.line) + ", column " +
                         std::to_string(at.column) + ": " + std::string(e.description()));
  }
  for (const Setting& setting : kSettings) {
    for (const toml::node* section : Matches(document, setting.table)) {
      const toml::table* table = section->as_table();
      if (table == nullptr) {
        return Status::InvalidArgument("toml: cannot decode " + TypeName(*section) + " into table " +
                             std::string(setting.table));
      }
      for (const toml::node* value : Matches(*table, setting.key)) {
        Status status = DecodeValue(*value, setting, config);
        if (!status.ok()) return status;
      }
    }
  }
  WarnAboutUnknownKeys(document, file, warnings);
  return Status::OK();
}

// Base 10, an optional sign, ASCII digits only, within 64 bits.
std::optional<int64_t> ParseInteger(std::string_view s) {
  // from_chars takes a '-' but no '+'.
  std::string_view number = !s.empty() && s[0] == '+' ? s.substr(1) : s;
  std::string_view digits = !s.empty() && s[0] == '-' ? number.substr(1) : number;
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// "true", "1", "yes" or "on" and their opposites, in any letter case.
std::optional<bool> ParseBoolean(std::string_view s) {
  const std::string word = LowerCase(s);
  if (word == "true" || word == "1" || word == "yes" || word == "on") return true;
  if (word == "false" || word == "0" || word == "no" || word == "off") return false;
  return std::nullopt;
}

// The number of single-character edits that turn `a` into `b`, letter case
// aside.
size_t EditDistance(std::string_view a, std::string_view b) {
  const std::string x = LowerCase(a), y = LowerCase(b);
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

// A name of .env that no setting reads but that begins as a setting's
// variable does (its first word and '_', in any letter case, a blank for
// the '_' too) is most likely a misspelt setting: one warning with the
// closest variable.
void WarnAboutUnknownName(std::string_view name, std::vector<std::string>* warnings) {
  std::string spelt = LowerCase(name);
  std::replace(spelt.begin(), spelt.end(), ' ', '_');
  bool prefixed = false;
  const char* closest = nullptr;
  size_t distance = 0;
  for (const Setting& setting : kSettings) {
    std::string_view env = setting.env;
    if (env == name) return;
    std::string_view prefix = env.substr(0, env.find('_') + 1);
    prefixed = prefixed || spelt.starts_with(LowerCase(prefix));
    size_t d = EditDistance(name, env);
    if (closest == nullptr || d < distance) closest = setting.env, distance = d;
  }
  if (!prefixed) return;
  std::string why = name.find(' ') != std::string_view::npos ? " (a blank in the name)" : "";
  warnings->push_back("warning: .env: " + std::string(name) + " is not a setting" + why + "; did you mean " +
                      closest + "?");
}

// Adds the names of ./.env that the environment does not have yet, even
// empty ones; a file that cannot be read or parsed changes nothing, and one
// that cannot be parsed is named in a warning.
void ApplyDotEnv(std::vector<std::string>* warnings) {
  Result<std::string> content = ReadFile(".env");
  if (!content.ok()) return;
  Result<std::vector<EnvEntry>> entries = ParseEnvFile(*content);
  if (!entries.ok()) {
    warnings->push_back("warning: .env not applied: " + entries.status().message());
    return;
  }
  for (const EnvEntry& entry : *entries) {
    WarnAboutUnknownName(entry.name, warnings);
    ::setenv(entry.name.c_str(), entry.value.c_str(), /*overwrite=*/0);
  }
}

void ApplyEnvironment(Config* config, std::vector<std::string>* warnings) {
  for (const Setting& setting : kSettings) {
    const char* value = std::getenv(setting.env);
    if (value == nullptr || *value == '\0') continue;
    Field field = setting.field(*config);
    if (auto* text = std::get_if<std::string*>(&field)) {
      **text = value;
    } else if (auto* flag = std::get_if<bool*>(&field)) {
      if (std::optional<bool> on = ParseBoolean(value)) {
        **flag = *on;
      } else {
        warnings->push_back("warning: " + std::string(setting.env) + "=\"" + value +
                            "\" ignored: not true or false");
      }
    } else if (std::optional<int64_t> number = ParseInteger(value)) {
      *std::get<int64_t*>(field) = *number;
    } else {
      warnings->push_back("warning: " + std::string(setting.env) + "=\"" + value +
                          "\" ignored: not a decimal integer");
    }
  }
}

// A text as a TOML basic string.
std::string Quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out + '"';
}

}  // namespace

std::vector<SettingText> Describe(Config config) {
  std::vector<SettingText> out;
  for (const Setting& setting : kSettings) {
    Field field = setting.field(config);
    std::string value;
    if (const auto* text = std::get_if<std::string*>(&field)) {
      value = IsSecret(setting) ? ((*text)->empty() ? "(empty)" : "(set)") : Quoted(**text);
    } else if (const auto* flag = std::get_if<bool*>(&field)) {
      value = **flag ? "true" : "false";
    } else {
      value = std::to_string(*std::get<int64_t*>(field));
    }
    out.push_back({Target(setting), setting.env, std::move(value)});
  }
  return out;
}

Result<Config> Load(std::string_view path, std::vector<std::string>* warnings) {
  std::vector<std::string> ignored;
  if (warnings == nullptr) warnings = &ignored;
  Config config;
  std::string file(path.empty() ? "config.toml" : path);
  struct stat info;
  if (::stat(file.c_str(), &info) == 0) {
    Result<std::string> content = ReadFile(file);
    if (!content.ok()) return content.status();
    Status status = DecodeTOML(*content, file, &config, warnings);
    if (!status.ok()) return status;
  }
  ApplyDotEnv(warnings);
  ApplyEnvironment(&config, warnings);
  for (const Setting& setting : kSettings) {
    if (setting.limit && *std::get<int64_t*>(setting.field(config)) < 0) {
      return Status::InvalidArgument(Target(setting) + " must not be negative");
    }
  }
  if (StatusNames(config.Console).empty()) {
    return Status::InvalidArgument("console.status_names must be four different names separated by commas");
  }
  return config;
}

std::vector<std::string> StatusNames(const ConsoleConfig& console) {
  constexpr size_t kStatuses = 4;
  std::vector<std::string> names;
  std::string_view rest = console.StatusNames;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view name = rest.substr(0, comma);
    size_t first = name.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    name = name.substr(first, name.find_last_not_of(" \t") + 1 - first);
    if (std::find(names.begin(), names.end(), name) != names.end()) return {};
    names.emplace_back(name);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (names.size() != kStatuses) return {};
  return names;
}

}  // namespace tarvix::config
