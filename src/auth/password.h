// Passwords: Argon2id hashes (libsodium's crypto_pwhash) in the encoded form
// that keeps the parameters with each hash, so that they can be raised
// without invalidating the hashes already stored.
//
// A PasswordHasher runs every hash on a few threads of its own, never on the
// caller's: at most `threads` hashes run at once, each holding the memory
// cost below, and further ones wait in line. The awaiting coroutine resumes
// on its own executor.
//
// Thread safety: Hash and Verify may be awaited from any number of
// coroutines on any threads at once. The destructor waits for the hashes
// under way and must not run on one of the hasher's threads.
#ifndef TARVIX_AUTH_PASSWORD_H_
#define TARVIX_AUTH_PASSWORD_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/status.h"

namespace tarvix::auth {

// The Argon2id cost of new hashes: passes over memory and the memory in
// bytes (one lane).
constexpr unsigned long long kHashPasses = 2;
constexpr size_t kHashMemory = size_t{19} << 20;

class PasswordHasher {
 public:
  // Starts `threads` hashing threads (at least one) and makes the dummy hash
  // that Verify checks when there is no stored hash.
  static Result<std::unique_ptr<PasswordHasher>> Start(size_t threads);
  ~PasswordHasher();
  PasswordHasher(const PasswordHasher&) = delete;
  PasswordHasher& operator=(const PasswordHasher&) = delete;

  // The encoded hash of `password` ("$argon2id$v=19$m=...,t=...,p=1$...").
  boost::asio::awaitable<Result<std::string>> Hash(std::string password) const;
  // Whether `password` matches `hash`. An empty `hash` (no such account) is
  // checked against the dummy hash, which takes the same time and matches
  // nothing, so that a missing account cannot be told by the time.
  boost::asio::awaitable<bool> Verify(std::string hash, std::string password) const;

  struct Rep;

 private:
  explicit PasswordHasher(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
};

}  // namespace tarvix::auth

#endif  // TARVIX_AUTH_PASSWORD_H_
