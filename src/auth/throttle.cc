/*
 * Decides from counts of earlier failures whether a login is refused. Failed raises the counts
 * that Check reads, and Succeeded erases one of them, with mu_ guarding the tables. Expired
 * entries may linger there between prunings, so Check and Failed test the age of a count
 * themselves.
 */
#include "auth/throttle.h"

namespace tarvix::auth {

// A window of 0 zeroes both limits, so the other methods need to test only the limits.
LoginThrottle::LoginThrottle(int64_t per_name, int64_t per_address, std::chrono::seconds window)
    : per_name_(window.count() == 0 ? 0 : per_name),
      per_address_(window.count() == 0 ? 0 : per_address),
      window_(window) {}

std::string LoginThrottle::Key(std::string_view address, std::string_view name) {
  std::string key(address);
  key += '\n';
  key += name;
  return key;
}

LoginThrottle::Verdict LoginThrottle::Check(std::string_view address, std::string_view name,
                                            Clock::time_point now) {
  Verdict verdict;
  if (per_name_ == 0 && per_address_ == 0) return verdict;
  std::lock_guard lock(mu_);
  auto refuse = [&](Count& count, std::string_view which) {
    if (now - count.start >= window_) return false;
    verdict.refused = true;
    // Rounded up, so that waiting it out is enough: 59.2 seconds left gives 60.
    verdict.retry_after = std::chrono::ceil<std::chrono::seconds>(count.start + window_ - now);
    if (!count.logged) verdict.first_refusal = which;
    count.logged = true;
    return true;
  };
  if (per_address_ != 0) {
    auto it = by_address_.find(std::string(address));
    if (it != by_address_.end() && it->second.failures >= per_address_ && refuse(it->second, "address")) {
      return verdict;
    }
  }
  if (per_name_ != 0) {
    auto it = by_name_.find(Key(address, name));
    if (it != by_name_.end() && it->second.failures >= per_name_) refuse(it->second, "name");
  }
  return verdict;
}

void LoginThrottle::Failed(std::string_view address, std::string_view name, Clock::time_point now) {
  if (per_name_ == 0 && per_address_ == 0) return;
  std::lock_guard lock(mu_);
  Prune(now);
  auto add = [&](Count& count) {
    // start stays at the first failure: with a 60-second window, failures at 0 and 50 share a
    // count, and one at 60 begins a new count at 1.
    if (count.failures == 0 || now - count.start >= window_) count = Count{now, 0, false};
    ++count.failures;
  };
  if (per_address_ != 0) add(by_address_[std::string(address)]);
  if (per_name_ != 0) add(by_name_[Key(address, name)]);
}

// The address count stays, or one good login would wipe out the failures on other names.
void LoginThrottle::Succeeded(std::string_view address, std::string_view name) {
  if (per_name_ == 0) return;
  std::lock_guard lock(mu_);
  by_name_.erase(Key(address, name));
}

// The caller must hold mu_.
void LoginThrottle::Prune(Clock::time_point now) {
  // At most once a window's tenth: each pass walks the tables.
  if (now - pruned_ < window_ / 10) return;
  pruned_ = now;
  auto expired = [&](const auto& entry) { return now - entry.second.start >= window_; };
  std::erase_if(by_name_, expired);
  std::erase_if(by_address_, expired);
}

}  // namespace tarvix::auth
