// The request target of an HTTP request turned into the path the router
// matches: origin form ("/a%20b?q" gives "/a b"), absolute form (its path,
// "/" when empty) and "*". Anything else is malformed and answered with 400.
//
// Thread safety: a pure function, safe from any thread; the result is the
// caller's.
#ifndef TARVIX_HTTP_TARGET_H_
#define TARVIX_HTTP_TARGET_H_

#include <optional>
#include <string>
#include <string_view>

namespace tarvix::http {

// The percent-decoded path of `target`, without the query; nullopt when the
// target is malformed.
std::optional<std::string> DecodedPath(std::string_view target);

}  // namespace tarvix::http

#endif  // TARVIX_HTTP_TARGET_H_
