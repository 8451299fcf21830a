// StringMap<V>: an unordered_map keyed by std::string that is searched with a
// std::string_view, without making a string per lookup. Thread safety is the
// map's own: concurrent reads only.
#ifndef TARVIX_UTIL_STRING_MAP_H_
#define TARVIX_UTIL_STRING_MAP_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarvix::util {

// The hash of the text, whatever type holds it.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <typename V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

}  // namespace tarvix::util

#endif  // TARVIX_UTIL_STRING_MAP_H_
