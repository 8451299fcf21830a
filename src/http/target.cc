#include "http/target.h"

#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>

namespace tarvix::http {

namespace {

// Characters that stand for themselves in an origin-form target: RFC 3986's
// unreserved characters, sub-delims, ":", "@", "/" and "?".
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (unsigned char c : std::string_view("-._~!$&'()*+,;=:@/?")) plain[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) plain[c] = plain[c - 'a' + 'A'] = true;
  for (int c = '0'; c <= '9'; ++c) plain[c] = true;
  return plain;
}();

}  // namespace

std::optional<std::string> DecodedPath(std::string_view target) {
  // Most targets hold nothing to decode or check: their path is the text up
  // to the first "?". Everything else takes the full parse.
  if (!target.empty() && target[0] == '/' &&
      std::all_of(target.begin(), target.end(),
                  [](char c) { return kPlain[static_cast<unsigned char>(c)]; })) {
    return std::string(target.substr(0, target.find('?')));
  }
  if (target == "*") return std::string("*");
  if (auto origin = boost::urls::parse_origin_form(target)) return std::string(origin->path());
  if (auto absolute = boost::urls::parse_absolute_uri(target)) {
    std::string path = absolute->path();
    return path.empty() ? std::string("/") : path;
  }
  return std::nullopt;
}

}  // namespace tarvix::http
