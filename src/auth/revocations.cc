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

// Versions count across all instances, so that a thread's snapshot of one
// is never taken for another's that came at the same address.
std::atomic<uint64_t> next_version{1};

}  // namespace

Revocations::Revocations()
    : state_(std::make_shared<const State>()), version_(next_version.fetch_add(1)) {}

const Revocations::State& Revocations::Current() const {
  thread_local struct {
    uint64_t version = 0;
    std::shared_ptr<const State> state;
  } cache;
  if (cache.version != version_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mu_);
    cache.state = state_;
    cache.version = version_.load(std::memory_order_relaxed);
  }
  return *cache.state;
}

template <class F>
void Revocations::Change(F change) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<State>(*state_);
  change(*next);
  state_ = std::move(next);
  version_.store(next_version.fetch_add(1), std::memory_order_release);
}

bool Revocations::Refuses(const json::Value::Object& claims) const {
  const json::Value* jti = Claim(claims, "jti");
  const json::Value* gen = Claim(claims, "gen");
  if (jti == nullptr && gen == nullptr) return false;
  const State& state = Current();
  if (jti != nullptr && jti->is_string() && state.logged_out.contains(jti->as_string())) return true;
  if (gen == nullptr) return false;
  const json::Value* sub = Claim(claims, "sub");
  const json::Value* iat = Claim(claims, "iat");
  if (!gen->is_number() || sub == nullptr || !sub->is_string()) return true;
  auto account = state.accounts.find(sub->as_string());
  if (account == state.accounts.end()) {
    // Not in the snapshot: made after it, or gone. Until the first snapshot
    // nothing is known, and the token passes.
    if (state.taken_at == 0) return false;
    return iat == nullptr || !iat->is_number() || std::floor(iat->as_number()) < state.taken_at;
  }
  double generation = gen->as_number();
  double known = static_cast<double>(account->second.generation);
  // A later generation than the snapshot's was made after it, by a change
  // the next snapshot will show.
  return generation < known || (generation == known && account->second.disabled);
}

void Revocations::LoggedOut(const std::string& jti, int64_t exp) {
  {
    const State& state = Current();
    if (state.logged_out.contains(jti)) return;  // the refresh reads each one again
  }
  Change([&](State& state) { state.logged_out.emplace(jti, exp); });
}

void Revocations::LoggedOut(const std::vector<std::pair<std::string, int64_t>>& tokens) {
  if (tokens.empty()) return;
  Change([&](State& state) {
    for (const auto& [jti, exp] : tokens) state.logged_out.emplace(jti, exp);
  });
}

void Revocations::SetAccounts(std::unordered_map<std::string, AccountState> accounts,
                              int64_t taken_at) {
  Change([&](State& state) {
    state.accounts = std::move(accounts);
    state.taken_at = taken_at;
  });
}

void Revocations::SetAccount(const std::string& name, AccountState state, bool gone) {
  // A deleted account stays refused until the next snapshot, which no
  // longer holds it.
  Change([&](State& next) { next.accounts[name] = gone ? AccountState{INT64_MAX, true} : state; });
}

void Revocations::Forget(int64_t now) {
  bool expired = false;
  for (const auto& entry : Current().logged_out) expired = expired || entry.second <= now;
  if (!expired) return;
  Change([&](State& state) {
    std::erase_if(state.logged_out, [now](const auto& entry) { return entry.second <= now; });
  });
}

}  // namespace tarvix::auth
