/*
 * Gives typed access to one column value: an accessor answers only when the value holds exactly
 * the type asked for, and converts nothing. A Field only views its text, while a Value built from
 * it owns a copy.
 */
#include "db/db.h"

namespace tarvix::db {

namespace {

// The value held as a T, or nullopt when it holds something else.
template <class T, class Variant>
std::optional<T> Held(const Variant& value) {
  if (const auto* held = std::get_if<T>(&value)) return *held;
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> Field::Text() const { return Held<std::string_view>(value_); }
std::optional<int64_t> Field::Int() const { return Held<int64_t>(value_); }
std::optional<Time> Field::DateTime() const { return Held<Time>(value_); }

Value::Value(const Field& field) {
  // A field holding none of these three types leaves value_ as it was initialised.
  if (const auto* text = std::get_if<std::string_view>(&field.value_)) {
    value_.emplace<std::string>(*text);
  } else if (const auto* number = std::get_if<int64_t>(&field.value_)) {
    value_ = *number;
  } else if (const auto* time = std::get_if<Time>(&field.value_)) {
    value_ = *time;
  }
}

std::optional<std::string_view> Value::Text() const {
  // The view points into this Value's own string, so it must not outlive it.
  if (const auto* text = std::get_if<std::string>(&value_)) return *text;
  return std::nullopt;
}

std::optional<int64_t> Value::Int() const { return Held<int64_t>(value_); }
std::optional<Time> Value::DateTime() const { return Held<Time>(value_); }

}  // namespace tarvix::db
