// The one way handlers answer with JSON and read JSON request bodies.
// RespondJSON sets the status and "application/json; charset=utf-8" (unless a
// Content-Type is already set) and writes the compact encoding of the value;
// an encode or write failure is recorded on the request error list and stops
// the chain. AbortJSON stops the chain first, then answers the same way.
// DecodeBody reads the body into a request record and validates it;
// DecodeBodyStrict also sets status 400, records the failure and stops the
// chain when the read fails.
//
// Thread safety: each function works on the one Context it is given, on that
// request's coroutine (see http/context.h); they keep nothing between calls.
// Decoded records belong to the caller.
#ifndef TARVIX_HTTPJSON_HTTPJSON_H_
#define TARVIX_HTTPJSON_HTTPJSON_H_

#include <concepts>
#include <span>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "http/context.h"
#include "json/json.h"
#include "util/status.h"

namespace tarvix::httpjson {

using boost::asio::awaitable;

// A map or other generic value.
awaitable<void> RespondJSON(http::Context& c, int status, const json::Value& value);

// The map body of one member with a text value, such as {"error": message}.
awaitable<void> RespondJSON(http::Context& c, int status, std::string_view key, std::string_view text);

// A record body: `encode` writes the value with the writer it is given and
// returns the encoder's Status.
template <typename Encode>
  requires std::invocable<Encode&, json::Writer&>
awaitable<void> RespondJSON(http::Context& c, int status, Encode&& encode);

awaitable<void> AbortJSON(http::Context& c, int status, const json::Value& value);
awaitable<void> AbortJSON(http::Context& c, int status, std::string_view key, std::string_view text);

template <class R>
Status DecodeBody(const http::Request& request, R* record,
                  std::type_identity_t<std::span<const json::Field<R>>> fields) {
  return json::DecodeRecord(request.body(), record, fields);
}

template <class R>
Status DecodeBodyStrict(http::Context& c, R* record,
                        std::type_identity_t<std::span<const json::Field<R>>> fields);

// ---- Implementation details of the templates above ----

// Room made for a body before it is written: a record of a few hundred bytes
// then takes one allocation, not one for each doubling of its string.
constexpr size_t kBodyRoom = 512;

// Answers with an encoded body, or records `encoded`'s failure.
awaitable<void> Respond(http::Context& c, int status, const Status& encoded, std::string_view body);
// Marks the response of a failed strict read.
void FailStrict(http::Context& c, const Status& failure);

template <typename Encode>
  requires std::invocable<Encode&, json::Writer&>
awaitable<void> RespondJSON(http::Context& c, int status, Encode&& encode) {
  std::string body;
  body.reserve(kBodyRoom);
  json::Writer writer(&body);
  Status encoded = encode(writer);
  co_await Respond(c, status, encoded, body);
}

template <class R>
Status DecodeBodyStrict(http::Context& c, R* record,
                        std::type_identity_t<std::span<const json::Field<R>>> fields) {
  Status s = DecodeBody(c.request(), record, fields);
  if (!s.ok()) FailStrict(c, s);
  return s;
}

}  // namespace tarvix::httpjson

#endif  // TARVIX_HTTPJSON_HTTPJSON_H_
