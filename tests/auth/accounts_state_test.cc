// The in-memory parts of taking tokens back and of login throttling: which
// claims a revocation refuses, and the throttle's windows and counts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "auth/revocations.h"
#include "auth/role.h"
#include "auth/throttle.h"

namespace tarvix::auth {
namespace {

using namespace std::chrono_literals;

json::Value::Object Claims(std::initializer_list<std::pair<const std::string, json::Value>> members) {
  return json::Value::Object(members);
}

TEST(RevocationsTest, RefusesByClaims) {
  Revocations r;
  // Before the first snapshot nothing is known of the accounts.
  EXPECT_FALSE(r.Refuses(Claims({{"sub", "ann"}, {"gen", 1}, {"iat", 100}})));
  r.SetAccounts({{"ann", {3, false}}, {"bob", {1, true}}}, 1000);
  r.LoggedOut("j-out", 5000);
  const struct {
    json::Value::Object claims;
    bool refused;
  } cases[] = {
      {Claims({{"sub", "admin"}, {"exp", 4000}}), false},  // the configured account's
      {Claims({{"sub", "ann"}, {"gen", 3}, {"iat", 900}, {"jti", "j1"}}), false},
      {Claims({{"sub", "ann"}, {"gen", 2}, {"iat", 900}, {"jti", "j1"}}), true},   // behind
      {Claims({{"sub", "ann"}, {"gen", 4}, {"iat", 1100}, {"jti", "j1"}}), false}, // made after
      {Claims({{"sub", "ann"}, {"gen", 3}, {"iat", 900}, {"jti", "j-out"}}), true},
      {Claims({{"sub", "bob"}, {"gen", 1}, {"iat", 900}}), true},                 // disabled
      {Claims({{"sub", "bob"}, {"gen", 2}, {"iat", 1100}}), false},               // enabled again
      {Claims({{"sub", "cid"}, {"gen", 1}, {"iat", 900}}), true},                 // gone
      {Claims({{"sub", "cid"}, {"gen", 1}, {"iat", 1000}}), false},               // new since
      {Claims({{"sub", "cid"}, {"gen", 1}}), true},
      {Claims({{"sub", "ann"}, {"gen", "3"}}), true},
      {Claims({{"gen", 3}}), true},
      {Claims({{"jti", "j-out"}}), true},  // another tool's token with a jti
  };
  for (const auto& c : cases) {
    std::string text;
    for (const auto& [k, v] : c.claims) text += k + " ";
    EXPECT_EQ(r.Refuses(c.claims), c.refused) << text;
  }
  // A logout is forgotten once its token has expired anyway; a deletion
  // made here counts at once.
  r.Forget(5000);
  EXPECT_FALSE(r.Refuses(Claims({{"jti", "j-out"}})));
  r.SetAccount("ann", {}, true);
  EXPECT_TRUE(r.Refuses(Claims({{"sub", "ann"}, {"gen", 9}, {"iat", 2000}})));
}

TEST(RoleTest, AllowsByClaim) {
  EXPECT_TRUE(Allows(Claims({{"sub", "admin"}}), Role::kAdmin));
  EXPECT_TRUE(Allows(Claims({{"role", "operator"}}), Role::kViewer));
  EXPECT_TRUE(Allows(Claims({{"role", "operator"}}), Role::kOperator));
  EXPECT_FALSE(Allows(Claims({{"role", "operator"}}), Role::kAdmin));
  EXPECT_FALSE(Allows(Claims({{"role", "Admin"}}), Role::kViewer));
  EXPECT_FALSE(Allows(Claims({{"role", 2}}), Role::kViewer));
}

TEST(LoginThrottleTest, WindowsAndCounts) {
  using Clock = LoginThrottle::Clock;
  LoginThrottle t(3, 5, 600s);
  Clock::time_point start = Clock::now();
  for (int i = 0; i < 3; ++i) t.Failed("a", "ann", start + std::chrono::seconds(i));
  LoginThrottle::Verdict v = t.Check("a", "ann", start + 10s);
  EXPECT_TRUE(v.refused);
  EXPECT_EQ(v.retry_after, 590s);
  EXPECT_EQ(v.first_refusal, "name");
  EXPECT_EQ(t.Check("a", "ann", start + 11s).first_refusal, "");  // logged once a window
  EXPECT_FALSE(t.Check("b", "ann", start + 10s).refused);
  EXPECT_FALSE(t.Check("a", "bob", start + 10s).refused);
  EXPECT_FALSE(t.Check("a", "ann", start + 600s).refused);  // the window has passed
  // Per address: failures for any names add up.
  t.Failed("a", "x", start + 601s);
  t.Failed("a", "y", start + 601s);
  t.Failed("a", "z", start + 601s);
  EXPECT_FALSE(t.Check("a", "w", start + 602s).refused);
  t.Failed("a", "v", start + 601s);
  t.Failed("a", "u", start + 601s);
  EXPECT_EQ(t.Check("a", "w", start + 602s).first_refusal, "address");
  // A success clears its name and address only.
  LoginThrottle u(2, 0, 60s);
  u.Failed("a", "ann", start);
  u.Succeeded("a", "ann");
  u.Failed("a", "ann", start);
  EXPECT_FALSE(u.Check("a", "ann", start).refused);
  // 0 switches throttling off.
  LoginThrottle off(1, 1, 0s);
  off.Failed("a", "ann", start);
  EXPECT_FALSE(off.Check("a", "ann", start).refused);
}

}  // namespace
}  // namespace tarvix::auth
