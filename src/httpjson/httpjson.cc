/*
 * Both RespondJSON forms encode an answer and hand it to Respond, the single place that sets the
 * headers, writes the body and records failures. AbortJSON stops the chain and then takes the same
 * path.
 */
#include "httpjson/httpjson.h"

namespace tarvix::httpjson {

awaitable<void> Respond(http::Context& c, int status, const Status& encoded, std::string_view body) {
  c.SetStatus(status);
  if (!c.HasHeader("Content-Type")) c.SetHeader("Content-Type", "application/json; charset=utf-8");
  // The status is already set at this point, but a body cut short by a failed encoding is never
  // written.
  if (!encoded.ok()) {
    c.AddError(encoded.message());
    c.Abort();
    co_return;
  }
  Status written = co_await c.Write(body);
  if (!written.ok()) {
    c.AddError(written.message());
    c.Abort();
  }
}

awaitable<void> RespondJSON(http::Context& c, int status, const json::Value& value) {
  co_await RespondJSON(c, status, [&value](json::Writer& w) { return w.Write(value); });
}

// Encodes here rather than through the template: one coroutine less on the
// path of the most common answers.
awaitable<void> RespondJSON(http::Context& c, int status, std::string_view key, std::string_view text) {
  // Respond gets only a view of this string, which must live in this coroutine until the write has
  // finished.
  std::string body;
  json::Writer w(&body);
  w.BeginObject();
  w.Key(key);
  w.String(text);
  w.EndObject();
  co_await Respond(c, status, Status::OK(), body);
}

awaitable<void> AbortJSON(http::Context& c, int status, const json::Value& value) {
  c.Abort();
  co_await RespondJSON(c, status, value);
}

awaitable<void> AbortJSON(http::Context& c, int status, std::string_view key, std::string_view text) {
  c.Abort();
  co_await RespondJSON(c, status, key, text);
}

// Writes no body: only the status and the error are left on the Context.
void FailStrict(http::Context& c, const Status& failure) {
  c.SetStatus(400);
  c.AddError(failure.message());
  c.Abort();
}

}  // namespace tarvix::httpjson
