#include "auth/revocations.h"

#include <cmath>
#include <cstdint>
#include <mutex>

namespace tarvix::auth {

namespace {

const json::Value* Claim(const json::Value::Object& claims, std::string_view name) {
  auto it = claims.find(name);
  return it == claims.end() ? nullptr : &it->second;
}

}  // namespace

bool Revocations::Refuses(const json::Value::Object& claims) const {
  const json::Value* jti = Claim(claims, "jti");
  const json::Value* gen = Claim(claims, "gen");
  if (jti == nullptr && gen == nullptr) return false;
  std::shared_lock lock(mu_);
  if (jti != nullptr && jti->is_string() && logged_out_.contains(jti->as_string())) return true;
  if (gen == nullptr) return false;
  const json::Value* sub = Claim(claims, "sub");
  const json::Value* iat = Claim(claims, "iat");
  if (!gen->is_number() || sub == nullptr || !sub->is_string()) return true;
  auto account = accounts_.find(sub->as_string());
  if (account == accounts_.end()) {
    // Not in the snapshot: made after it, or gone. Until the first snapshot
    // nothing is known, and the token passes.
    if (taken_at_ == 0) return false;
    return iat == nullptr || !iat->is_number() || std::floor(iat->as_number()) < taken_at_;
  }
  double generation = gen->as_number();
  double known = static_cast<double>(account->second.generation);
  // A later generation than the snapshot's was made after it, by a change
  // the next snapshot will show.
  return generation < known || (generation == known && account->second.disabled);
}

void Revocations::LoggedOut(const std::string& jti, int64_t exp) {
  std::unique_lock lock(mu_);
  logged_out_.emplace(jti, exp);
}

void Revocations::SetAccounts(std::unordered_map<std::string, AccountState> accounts,
                              int64_t taken_at) {
  std::unique_lock lock(mu_);
  accounts_ = std::move(accounts);
  taken_at_ = taken_at;
}

void Revocations::SetAccount(const std::string& name, AccountState state, bool gone) {
  std::unique_lock lock(mu_);
  // A deleted account stays refused until the next snapshot, which no
  // longer holds it.
  accounts_[name] = gone ? AccountState{INT64_MAX, true} : state;
}

void Revocations::Forget(int64_t now) {
  std::unique_lock lock(mu_);
  std::erase_if(logged_out_, [now](const auto& entry) { return entry.second <= now; });
}

}  // namespace tarvix::auth
