// The API document (docs/openapi.yaml) against the route table: every route
// is documented and every documented operation is a route.
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "handler/handler.h"
#include "http/engine.h"
#include "server/server.h"

namespace tarvix::server {
namespace {

using Route = std::pair<std::string, std::string>;  // (METHOD, /path/:param)

// "/devices/{id}" -> "/devices/:id".
std::string RoutePath(std::string path) {
  std::string out;
  for (char ch : path) {
    if (ch == '{') {
      out += ':';
    } else if (ch != '}') {
      out += ch;
    }
  }
  return out;
}

// Gives npos for an empty line or one of spaces only, so a caller must test for that before using
// the result as an index.
size_t Indent(const std::string& line) { return line.find_first_not_of(' '); }

// The operations under the top-level "paths:" key, read line by line: a path
// is a key indented by two spaces, an operation an HTTP method indented by
// four below it. Anything deeper (parameters, responses) is skipped.
std::vector<Route> DocumentedRoutes(std::istream& in) {
  static const std::set<std::string> kMethods = {"get",  "put",     "post",  "delete",
                                                 "head", "options", "patch", "trace"};
  std::vector<Route> routes;
  std::string line, path;
  bool in_paths = false;
  while (std::getline(in, line)) {
    // With CRLF line ends the carriage return would stay on the line and the exact comparison with
    // "paths:" below would fail.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t indent = Indent(line);
    if (indent == std::string::npos || line[indent] == '#') continue;
    // The key runs up to the first colon: "    get:" gives indent 4 and key "get". Without a colon
    // the count is larger than the line, and substr stops at the line's end.
    std::string key = line.substr(indent, line.find(':', indent) - indent);
    if (indent == 0) {
      // Each key at the left margin decides this anew, so the next one after "paths:" ends the
      // section.
      in_paths = line == "paths:";
      continue;
    }
    if (!in_paths) continue;
    if (indent == 2 && key.starts_with('/')) {
      // The path stays in force until the next path key, so all the methods listed below it are
      // paired with it.
      path = RoutePath(key);
    } else if (indent == 4 && kMethods.contains(key)) {
      std::string method = key;
      std::transform(method.begin(), method.end(), method.begin(), ::toupper);
      routes.emplace_back(method, path);
    }
  }
  return routes;
}

// Both "/not-a-path" and "/b" are indented like paths but stand under other top-level keys, and
// "parameters" is indented like a method without being one. None of them may show up in the
// result, which also keeps the order of the document.
TEST(OpenAPIReaderTest, ReadsOnlyTheOperationsOfThePathsTable) {
  std::istringstream doc(
      "openapi: 3.1.0\n"
      "info:\n"
      "  title: x\n"
      "  /not-a-path: {}\n"
      "paths:\n"
      "  # a comment\n"
      "  /a:\n"
      "    get:\n"
      "      responses:\n"
      "        '200':\n"
      "          description: get: not an operation\n"
      "  /a/{id}/b/{name}:\n"
      "    parameters: []\n"
      "    put:\n"
      "      summary: x\n"
      "    delete: {}\n"
      "components:\n"
      "  /b:\n"
      "    post: {}\n");
  EXPECT_EQ(DocumentedRoutes(doc),
            (std::vector<Route>{{"GET", "/a"}, {"PUT", "/a/:id/b/:name"}, {"DELETE", "/a/:id/b/:name"}}));
}

TEST(OpenAPITest, DocumentAndRouteTableAgree) {
  std::ifstream file(TARVIX_OPENAPI_FILE);
  // Reading a file that did not open would give an empty list, and every route would then be
  // reported as undocumented.
  ASSERT_TRUE(file) << "cannot open " << TARVIX_OPENAPI_FILE;
  std::vector<Route> documented = DocumentedRoutes(file);

  // Declared before the engine, which is handed its address, so that it is destroyed after the
  // engine.
  handler::Handler h;
  http::Engine engine;
  BuildEngine(&engine, &h, "key");
  const std::vector<Route>& registered = engine.Routes();

  std::set<Route> doc_set(documented.begin(), documented.end());
  std::set<Route> route_set(registered.begin(), registered.end());
  // A set drops repeats: if GET /a were listed twice, the list would count two and the set one.
  EXPECT_EQ(doc_set.size(), documented.size()) << "an operation is documented twice";
  // Each direction has its own loop, and the expectations do not stop the test, so one run lists
  // every mismatch.
  for (const Route& r : registered) {
    EXPECT_TRUE(doc_set.contains(r)) << r.first << " " << r.second << " is a route but not documented";
  }
  for (const Route& r : documented) {
    EXPECT_TRUE(route_set.contains(r)) << r.first << " " << r.second << " is documented but not a route";
  }
}

}  // namespace
}  // namespace tarvix::server
