/*
 * Hashes and checks passwords on a separate thread pool and hands each result back to the
 * coroutine that awaits it. Start sets up libsodium, the pool and the dummy hash before it makes a
 * PasswordHasher, so Hash and Verify can rely on all three. Both pack their work into a closure
 * that OnHashThread posts to the pool.
 */
#include "auth/password.h"

#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvix::auth {

namespace asio = boost::asio;

struct PasswordHasher::Rep {
  explicit Rep(size_t threads) : pool(threads) {}
  asio::thread_pool pool;
  std::string dummy;  // a hash of a random password, for accounts that do not exist
};

namespace {

// Runs fn() on the hasher's threads and resumes the awaiting coroutine on its
// own executor with the result.
template <class T, class F>
asio::awaitable<T> OnHashThread(asio::thread_pool& pool, F fn) {
  // The initiating lambda refers to pool, so the hasher must still exist when the returned
  // awaitable starts.
  return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [&pool](auto handler, F fn) {
        asio::post(pool, [handler = std::move(handler), fn = std::move(fn)]() mutable {
          T result = fn();
          // Read before the next line moves handler away. The second post keeps the coroutine off
          // the hash thread, which is then free for the next job.
          auto executor = asio::get_associated_executor(handler);
          asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
}

Result<std::string> HashNow(std::string_view password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), kHashPasses, kHashMemory) != 0) {
    return Status::Internal("out of memory while hashing a password");
  }
  // The encoding ends in a zero byte, where the string stops, leaving out the unused tail of out.
  return std::string(out);
}

}  // namespace

Result<std::unique_ptr<PasswordHasher>> PasswordHasher::Start(size_t threads) {
  // Returns 1 when an earlier call already did the work, so only a negative value is a failure.
  if (sodium_init() < 0) return Status::Internal("cannot initialise libsodium");
  auto rep = std::make_unique<Rep>(threads == 0 ? 1 : threads);
  unsigned char random[32];
  randombytes_buf(random, sizeof(random));
  // Costs the same as a new stored hash, so that checking it takes as long.
  Result<std::string> dummy = HashNow(std::string_view(reinterpret_cast<char*>(random), sizeof(random)));
  if (!dummy.ok()) return dummy.status();
  rep->dummy = std::move(*dummy);
  // The hashing threads yield the processor to the I/O threads: a flood of
  // logins slows logins, not the other routes.
  for (size_t i = 0; i < (threads == 0 ? 1 : threads); ++i) {
    asio::post(rep->pool, [] { setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10); });
  }
  return std::unique_ptr<PasswordHasher>(new PasswordHasher(std::move(rep)));
}

PasswordHasher::PasswordHasher(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}

PasswordHasher::~PasswordHasher() { rep_->pool.join(); }

asio::awaitable<Result<std::string>> PasswordHasher::Hash(std::string password) const {
  return OnHashThread<Result<std::string>>(rep_->pool, [password = std::move(password)] {
    return HashNow(password);
  });
}

asio::awaitable<bool> PasswordHasher::Verify(std::string hash, std::string password) const {
  bool real = !hash.empty();
  if (!real) hash = rep_->dummy;
  return OnHashThread<bool>(rep_->pool, [real, hash = std::move(hash), password = std::move(password)] {
    bool match = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
    // A password that happened to match the dummy hash still gives false, after the full check has
    // run.
    return real && match;
  });
}

}  // namespace tarvix::auth
