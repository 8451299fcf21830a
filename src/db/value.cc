#include "db/db.h"

namespace tarvix::db {

std::optional<std::string_view> Field::Text() const {
  if (const auto* text = std::get_if<std::string_view>(&value_)) return *text;
  return std::nullopt;
}

std::optional<int64_t> Field::Int() const {
  if (const auto* number = std::get_if<int64_t>(&value_)) return *number;
  return std::nullopt;
}

std::optional<Time> Field::DateTime() const {
  if (const auto* time = std::get_if<Time>(&value_)) return *time;
  return std::nullopt;
}

Value::Value(const Field& field) {
  if (const auto* text = std::get_if<std::string_view>(&field.value_)) {
    value_.emplace<std::string>(*text);
  } else if (const auto* number = std::get_if<int64_t>(&field.value_)) {
    value_ = *number;
  } else if (const auto* time = std::get_if<Time>(&field.value_)) {
    value_ = *time;
  }
}

std::optional<std::string_view> Value::Text() const {
  if (const auto* text = std::get_if<std::string>(&value_)) return *text;
  return std::nullopt;
}

std::optional<int64_t> Value::Int() const {
  if (const auto* number = std::get_if<int64_t>(&value_)) return *number;
  return std::nullopt;
}

std::optional<Time> Value::DateTime() const {
  if (const auto* time = std::get_if<Time>(&value_)) return *time;
  return std::nullopt;
}

}  // namespace tarvix::db
