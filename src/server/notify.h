// The service manager's readiness protocol: state changes such as
// "READY=1" go as one datagram to the Unix socket that $NOTIFY_SOCKET names
// (a path, or an abstract name after "@"), as systemd's Type=notify expects.
//
// Thread safety: NotifyServiceManager keeps no state and may be called from
// any thread.
#ifndef TARVIX_SERVER_NOTIFY_H_
#define TARVIX_SERVER_NOTIFY_H_

#include <string_view>

#include "util/status.h"

namespace tarvix::server {

// Sends `state` ("NAME=value" lines) to the service manager. Does nothing,
// successfully, when NOTIFY_SOCKET is unset or empty. Never blocks.
Status NotifyServiceManager(std::string_view state);

}  // namespace tarvix::server

#endif  // TARVIX_SERVER_NOTIFY_H_
