/*
 * Serves the console's built-in files and one generated text, settings.json. FileServer writes the
 * settings text once and returns a handler that shares it; each request then runs ServeFile, which
 * picks a body by name, sets the headers and writes it.
 */
#include "console/console.h"

#include <algorithm>
#include <memory>
#include <string>

#include "console/files.h"
#include "http/engine.h"
#include "json/json.h"

namespace tarvix::console {

namespace {

constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// The match is by ending and case-sensitive. "settings.json" ends in ".json" but not in ".js", so
// the order of the table does not matter.
std::string_view ContentType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".json", "application/json"},
  };
  for (const auto& [extension, type] : kTypes) {
    if (name.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

// A binary search, right only while Files() stays in byte order of name; null when the name is
// absent.
const File* Find(std::string_view name) {
  const std::vector<File>& files = Files();
  auto it = std::lower_bound(files.begin(), files.end(), name,
                             [](const File& f, std::string_view n) { return f.name < n; });
  return it != files.end() && it->name == name ? &*it : nullptr;
}

constexpr std::string_view kSettingsName = "settings.json";

boost::asio::awaitable<void> ServeFile(http::Context& c, std::string_view settings) {
  std::string_view name = c.Param("file");
  if (name.empty()) name = "index.html";
  // settings.json is answered before the list is searched, so a built-in file of that name would
  // not be reached.
  std::string_view body = settings;
  if (name != kSettingsName) {
    const File* file = Find(name);
    if (file == nullptr) {
      co_await http::NotFound(c);
      co_return;
    }
    body = file->body;
  }
  c.SetHeader("Content-Type", ContentType(name));
  c.SetHeader("Content-Security-Policy", kPolicy);
  c.SetHeader("X-Content-Type-Options", "nosniff");
  // A new binary brings new files under the same names: the browser asks
  // again instead of mixing old and new modules.
  c.SetHeader("Cache-Control", "no-cache");
  Status written = co_await c.Write(body);
  if (!written.ok()) c.AddError(written.message());
}

std::string SettingsJSON(const config::ConsoleConfig& config) {
  std::string out;
  json::Writer writer(&out);
  writer.BeginObject();
  writer.Key("status_names");
  writer.BeginArray();
  for (const std::string& name : config::StatusNames(config)) writer.String(name);
  writer.EndArray();
  writer.EndObject();
  return out;
}

}  // namespace

http::HandlerFunc FileServer(const config::ConsoleConfig& config) {
  auto settings = std::make_shared<const std::string>(SettingsJSON(config));
  // The coroutine gets only a view of the text, so the handler, which shares its ownership, has to
  // outlive the requests it started.
  return [settings](http::Context& c) { return ServeFile(c, *settings); };
}

}  // namespace tarvix::console
