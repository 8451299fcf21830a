// The query parameters that page and filter GET /devices, read into a
// db::DeviceQuery, and the target of the page after.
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

// Reads the parameters from a request target: limit (1 to kMaxPageSize),
// after (any id form that GET /devices/:id accepts), status_id, location.
// Other parameters are ignored. A malformed, out-of-range or repeated value
// fails with the parameter's name as the message.
Result<db::DeviceQuery> ParseDeviceQuery(std::string_view target);

// "/devices?limit=...&after=<last>" with the filters of `query`: the target
// of the page that follows one ending with `last`.
std::string NextPageTarget(const db::DeviceQuery& query, const db::DeviceID& last);

}  // namespace tarvix::handler

#endif  // TARVIX_HANDLER_DEVICE_QUERY_H_
