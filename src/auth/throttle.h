// LoginThrottle: counts failed logins per account name and client address
// together and per client address alone, in fixed windows. Past the limit of
// either count, logins from there are refused until the window that began
// with the first failure has passed. A success clears its name-and-address
// count. The counts live in this process only.
//
// Memory: an entry per name and address that failed within the window;
// expired entries are dropped as new ones come, so the table holds at most
// the failures of one window, which the cost of a login's hash bounds.
//
// Thread safety: every method may be called from any thread at once.
#ifndef TARVIX_AUTH_THROTTLE_H_
#define TARVIX_AUTH_THROTTLE_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarvix::auth {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // A limit of 0 switches its count off; a window of 0 switches both off.
  LoginThrottle(int64_t per_name, int64_t per_address, std::chrono::seconds window);

  struct Verdict {
    bool refused = false;
    std::chrono::seconds retry_after{0};  // when refused: until the window has passed
    // When refused for the first time in its window: which count refused,
    // "name" or "address", for the one log line of the window; else empty.
    std::string_view first_refusal;
  };
  // Whether a login for `name` from `address` is refused now.
  Verdict Check(std::string_view address, std::string_view name, Clock::time_point now = Clock::now());
  void Failed(std::string_view address, std::string_view name, Clock::time_point now = Clock::now());
  void Succeeded(std::string_view address, std::string_view name);

 private:
  struct Count {
    Clock::time_point start;
    int64_t failures = 0;
    bool logged = false;  // refused once in this window
  };
  // The key of a name-and-address count; "\n" never occurs in an address.
  static std::string Key(std::string_view address, std::string_view name);
  void Prune(Clock::time_point now);

  const int64_t per_name_, per_address_;
  const Clock::duration window_;
  std::mutex mu_;
  std::unordered_map<std::string, Count> by_name_;     // Key(address, name)
  std::unordered_map<std::string, Count> by_address_;
  Clock::time_point pruned_;
};

}  // namespace tarvix::auth

#endif  // TARVIX_AUTH_THROTTLE_H_
