// Roles of the accounts, each allowing what the one before it does and more:
// viewer reads, operator also changes the registry and pings MQTT, admin
// also manages the accounts.
//
// Thread safety: pure functions.
#ifndef TARVIX_AUTH_ROLE_H_
#define TARVIX_AUTH_ROLE_H_

#include <optional>
#include <string_view>

#include "json/json.h"

namespace tarvix::auth {

enum class Role { kViewer, kOperator, kAdmin };

// "viewer", "operator", "admin"; nullopt for any other text.
std::optional<Role> ParseRole(std::string_view text);
std::string_view RoleName(Role role);

// Whether a verified token's claims allow `needed`. A token without a role
// claim (the configured account's, and those that other tools sign with the
// secret) allows everything; one with a role claim that names no role,
// nothing.
bool Allows(const json::Value::Object& claims, Role needed);

}  // namespace tarvix::auth

#endif  // TARVIX_AUTH_ROLE_H_
