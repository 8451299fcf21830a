#include "db/db.h"

namespace tarvix::db {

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
