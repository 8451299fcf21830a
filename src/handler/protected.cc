/*
 * Echoes the claims that an earlier step put into the Context, or answers 401 without them.
 */
#include "auth/token.h"
#include "handler/handler.h"
#include "httpjson/httpjson.h"

namespace tarvix::handler {

awaitable<void> Handler::Protected(http::Context& c) const {
  const auth::Claims* claims = c.Find<auth::Claims>();
  if (claims == nullptr) {
    co_await httpjson::RespondJSON(c, 401, "error", "no claims");
    co_return;
  }
  co_await httpjson::RespondJSON(c, 200, [claims](json::Writer& w) {
    w.BeginObject();
    w.Key("claims");
    // A failed write is returned only after the object is closed.
    Status s = w.Write(claims->object);
    w.EndObject();
    return s;
  });
}

}  // namespace tarvix::handler
