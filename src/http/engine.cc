#include "http/engine.h"

#include <cxxabi.h>
#include <time.h>

#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include <boost/container/small_vector.hpp>
#include <boost/system/system_error.hpp>

#include "log/log.h"
#include "util/hex.h"
#include "util/string_map.h"

namespace tarvix::http {

namespace {

using boost::asio::awaitable;

// A route's chain and its place in Engine::Routes().
struct Entry {
  Chain chain;
  int index;
  HeadCheck refuses;
};

struct Route {
  std::vector<std::string> segments;  // a segment starting with ':' names a parameter
  Entry entry;
};

// The tables are searched with a string_view, without a copy per request.
using util::StringMap;

struct MethodTable {
  StringMap<Entry> exact;  // routes without parameters
  std::vector<Route> patterns;
};

// Held on the stack for paths of up to 8 segments: parameter routes split
// the path of every request they are tried on.
using Segments = boost::container::small_vector<std::string_view, 8>;

Segments SplitPath(std::string_view path) {
  Segments out;
  if (path.empty() || path[0] != '/') return out;
  size_t start = 1;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// Finds the route for `path`; fills the path parameters into `c` when given.
const Entry* Match(const MethodTable& table, std::string_view path, Context* c) {
  if (auto it = table.exact.find(path); it != table.exact.end()) return &it->second;
  if (table.patterns.empty()) return nullptr;
  Segments parts = SplitPath(path);
  for (const Route& route : table.patterns) {
    if (route.segments.size() != parts.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < parts.size() && ok; ++i) {
      const std::string& seg = route.segments[i];
      ok = seg[0] == ':' ? !parts[i].empty() : seg == parts[i];
    }
    if (!ok) continue;
    if (c != nullptr) {
      for (size_t i = 0; i < parts.size(); ++i) {
        if (route.segments[i][0] == ':') {
          c->AddParam(route.segments[i].substr(1), std::string(parts[i]));
        }
      }
    }
    return &route.entry;
  }
  return nullptr;
}

// Lexical clean of a slash-separated path: collapses slashes, drops "." and
// resolves ".." without going above the root.
std::string CleanPath(std::string_view p) {
  bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

void CollapseSlashes(std::string* s) {
  std::string out;
  out.reserve(s->size());
  for (char ch : *s) {
    if (ch == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(ch);
  }
  *s = std::move(out);
}

// The Location header carries a URI reference: bytes that may not stand in
// one (controls, blanks, non-ASCII, delimiters) are percent-encoded, so a
// decoded path can never split the header.
std::string EncodeLocationPath(std::string_view path) {
  using util::kUpperHexDigits;
  std::string out;
  out.reserve(path.size());
  for (unsigned char ch : path) {
    if (ch <= 0x20 || ch >= 0x7F || std::string_view("\"%<>\\^`{|}#?").find(static_cast<char>(ch)) !=
                                        std::string_view::npos) {
      out.push_back('%');
      out.push_back(kUpperHexDigits[ch >> 4]);
      out.push_back(kUpperHexDigits[ch & 0xF]);
    } else {
      out.push_back(static_cast<char>(ch));
    }
  }
  return out;
}

// Sends the client to `path`, the request's path with its trailing slash
// removed or added.
awaitable<void> Redirect(Context& c, std::string path) {
  if (auto prefix = c.Header("X-Forwarded-Prefix"); prefix && !prefix->empty()) {
    std::string cleaned;
    for (char ch : CleanPath(*prefix)) {
      if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '/' || ch == '-') cleaned.push_back(ch);
    }
    CollapseSlashes(&cleaned);
    path = cleaned + "/" + path;
  }
  CollapseSlashes(&path);
  std::string location = EncodeLocationPath(path);
  std::string_view target(c.request().target().data(), c.request().target().size());
  if (size_t q = target.find('?'); q != std::string_view::npos) location.append(target.substr(q));
  c.SetHeader("Location", location);
  if (c.request().method() == boost::beast::http::verb::get) {
    c.SetStatus(301);
    c.SetHeader("Content-Type", "text/html; charset=utf-8");
    std::string body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
    co_await c.Write(body);
  } else {
    c.SetStatus(307);
    co_await c.Write("");
  }
}

// "YYYY/MM/DD HH:MM:SS" in local time; `sep` goes between date and time.
std::string LocalTime(std::string_view sep) {
  time_t now = ::time(nullptr);
  struct tm tm;
  ::localtime_r(&now, &tm);
  char date[16], clock[16];
  ::strftime(date, sizeof date, "%Y/%m/%d", &tm);
  ::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
  return std::string(date) + std::string(sep) + clock;
}

// Headers whose values never reach a report: credentials of the standard
// kinds, and the signing key that a caller may name for its token at login.
bool IsCredential(std::string_view name) {
  for (std::string_view credential : {"Authorization", "Proxy-Authorization", "Cookie", "X-JWT-SECRET"}) {
    if (boost::beast::iequals(name, credential)) return true;
  }
  return false;
}

std::string RequestHead(const Request& request) {
  std::string head;
  // Target and values may hold bytes such as NEL or U+2028 that a reader of
  // the log takes for a line break: escaped like every outside text there.
  head.append(request.method_string());
  head.push_back(' ');
  log::AppendEscaped(&head, request.target());
  head.append(request.version() == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  for (const auto& field : request) {
    head.append(field.name_string());
    head.append(": ");
    if (IsCredential(field.name_string())) {
      head.push_back('*');
    } else {
      log::AppendEscaped(&head, field.value());
    }
    head.append("\r\n");
  }
  return head;
}

// The demangled name of a thrown type.
std::string TypeName(const std::type_info* type) {
  if (type == nullptr) return "unknown type";
  int failed = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &failed), std::free);
  return failed == 0 && name != nullptr ? name.get() : type->name();
}

}  // namespace

struct Engine::Tables {
  StringMap<MethodTable> methods;
};

Engine::Engine() : tables_(std::make_unique<Tables>()) {}
Engine::~Engine() = default;

void Engine::Use(HandlerFunc step) { global_.push_back(std::move(step)); }

void Engine::Handle(std::string_view method, std::string_view path, HandlerFunc handler) {
  Chain chain = global_;
  chain.push_back(std::move(handler));
  Add(method, std::string(path), std::move(chain));
}

Engine::Group Engine::NewGroup(std::string prefix, Chain middleware, HeadCheck refuses) {
  return Group(this, std::move(prefix), std::move(middleware), std::move(refuses));
}

void Engine::Group::Handle(std::string_view method, std::string_view path, HandlerFunc handler) {
  Chain chain = engine_->global_;
  chain.insert(chain.end(), middleware_.begin(), middleware_.end());
  chain.push_back(std::move(handler));
  std::string full = prefix_;
  if (!full.empty() && full.back() == '/' && !path.empty() && path[0] == '/') full.pop_back();
  full.append(path);
  engine_->Add(method, std::move(full), std::move(chain), refuses_);
}

void Engine::Add(std::string_view method, std::string path, Chain chain, HeadCheck refuses) {
  routes_.emplace_back(method, path);
  Entry entry{std::move(chain), static_cast<int>(routes_.size()) - 1, std::move(refuses)};
  MethodTable& table = tables_->methods.try_emplace(std::string(method)).first->second;
  if (path.find("/:") == std::string::npos) {
    table.exact.emplace(std::move(path), std::move(entry));
    return;
  }
  Route route;
  for (std::string_view seg : SplitPath(path)) route.segments.emplace_back(seg);
  route.entry = std::move(entry);
  table.patterns.push_back(std::move(route));
}

awaitable<void> Engine::Serve(Context& c) const {
  std::string_view method = c.method();
  const std::string& path = c.path();
  auto table = tables_->methods.find(method);
  if (table != tables_->methods.end()) {
    if (const Entry* entry = Match(table->second, path, &c)) {
      c.SetRoute(entry->index);
      c.SetChain(&entry->chain);
      co_await c.Next();
      co_return;
    }
    if (method != "CONNECT" && path != "/" && path.size() > 1) {
      std::string other = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
      if (Match(table->second, other, nullptr) != nullptr) {
        co_await Redirect(c, std::move(other));
        co_return;
      }
    }
  }
  c.SetStatus(404);
  c.SetChain(&global_);
  co_await c.Next();
  if (!c.written() && c.status() == 404) co_await NotFound(c);
}

bool Engine::RefusesHead(const Request& request, std::string_view path) const {
  auto method = request.method_string();
  auto table = tables_->methods.find(std::string_view(method.data(), method.size()));
  if (table == tables_->methods.end()) return false;
  const Entry* entry = Match(table->second, path, nullptr);
  return entry != nullptr && entry->refuses && entry->refuses(request);
}

awaitable<void> NotFound(Context& c) {
  c.SetStatus(404);
  c.SetHeader("Content-Type", "text/plain");
  co_await c.Write("404 page not found");
}

HandlerFunc Recovery() {
  return [](Context& c) -> awaitable<void> {
    std::exception_ptr panic;
    try {
      co_await c.Next();
    } catch (...) {
      panic = std::current_exception();
    }
    if (!panic) co_return;

    std::string value = "unknown panic";
    std::string type = "unknown type";
    bool broken = false;
    try {
      std::rethrow_exception(panic);
    } catch (...) {
      type = TypeName(abi::__cxa_current_exception_type());
      try {
        throw;
      } catch (const boost::system::system_error& e) {
        value = e.what();
        broken = e.code() == boost::system::errc::broken_pipe ||
                 e.code() == boost::system::errc::connection_reset;
      } catch (const std::exception& e) {
        value = e.what();
      } catch (...) {
      }
    }

    std::string report = "\n\n\x1b[31m" + LocalTime(" ") + " [Recovery] " + LocalTime(" - ") +
                         " panic recovered:\n";
    std::string shown = log::Escape(value);
    if (broken) {
      report += shown + "\n" + RequestHead(c.request());
    } else {
      // What was thrown, not a stack: by the time the step can look, the
      // stack has unwound to the scheduler's frames.
      report += RequestHead(c.request()) + "\n" + shown + "\n" + "thrown as " + type + "\n";
    }
    report += "\x1b[0m";
    log::Write(report);

    c.Abort();
    if (broken) {
      c.AddError(value);
      co_return;
    }
    if (!c.written()) {
      c.SetStatus(500);
      co_await c.Write("");
    }
  };
}

}  // namespace tarvix::http
