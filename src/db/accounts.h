// The accounts table and the tokens taken back: the statements of the
// account routes and of the refresh that keeps every instance's view of
// them current. Names and hashes are bound and stored byte for byte.
//
// Thread safety: as any call of the Pool; results belong to the caller.
#ifndef TARVIX_DB_ACCOUNTS_H_
#define TARVIX_DB_ACCOUNTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/datetime.h"
#include "db/db.h"
#include "util/status.h"

namespace tarvix::db {

struct Account {
  std::string Name;
  std::string PasswordHash;
  std::string Role;
  bool Disabled = false;
  int64_t Generation = 1;
  Time CreatedAt;
  Time UpdatedAt;
};

// Fails AlreadyExists when the name is taken.
boost::asio::awaitable<Status> InsertAccount(Pool& pool, const Account& account);
boost::asio::awaitable<Result<std::optional<Account>>> FindAccount(Pool& pool, std::string_view name);
// In name order.
boost::asio::awaitable<Result<std::vector<Account>>> ListAccounts(Pool& pool);

// A change of PUT /accounts/:name; the fields given are set and the
// generation moves when any of them differs from what is stored.
struct AccountChanges {
  std::optional<std::string> Role;
  std::optional<std::string> PasswordHash;
  std::optional<bool> Disabled;
};
// `keep_admin`: the change is not made when it would leave no enabled admin.
// Gives the rows changed (0: no such account, or kept as the last admin).
boost::asio::awaitable<Result<uint64_t>> UpdateAccount(Pool& pool, std::string_view name,
                                                       const AccountChanges& changes, bool keep_admin);
boost::asio::awaitable<Result<uint64_t>> DeleteAccount(Pool& pool, std::string_view name,
                                                       bool keep_admin);

// The generation and disabled flag of every account.
struct AccountGeneration {
  std::string Name;
  int64_t Generation = 0;
  bool Disabled = false;
};
boost::asio::awaitable<Result<std::vector<AccountGeneration>>> ReadGenerations(Pool& pool);

// A logged-out token id, kept until `exp` (seconds since the epoch).
boost::asio::awaitable<Status> RevokeToken(Pool& pool, std::string_view jti, int64_t exp);
struct RevokedToken {
  int64_t Seq = 0;
  std::string Jti;
  int64_t Exp = 0;
};
// The revoked tokens with a sequence number above `after`, still unexpired
// at `now`, in sequence order.
boost::asio::awaitable<Result<std::vector<RevokedToken>>> ReadRevoked(Pool& pool, int64_t after,
                                                                      int64_t now);
// Drops the revoked tokens that expired before `now`.
boost::asio::awaitable<Status> PurgeRevoked(Pool& pool, int64_t now);

}  // namespace tarvix::db

#endif  // TARVIX_DB_ACCOUNTS_H_
