#include "handler/handler.h"
#include "httpjson/httpjson.h"

namespace tarvix::handler {

// Both answers are fixed, so they are written without building a map.
awaitable<void> Handler::Health(http::Context& c) const {
  co_await httpjson::RespondJSON(c, 200, [](json::Writer& w) {
    w.BeginObject();
    w.Key("status");
    w.String("ok");
    w.EndObject();
    return Status::OK();
  });
}

awaitable<void> Handler::Hello(http::Context& c) const {
  co_await httpjson::RespondJSON(c, 200, [](json::Writer& w) {
    w.BeginObject();
    w.Key("message");
    w.String("hello from tarvix-iot core");
    w.EndObject();
    return Status::OK();
  });
}

}  // namespace tarvix::handler
