/*
 * Serves the console's built-in files: the route's "file" parameter is looked up by exact name,
 * and a hit is sent with a type taken from its extension.
 */
#include "console/console.h"

#include <algorithm>

#include "console/files.h"
#include "http/engine.h"

namespace tarvix::console {

namespace {

// default-src 'none' refuses every kind of resource not listed, so a font, say, would need its own
// directive here.
constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

std::string_view ContentType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
  };
  // Case-sensitive suffix match: "app.js" gives text/javascript, while "app.JS" falls through to
  // the binary type, which nosniff keeps browsers from running as a script.
  for (const auto& [extension, type] : kTypes) {
    if (name.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

// The binary search needs Files() sorted by name; lower_bound may stop at a later name, hence the
// equality check.
const File* Find(std::string_view name) {
  const std::vector<File>& files = Files();
  auto it = std::lower_bound(files.begin(), files.end(), name,
                             [](const File& f, std::string_view n) { return f.name < n; });
  return it != files.end() && it->name == name ? &*it : nullptr;
}

}  // namespace

boost::asio::awaitable<void> ServeFile(http::Context& c) {
  std::string_view name = c.Param("file");
  const File* file = Find(name.empty() ? "index.html" : name);
  if (file == nullptr) {
    co_await http::NotFound(c);
    co_return;
  }
  c.SetHeader("Content-Type", ContentType(file->name));
  c.SetHeader("Content-Security-Policy", kPolicy);
  c.SetHeader("X-Content-Type-Options", "nosniff");
  // A new binary brings new files under the same names: the browser asks
  // again instead of mixing old and new modules.
  c.SetHeader("Cache-Control", "no-cache");
  Status written = co_await c.Write(file->body);
  // A failed write is only recorded; no second answer is tried.
  if (!written.ok()) c.AddError(written.message());
}

}  // namespace tarvix::console
