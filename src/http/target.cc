#include "http/target.h"

#include <boost/url/parse.hpp>

namespace tarvix::http {

std::optional<std::string> DecodedPath(std::string_view target) {
  if (target == "*") return std::string("*");
  if (auto origin = boost::urls::parse_origin_form(target)) return std::string(origin->path());
  if (auto absolute = boost::urls::parse_absolute_uri(target)) {
    std::string path = absolute->path();
    return path.empty() ? std::string("/") : path;
  }
  return std::nullopt;
}

}  // namespace tarvix::http
