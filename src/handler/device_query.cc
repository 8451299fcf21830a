#include "handler/device_query.h"

#include <charconv>

#include <boost/url/parse.hpp>

#include "util/hex.h"
#include "util/utf8.h"

namespace tarvix::handler {

namespace {

// A decimal integer, with a "-" when `sign` allows one, within 64 bits.
std::optional<int64_t> Integer(std::string_view text, bool sign) {
  std::string_view digits = sign && text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool ValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t length = utf8::SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Whether `value` set the parameter; false when it is malformed or out of
// range.
bool Read(db::DeviceQuery* query, std::string_view name, std::string_view value) {
  if (name == "limit") {
    query->limit = Integer(value, false);
    return query->limit && *query->limit >= 1 && *query->limit <= kMaxPageSize;
  }
  if (name == "after") {
    std::optional<db::DeviceID> id = db::DeviceID::Parse(value);
    query->after = id;
    return id.has_value();
  }
  if (name == "status_id") {
    query->status_id = Integer(value, true);
    return query->status_id.has_value();
  }
  // The column holds UTF-8 text only; other bytes could never match.
  query->location = std::string(value);
  return ValidUTF8(value);
}

bool Given(const db::DeviceQuery& query, std::string_view name) {
  if (name == "limit") return query.limit.has_value();
  if (name == "after") return query.after.has_value();
  if (name == "status_id") return query.status_id.has_value();
  return query.location.has_value();
}

// Percent-encodes all but RFC 3986's unreserved characters, so that the
// text is safe in a query and in a header.
void AppendEncoded(std::string* out, std::string_view text) {
  using util::kUpperHexDigits;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      *out += static_cast<char>(c);
    } else {
      *out += '%';
      *out += kUpperHexDigits[c >> 4];
      *out += kUpperHexDigits[c & 15];
    }
  }
}

}  // namespace

Result<db::DeviceQuery> ParseDeviceQuery(std::string_view target) {
  db::DeviceQuery query;
  // The engine has answered targets that do not parse with 400 already.
  auto url = boost::urls::parse_uri_reference(target);
  if (!url || !url->has_query()) return query;
  for (const auto& param : url->params()) {
    const std::string& name = param.key;
    if (name != "limit" && name != "after" && name != "status_id" && name != "location") continue;
    // A repeated parameter is ambiguous, and a name without "=" has no value.
    if (Given(query, name) || !param.has_value || !Read(&query, name, param.value)) {
      return Status::InvalidArgument(name);
    }
  }
  return query;
}

std::string NextPageTarget(const db::DeviceQuery& query, const db::DeviceID& last) {
  std::string target = "/devices?limit=" + std::to_string(query.limit.value_or(kMaxPageSize));
  target += "&after=" + last.ToString();
  if (query.status_id) target += "&status_id=" + std::to_string(*query.status_id);
  if (query.location) {
    target += "&location=";
    AppendEncoded(&target, *query.location);
  }
  return target;
}

}  // namespace tarvix::handler
