/*
 * Runs the SQL for accounts and revoked tokens over a Pool and turns rows into structs that own
 * their text. Account reads share SelectAccounts and ScanAccount; updates and deletes can append
 * kAnotherAdmin, so that the check for a remaining admin runs inside the statement itself. A row
 * that cannot be read fails the whole call instead of being skipped. Bound text arguments are
 * views, so the caller's strings must last until the awaited call ends.
 */
#include "db/accounts.h"

#include <utility>

namespace tarvix::db {

namespace asio = boost::asio;

namespace {

// ScanAccount reads these columns by position: a change here needs the same change there, its
// column count included.
constexpr std::string_view kSelectAccounts =
    "SELECT name, password_hash, role, disabled, generation, created_at, updated_at FROM accounts";

// Whether an enabled admin other than the row at hand remains. The count is
// read through a derived table, which the server materialises (it
// aggregates), so the statement may change the table it reads.
constexpr std::string_view kAnotherAdmin =
    " AND (role <> 'admin' OR disabled <> 0 OR (SELECT n FROM (SELECT COUNT(*) AS n FROM accounts "
    "WHERE role = 'admin' AND disabled = 0) AS admins) > 1)";

std::optional<Account> ScanAccount(const Row& row) {
  if (row.size() != 7) return std::nullopt;
  std::optional<std::string_view> name = row[0].Text(), hash = row[1].Text(), role = row[2].Text();
  std::optional<int64_t> disabled = row[3].Int(), generation = row[4].Int();
  std::optional<Time> created = row[5].DateTime(), updated = row[6].DateTime();
  if (!name || !hash || !role || !disabled || !generation || !created || !updated) return std::nullopt;
  return Account{std::string(*name), std::string(*hash), std::string(*role), *disabled != 0,
                 *generation,        *created,           *updated};
}

// Takes `sql` by value so that the coroutine owns it: ListAccounts returns this awaitable without
// awaiting it, and its temporary string is gone by the time the query runs.
asio::awaitable<Result<std::vector<Account>>> SelectAccounts(Pool& pool, std::string sql,
                                                             std::vector<Arg> args) {
  Result<Rows> rows = co_await pool.Query(sql, std::move(args));
  if (!rows.ok()) co_return rows.status();
  std::vector<Account> accounts;
  for (const Row& row : *rows) {
    std::optional<Account> account = ScanAccount(row);
    if (!account) co_return Status::Internal("unreadable row of the accounts table");
    accounts.push_back(std::move(*account));
  }
  co_return accounts;
}

}  // namespace

// Generation, CreatedAt and UpdatedAt of `account` are not sent; the table supplies them.
asio::awaitable<Status> InsertAccount(Pool& pool, const Account& account) {
  Result<uint64_t> inserted = co_await pool.Exec(
      "INSERT INTO accounts (name, password_hash, role, disabled) VALUES (?, ?, ?, ?)",
      std::string_view(account.Name), std::string_view(account.PasswordHash),
      std::string_view(account.Role), int64_t{account.Disabled});
  co_return inserted.status();
}

// An unknown name is a success holding an empty optional; an error status means that the read
// itself failed.
asio::awaitable<Result<std::optional<Account>>> FindAccount(Pool& pool, std::string_view name) {
  std::vector<Arg> args{name};
  Result<std::vector<Account>> found =
      co_await SelectAccounts(pool, std::string(kSelectAccounts) + " WHERE name = ?", std::move(args));
  if (!found.ok()) co_return found.status();
  if (found->empty()) co_return std::optional<Account>();
  co_return std::optional<Account>(std::move(found->front()));
}

asio::awaitable<Result<std::vector<Account>>> ListAccounts(Pool& pool) {
  return SelectAccounts(pool, std::string(kSelectAccounts) + " ORDER BY name", {});
}

asio::awaitable<Result<uint64_t>> UpdateAccount(Pool& pool, std::string_view name,
                                                const AccountChanges& changes, bool keep_admin) {
  // The server assigns left to right, so the generation is computed from the
  // values before the change.
  std::string moved = "0";
  std::string set;
  std::vector<Arg> moved_args, set_args;
  if (changes.Role) {
    moved += " OR role <> ?";
    moved_args.emplace_back(std::string_view(*changes.Role));
    set += ", role = ?";
    set_args.emplace_back(std::string_view(*changes.Role));
  }
  if (changes.PasswordHash) {
    // A given hash counts as a change without being compared, so setting a password moves the
    // generation each time.
    moved += " OR 1";
    set += ", password_hash = ?";
    set_args.emplace_back(std::string_view(*changes.PasswordHash));
  }
  if (changes.Disabled) {
    moved += " OR disabled <> ?";
    moved_args.emplace_back(int64_t{*changes.Disabled});
    set += ", disabled = ?";
    set_args.emplace_back(int64_t{*changes.Disabled});
  }
  // The OR chain yields 0 or 1, so the generation moves by at most one. With Role "admin" and
  // Disabled false the text is "generation + (0 OR role <> ? OR disabled <> ?), role = ?, disabled
  // = ?".
  std::string sql = "UPDATE accounts SET generation = generation + (" + moved + ")" + set +
                    " WHERE name = ?";
  // The condition tests the row as stored, not the new values. For an enabled admin a count of 1
  // fails "> 1" and no row matches; a count of 2 lets the change through.
  if (keep_admin) sql += kAnotherAdmin;
  // Arguments follow the placeholders: the comparisons, then the assignments, then the name.
  // kAnotherAdmin has no placeholder, so nothing comes after the name.
  std::vector<Arg> args = std::move(moved_args);
  args.insert(args.end(), set_args.begin(), set_args.end());
  args.emplace_back(name);
  co_return co_await pool.Exec(sql, std::move(args));
}

asio::awaitable<Result<uint64_t>> DeleteAccount(Pool& pool, std::string_view name, bool keep_admin) {
  std::string sql = "DELETE FROM accounts WHERE name = ?";
  if (keep_admin) sql += kAnotherAdmin;
  std::vector<Arg> args{name};
  co_return co_await pool.Exec(sql, std::move(args));
}

// The statement has no ORDER BY, so callers cannot rely on the order of the entries.
asio::awaitable<Result<std::vector<AccountGeneration>>> ReadGenerations(Pool& pool) {
  std::vector<Arg> none;
  Result<Rows> rows = co_await pool.Query("SELECT name, generation, disabled FROM accounts", std::move(none));
  if (!rows.ok()) co_return rows.status();
  std::vector<AccountGeneration> generations;
  for (const Row& row : *rows) {
    // The size is checked before each index; a row of another width ends in the error below.
    std::optional<std::string_view> name = row.size() == 3 ? row[0].Text() : std::nullopt;
    std::optional<int64_t> generation = row.size() == 3 ? row[1].Int() : std::nullopt;
    std::optional<int64_t> disabled = row.size() == 3 ? row[2].Int() : std::nullopt;
    if (!name || !generation || !disabled) co_return Status::Internal("unreadable row of the accounts table");
    generations.push_back({std::string(*name), *generation, *disabled != 0});
  }
  co_return generations;
}

asio::awaitable<Status> RevokeToken(Pool& pool, std::string_view jti, int64_t exp) {
  // Logging out twice is logging out.
  Result<uint64_t> done =
      co_await pool.Exec("INSERT IGNORE INTO revoked_tokens (jti, expires_at) VALUES (?, ?)", jti, exp);
  // In doubt means the insert may have run before the connection was lost. IGNORE makes a second
  // run harmless, so it is tried once more, and the second result stands.
  if (!done.ok() && done.status().IsInDoubt()) {
    done = co_await pool.Exec("INSERT IGNORE INTO revoked_tokens (jti, expires_at) VALUES (?, ?)", jti, exp);
  }
  co_return done.status();
}

// `after` is exclusive: passing the highest Seq already seen gives only later rows.
asio::awaitable<Result<std::vector<RevokedToken>>> ReadRevoked(Pool& pool, int64_t after, int64_t now) {
  Result<Rows> rows = co_await pool.Query(
      "SELECT seq, jti, expires_at FROM revoked_tokens WHERE seq > ? AND expires_at > ? ORDER BY seq",
      after, now);
  if (!rows.ok()) co_return rows.status();
  std::vector<RevokedToken> revoked;
  for (const Row& row : *rows) {
    std::optional<int64_t> seq = row.size() == 3 ? row[0].Int() : std::nullopt;
    std::optional<std::string_view> jti = row.size() == 3 ? row[1].Text() : std::nullopt;
    std::optional<int64_t> exp = row.size() == 3 ? row[2].Int() : std::nullopt;
    if (!seq || !jti || !exp) co_return Status::Internal("unreadable row of the revoked_tokens table");
    revoked.push_back({*seq, std::string(*jti), *exp});
  }
  co_return revoked;
}

// The bound complements ReadRevoked's: a token with exp 1000 is still read at 999, while at 1000
// it is no longer read and may be deleted.
asio::awaitable<Status> PurgeRevoked(Pool& pool, int64_t now) {
  Result<uint64_t> done = co_await pool.Exec("DELETE FROM revoked_tokens WHERE expires_at <= ?", now);
  co_return done.status();
}

}  // namespace tarvix::db
