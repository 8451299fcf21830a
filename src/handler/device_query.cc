#include "handler/device_query.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>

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

// The parameters, numbered as Read takes them.
constexpr std::string_view kParameters[] = {"limit", "after",  "status_id",   "location",
                                            "name",  "sort",   "count",       "after_name",
                                            "after_created"};

// The values of sort, indexed by db::DeviceOrder (id order has none).
constexpr std::string_view kOrders[] = {"", "name", "-name", "created", "-created"};

// Whether `value` sets parameter number `which`; false when it is malformed
// or out of range.
bool Read(DeviceRequest* request, size_t which, std::string_view value) {
  db::DeviceQuery& query = request->query;
  switch (which) {
    case 0:
      query.limit = Integer(value, false);
      return query.limit && *query.limit >= 1 && *query.limit <= kMaxPageSize;
    case 1:
      query.after = db::DeviceID::Parse(value);
      return query.after.has_value();
    case 2:
      query.status_id = Integer(value, true);
      return query.status_id.has_value();
    // The columns hold UTF-8 text only; other bytes could never match.
    case 3:
      query.location = std::string(value);
      return ValidUTF8(value);
    case 4:
      query.name = std::string(value);
      return ValidUTF8(value);
    case 5:
      for (size_t i = 1; i < std::size(kOrders); ++i) {
        if (value == kOrders[i]) {
          query.order = static_cast<db::DeviceOrder>(i);
          return true;
        }
      }
      return false;
    case 6:
      request->count = value == "true";
      return request->count || value == "false";
    case 7:
      query.after_name = std::string(value);
      return ValidUTF8(value);
    default: {
      // The instants a DATETIME(6) column holds.
      static const db::Time first = db::ZeroTime();
      static const db::Time last = db::MakeTime(9999, 12, 31, 23, 59, 59, 999999);
      std::optional<int64_t> micros = Integer(value, true);
      if (!micros) return false;
      query.after_created = db::Time(std::chrono::microseconds(*micros));
      return *query.after_created >= first && *query.after_created <= last;
    }
  }
}

// The parameter of a cursor that does not fit the order, if any: the rest
// of the cursor belongs to its order, and goes with `after` both ways.
std::optional<std::string_view> MisfitCursor(const db::DeviceQuery& query) {
  if (query.after_name && !db::ByName(query.order)) return "after_name";
  if (query.after_created && !db::ByCreated(query.order)) return "after_created";
  if (db::ByName(query.order) && query.after.has_value() != query.after_name.has_value()) {
    return query.after ? "after_name" : "after";
  }
  if (db::ByCreated(query.order) && query.after.has_value() != query.after_created.has_value()) {
    return query.after ? "after_created" : "after";
  }
  return std::nullopt;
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

Result<DeviceRequest> ParseDeviceQuery(std::string_view target) {
  DeviceRequest request;
  // The engine has answered targets that do not parse with 400 already.
  auto url = boost::urls::parse_uri_reference(target);
  if (!url || !url->has_query()) return request;
  bool given[std::size(kParameters)] = {};
  for (const auto& param : url->params()) {
    const std::string& name = param.key;
    const size_t which = std::find(std::begin(kParameters), std::end(kParameters), name) -
                         std::begin(kParameters);
    if (which == std::size(kParameters)) continue;
    // A repeated parameter is ambiguous, and a name without "=" has no value.
    if (given[which] || !param.has_value || !Read(&request, which, param.value)) {
      return Status::InvalidArgument(name);
    }
    given[which] = true;
  }
  if (std::optional<std::string_view> misfit = MisfitCursor(request.query)) {
    return Status::InvalidArgument(std::string(*misfit));
  }
  return request;
}

std::string NextPageTarget(const DeviceRequest& request, const db::DeviceRow& last) {
  const db::DeviceQuery& query = request.query;
  std::string target = "/devices?limit=" + std::to_string(query.limit.value_or(kMaxPageSize));
  target += "&after=" + last.ID.ToString();
  if (db::ByName(query.order)) {
    target += "&after_name=";
    AppendEncoded(&target, last.Name);
  } else if (db::ByCreated(query.order)) {
    target += "&after_created=" + std::to_string(last.CreatedAt.time_since_epoch().count());
  }
  if (query.status_id) target += "&status_id=" + std::to_string(*query.status_id);
  if (query.location) {
    target += "&location=";
    AppendEncoded(&target, *query.location);
  }
  if (query.name) {
    target += "&name=";
    AppendEncoded(&target, *query.name);
  }
  if (query.order != db::DeviceOrder::kID) {
    target += "&sort=";
    target += kOrders[static_cast<size_t>(query.order)];
  }
  if (request.count) target += "&count=true";
  return target;
}

}  // namespace tarvix::handler
