// The query parameters that page, filter, sort and count GET /devices, read
// into a db::DeviceQuery, and the target of the page after.
//
// Thread safety: pure functions, safe from any thread; results belong to
// the caller.
#ifndef TARVIX_HANDLER_DEVICE_QUERY_H_
#define TARVIX_HANDLER_DEVICE_QUERY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/device_id.h"
#include "db/devices.h"
#include "util/status.h"

namespace tarvix::handler {

inline constexpr int64_t kMaxPageSize = 1000;

// A listing as asked for: its rows, and whether the answer tells how many
// rows its filters match.
struct DeviceRequest {
  db::DeviceQuery query;
  bool count = false;
};

// Reads the parameters from a request target: limit (1 to kMaxPageSize),
// after (any id form that GET /devices/:id accepts), status_id, location,
// name, sort (name, -name, created, -created), count (true, false) and the
// rest of a cursor in name or creation order, after_name (with after and a
// name order) and after_created (with after and a creation order:
// microseconds since 1970-01-01 00:00:00). Other parameters are ignored. A
// malformed, out-of-range or repeated value, or a cursor that does not fit
// the order, fails with the parameter's name as the message.
Result<DeviceRequest> ParseDeviceQuery(std::string_view target);

// "/devices?limit=...&after=<last>" with the rest of the cursor, the filters
// and the order of `request`: the target of the page that follows one ending
// with `last`.
std::string NextPageTarget(const DeviceRequest& request, const db::DeviceRow& last);

}  // namespace tarvix::handler

#endif  // TARVIX_HANDLER_DEVICE_QUERY_H_
