// Revocations: what the bearer check needs to refuse a database account's
// token that was taken back, kept in memory so that the check never waits
// for the database. The owner refreshes it from the database (once a
// second) and records its own changes at once.
//
// A token is subject to it by its claims: one with a "jti" is refused once
// that jti was logged out; one with a "gen" (a database account's
// generation) is refused when the account "sub" is disabled or has a later
// generation, or is gone: missing from a snapshot taken after the token was
// issued ("iat"). A token issued after the last snapshot for an account that
// snapshot did not hold yet passes until a snapshot shows otherwise.
//
// Thread safety: every method may be called from any thread at once. The
// check reads an immutable snapshot that each thread keeps until a change
// publishes the next one, so checks on many threads share no written cache
// line; a change copies the state (they come once a second and with each
// logout).
#ifndef TARVIX_AUTH_REVOCATIONS_H_
#define TARVIX_AUTH_REVOCATIONS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/json.h"

namespace tarvix::auth {

struct AccountState {
  int64_t generation = 0;
  bool disabled = false;
};

class Revocations {
 public:
  Revocations();
  Revocations(const Revocations&) = delete;
  Revocations& operator=(const Revocations&) = delete;

  // Whether a token with `claims`, already verified, was taken back.
  bool Refuses(const json::Value::Object& claims) const;

  // A jti logged out, refused until `exp` (seconds since the epoch).
  void LoggedOut(const std::string& jti, int64_t exp);
  // Several at once, as the refresh reads them: (jti, exp).
  void LoggedOut(const std::vector<std::pair<std::string, int64_t>>& tokens);
  // The accounts as a snapshot taken at `taken_at` (seconds since the epoch,
  // the time the read began) holds them; replaces the previous snapshot.
  void SetAccounts(std::unordered_map<std::string, AccountState> accounts, int64_t taken_at);
  // One account as it now stands after a change made here; `gone` when deleted.
  void SetAccount(const std::string& name, AccountState state, bool gone);
  // Forgets the jti's whose exp has passed at `now`.
  void Forget(int64_t now);

 private:
  struct State {
    std::unordered_map<std::string, int64_t> logged_out;  // jti -> exp
    std::unordered_map<std::string, AccountState> accounts;
    int64_t taken_at = 0;  // of the snapshot in accounts; 0 before the first
  };
  // The snapshot this thread last took, fresh when no change came since.
  const State& Current() const;
  // Replaces the state by change(copy of it) and publishes it.
  template <class F>
  void Change(F change);

  mutable std::mutex mu_;                      // serialises changes and snapshot taking
  std::shared_ptr<const State> state_;         // guarded by mu_
  std::atomic<uint64_t> version_;              // of state_; unique across instances
};

}  // namespace tarvix::auth

#endif  // TARVIX_AUTH_REVOCATIONS_H_
