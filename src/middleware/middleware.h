// Middleware of the server's chains: the request log, which every routed
// request passes, and the bearer-token check in front of the protected routes.
//
// Thread safety: each function returns a step that the caller owns; a step
// holds only what it was made with (the key and the revocations, which are
// safe for concurrent use, for the bearer check) and may run
// for many requests at once on any threads.
#ifndef TARVIX_MIDDLEWARE_MIDDLEWARE_H_
#define TARVIX_MIDDLEWARE_MIDDLEWARE_H_

#include <chrono>
#include <string>
#include <string_view>

#include "auth/role.h"
#include "http/engine.h"

namespace tarvix::auth {
class Revocations;
}

namespace tarvix::middleware {

// Writes one line per request after the rest of the chain:
// "method=%s path=%s status=%d latency=%s", or with errors recorded
// "error: method=%s path=%s status=%d latency=%s errs=%s" where errs lists
// "Error #01: message\n" per failure. Control characters of the path are
// escaped so that a request cannot forge log lines.
http::HandlerFunc RequestLogger();

// Lets a request through only with a valid bearer token signed with `secret`
// and not taken back by `revocations` (when given), handing its claims on as
// auth::Claims; otherwise answers 401.
http::HandlerFunc AuthMiddleware(std::string secret, const auth::Revocations* revocations = nullptr);
// The same check on a request's head alone, for Engine::NewGroup: true when
// AuthMiddleware(secret, revocations) would refuse the request.
http::HeadCheck AuthRefuses(std::string secret, const auth::Revocations* revocations = nullptr);

// Runs `handler` when the claims that the bearer check handed on allow
// `needed` (see auth::Allows); otherwise answers 403 {"error":"forbidden"}.
http::HandlerFunc Allow(auth::Role needed, http::HandlerFunc handler);
// For an open route: a request whose bearer token passes the check of
// AuthMiddleware(secret, revocations) but does not allow `needed` is answered
// 403 {"error":"forbidden"}; any other request runs `handler` as before.
http::HandlerFunc AllowUnlessSigned(std::string secret, const auth::Revocations* revocations,
                                    auth::Role needed, http::HandlerFunc handler);

// A duration as the request log writes it: 0s, 850ns, 12.345µs, 1.5ms, 2s,
// 1m30s, 1h0m0s.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tarvix::middleware

#endif  // TARVIX_MIDDLEWARE_MIDDLEWARE_H_
