/*
 * Gives two fixed answers that read no Handler field, so a lost database or broker does not change
 * them.
 */
#include "handler/handler.h"
#include "httpjson/httpjson.h"

namespace tarvix::handler {

awaitable<void> Handler::Health(http::Context& c) const {
  co_await httpjson::RespondJSON(c, 200, "status", "ok");
}

awaitable<void> Handler::Hello(http::Context& c) const {
  co_await httpjson::RespondJSON(c, 200, "message", "hello from tarvix-iot core");
}

}  // namespace tarvix::handler
