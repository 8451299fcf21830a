/*
 * Converts between roles and their names and checks a token's role claim against the role needed.
 */
#include "auth/role.h"

namespace tarvix::auth {

std::optional<Role> ParseRole(std::string_view text) {
  if (text == "viewer") return Role::kViewer;
  if (text == "operator") return Role::kOperator;
  if (text == "admin") return Role::kAdmin;
  return std::nullopt;
}

std::string_view RoleName(Role role) {
  switch (role) {
    case Role::kViewer: return "viewer";
    case Role::kOperator: return "operator";
    case Role::kAdmin: return "admin";
  }
  return "";
}

bool Allows(const json::Value::Object& claims, Role needed) {
  auto it = claims.find(std::string_view("role"));
  if (it == claims.end()) return true;
  if (!it->second.is_string()) return false;
  std::optional<Role> role = ParseRole(it->second.as_string());
  // Relies on the enumerators standing in ascending order of power: an operator (1) passes for
  // kViewer (0) but not for kAdmin (2).
  return role && *role >= needed;
}

}  // namespace tarvix::auth
