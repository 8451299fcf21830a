// DeviceQuery: the query parameters that page and filter GET /devices, the
// statement that answers them and the target of the page after.
#ifndef TARVIX_HANDLER_DEVICE_QUERY_H_
#define TARVIX_HANDLER_DEVICE_QUERY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "db/device_id.h"
#include "util/status.h"

namespace tarvix::handler {

inline constexpr int64_t kMaxPageSize = 1000;

// The start of the server's error for an index that the table lacks.
inline constexpr std::string_view kMissingIndex = "Error 1176 ";

struct DeviceQuery {
  std::optional<int64_t> limit;         // 1 to kMaxPageSize devices
  std::optional<std::string> after;     // canonical id text: only greater ids
  std::optional<int64_t> status_id;     // exact match
  std::optional<std::string> location;  // exact match, byte for byte

  // None of the parameters was given: the listing of the whole table.
  bool empty() const { return !limit && !after && !status_id && !location; }
};

// Reads the parameters from a request target. Other parameters are ignored.
// A malformed, out-of-range or repeated value fails with the parameter's
// name as the message.
Result<DeviceQuery> ParseDeviceQuery(std::string_view target);

// The SELECT of the devices that `query` asks for, in id order, and its
// arguments, which point into `query`. With `hint` the statement names the
// index of its filters, which a table made before them lacks: the server
// refuses it there with kMissingIndex, and the statement without `hint`
// gives the same rows, more slowly.
std::string DeviceQueryStatement(const DeviceQuery& query, bool hint = true);
std::vector<db::Arg> DeviceQueryArgs(const DeviceQuery& query);

// "/devices?limit=...&after=<last>" with the filters of `query`: the target
// of the page that follows one ending with `last`.
std::string NextPageTarget(const DeviceQuery& query, const db::DeviceID& last);

}  // namespace tarvix::handler

#endif  // TARVIX_HANDLER_DEVICE_QUERY_H_
