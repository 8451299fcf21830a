// Middleware of the server's chains: the request log, which every routed
// request passes, and the bearer-token check in front of the protected routes.
//
// Thread safety: each function returns a step that the caller owns; a step
// holds only what it was made with (the key, for the bearer check) and may run
// for many requests at once on any threads.
#ifndef TARVIX_MIDDLEWARE_MIDDLEWARE_H_
#define TARVIX_MIDDLEWARE_MIDDLEWARE_H_

#include <chrono>
#include <string>
#include <string_view>

#include "http/engine.h"

namespace tarvix::middleware {

// Writes one line per request after the rest of the chain:
// "method=%s path=%s status=%d latency=%s", or with errors recorded
// "error: method=%s path=%s status=%d latency=%s errs=%s" where errs lists
// "Error #01: message\n" per failure. Control characters of the path are
// escaped so that a request cannot forge log lines.
http::HandlerFunc RequestLogger();

// Lets a request through only with a valid bearer token signed with `secret`,
// handing its claims on as auth::Claims; otherwise answers 401.
http::HandlerFunc AuthMiddleware(std::string secret);
// The same check on a request's head alone, for Engine::NewGroup: true when
// AuthMiddleware(secret) would refuse the request.
http::HeadCheck AuthRefuses(std::string secret);

// A duration as the request log writes it: 0s, 850ns, 12.345µs, 1.5ms, 2s,
// 1m30s, 1h0m0s.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tarvix::middleware

#endif  // TARVIX_MIDDLEWARE_MIDDLEWARE_H_
