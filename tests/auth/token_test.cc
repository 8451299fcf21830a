/*
 * Pins down what Sign writes and what Verify accepts, byte for byte and second for second.
 * Expected and deliberately odd tokens come from the reference helpers in testutil rather than
 * from Sign, so an error shared by Sign and Verify still shows. Times are passed in as fixed
 * points around kNow, which keeps the results independent of the real clock. The later tests call
 * Sign and Verify repeatedly on one thread, where the order of calls matters because state is kept
 * between them.
 */
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "auth/token.h"
#include "json/json.h"
#include "testutil/reference_token.h"

namespace tarvix::auth {
namespace {

using json::Value;
using Object = json::Value::Object;

// The NUL in the middle catches code that handles the key as a C string and would sign with "k3y"
// alone.
constexpr char kKeyBytes[] = "k3y\0with a NUL byte";
// The length is given explicitly: sizeof counts the closing NUL, so one is taken off and 19 bytes
// remain. A view made from the pointer alone would end after 3.
constexpr std::string_view kKey(kKeyBytes, sizeof kKeyBytes - 1);
// A double, so that tests can add fractions of a second to it.
constexpr double kNow = 1700000000;

// The cast cuts to the clock's tick, not to whole seconds, so At(kNow + 0.999) still lies inside
// the second kNow and Verify itself has to do the rounding.
std::chrono::system_clock::time_point At(double seconds) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(seconds)));
}

using testutil::ReferenceBase64URL;
using testutil::ReferenceHMAC;

// Takes segments that are already encoded, so a test can damage the encoding and still get a
// signature made over the damaged text.
std::string SignSegments(std::string_view header, std::string_view claims,
                         const EVP_MD* md = EVP_sha256(), std::string_view key = kKey) {
  return testutil::SignSegments(header, claims, md, key);
}

// Takes the JSON as text rather than as a Value, so a test can pass documents that Sign would
// never write, such as an empty header or claims cut short.
std::string MakeToken(std::string_view header_json, std::string_view claims_json,
                      const EVP_MD* md = EVP_sha256(), std::string_view key = kKey) {
  return testutil::MakeToken(header_json, claims_json, md, key);
}

// Members stand in the sorted order that Sign writes, so tokens built from this text can be
// compared with Sign's output as whole strings.
constexpr std::string_view kHS256 = R"({"alg":"HS256","typ":"JWT"})";

// Adds the braces only; the members are not checked, so they may hold JSON of any type.
std::string Claims(std::string_view members) { return "{" + std::string(members) + "}"; }

// ---- Sign ----

TEST(SignTest, MatchesIndependentlyComputedTokens) {
  struct Case {
    const char* alg;
    const EVP_MD* md;
  };
  for (const Case& c : {Case{"HS256", EVP_sha256()}, Case{"HS384", EVP_sha384()},
                        Case{"HS512", EVP_sha512()}}) {
    // The members are given as typ, alg and sub, exp, while the expected text has alg, typ and
    // exp, sub: the order written is that of the sorted names, not of the initializer.
    Object header{{"typ", "JWT"}, {"alg", c.alg}};
    Object claims{{"sub", "admin"}, {"exp", int64_t{1700003600}}};
    Result<std::string> token = Sign(header, claims, c.alg, kKey);
    ASSERT_TRUE(token.ok()) << token.status().message();
    std::string header_json = std::string(R"({"alg":")") + c.alg + R"(","typ":"JWT"})";
    EXPECT_EQ(*token, MakeToken(header_json, R"({"exp":1700003600,"sub":"admin"})", c.md)) << c.alg;
  }
}

TEST(SignTest, FirstSegmentIsTheSameInEveryHS256Token) {
  Result<std::string> token = Sign({{"alg", "HS256"}, {"typ", "JWT"}}, {{"sub", "x"}}, "HS256", "k");
  ASSERT_TRUE(token.ok());
  // The header is 27 bytes, a multiple of three, so it encodes to exactly 36 characters and the
  // dot follows with no partial group.
  EXPECT_TRUE(token->starts_with("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."));
}

TEST(SignTest, WritesClaimsLikeAnswers) {
  Object claims{{"sub", "<b>&\"\\\n\x01\xe2\x80\xa8\xff"},
                {"exp", 1700003600.0},
                {"n", Value::Array{1e21, 1e-7, 0.5, -3.0, nullptr, true}},
                {"a", Object{{"z", 1}, {"b", Value::Array{}}}}};
  Result<std::string> token = Sign({{"alg", "HS256"}, {"typ", "JWT"}}, claims, "HS256", kKey);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*token, MakeToken(kHS256, R"({"a":{"b":[],"z":1},"exp":1700003600,)"
                                      R"("n":[1e+21,1e-7,0.5,-3,null,true],)"
                                      R"("sub":"\u003cb\u003e\u0026\"\\\n\u0001\u2028\ufffd"})"));
}

TEST(SignTest, RefusesWhatItCannotSign) {
  const Object claims{{"sub", "admin"}};
  struct Case {
    const char* name;
    Object header;
    Object claims;
    const char* alg;
    std::string_view key;
  };
  // Each row has one reason to be refused. For "none", "RS256" and "HS1024" the header names the
  // same algorithm as the argument, so the refusal comes from the algorithm and not from a
  // mismatch between the two.
  const Case cases[] = {
      {"none", {{"alg", "none"}}, claims, "none", kKey},
      {"RS256", {{"alg", "RS256"}}, claims, "RS256", kKey},
      {"unknown", {{"alg", "HS1024"}}, claims, "HS1024", kKey},
      {"header names another alg", {{"alg", "HS384"}}, claims, "HS256", kKey},
      {"header without alg", {{"typ", "JWT"}}, claims, "HS256", kKey},
      {"empty key", {{"alg", "HS256"}}, claims, "HS256", ""},
      {"number without JSON form", {{"alg", "HS256"}},
       {{"exp", std::numeric_limits<double>::infinity()}}, "HS256", kKey},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Sign(c.header, c.claims, c.alg, c.key).ok()) << c.name;
  }
}

// Would fail if Sign added anything of its own that varies, such as the time of issue or a random
// identifier.
TEST(SignTest, SameInputGivesTheSameToken) {
  Object header{{"alg", "HS256"}, {"typ", "JWT"}};
  Object claims{{"sub", "admin"}, {"exp", 1700003600}};
  EXPECT_EQ(Sign(header, claims, "HS256", kKey).value(), Sign(header, claims, "HS256", kKey).value());
}

// ---- Verify ----

struct VerifyCase {
  std::string name;
  std::string token;
  bool accepted;
};

// The token is taken by value, so the caller's copy stays as it was; it must not be empty, since
// back() needs a character.
std::string WithLastChar(std::string token, char c) {
  token.back() = c;
  return token;
}

std::vector<VerifyCase> VerifyCases() {
  const std::string later = std::to_string(static_cast<int64_t>(kNow) + 3600);
  const std::string valid_claims = Claims(R"("exp":)" + later + R"(,"sub":"admin")");
  const std::string valid = MakeToken(kHS256, valid_claims);
  const std::string seg1 = ReferenceBase64URL(kHS256);
  const std::string seg2 = ReferenceBase64URL(valid_claims);
  // The value goes in as raw JSON, so numbers, texts and null can all be tried. The rows show the
  // rule: exp is cut to whole seconds and must be later than now, so 1700000000.5 is refused at
  // 1700000000 and 1700000001.5 accepted. Zero in any spelling means no expiry, but 0.5 is refused
  // although it cuts to 0, so the test for zero must come before the cut.
  auto exp = [](std::string_view v) { return MakeToken(kHS256, Claims(R"("exp":)" + std::string(v))); };
  // Here the current second itself is enough: 1700000000.9 is cut to 1700000000 and accepted at
  // that time, while 1700000001 is refused. The rows with 1e300 demand a range check before any
  // conversion to an integer, as converting a double that does not fit is undefined behaviour.
  auto nbf = [](std::string_view v) { return MakeToken(kHS256, Claims(R"("nbf":)" + std::string(v))); };
  // These tokens carry a genuine HMAC-SHA256 signature under kKey whatever the header says, so it
  // is the algorithm's name that must get them refused.
  auto alg = [&](std::string_view v) {
    return MakeToken(R"({"alg":)" + std::string(v) + R"(,"typ":"JWT"})", valid_claims);
  };
  // The last character of an HS256 signature carries 2 unused bits.
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const size_t last = alphabet.find(valid.back());
  // A 32-byte signature takes 43 characters, 258 bits for 256. The two spare bits are the lowest
  // of the last character, so flipping bit 0 leaves the bytes alone: "A" (0) becomes "B" (1), and
  // the token is still accepted.
  const char same_bytes = alphabet[last ^ 1];
  // Bit 2 is the lowest one that belongs to the signature: "A" (0) becomes "E" (4), the last byte
  // changes and the token must be refused.
  const char other_bytes = alphabet[last ^ 4];
  // The raw signature bytes, so that with_signature can encode one byte more or less in
  // well-formed base64url; such rows fail on the length of the signature and not on its encoding.
  const std::string mac = ReferenceHMAC(EVP_sha256(), kKey, seg1 + "." + seg2);
  auto with_signature = [&](std::string_view bytes) {
    return seg1 + "." + seg2 + "." + ReferenceBase64URL(bytes);
  };
  auto replaced = [](std::string segment, size_t i, char c) {
    segment[i] = c;
    return segment;
  };
  // Four characters carry three bytes, and a remainder of one carries only six bits, so no
  // encoding has that length. The claims are 32 bytes and take 43 characters; two more make 45,
  // which leaves 1 over.
  std::string unpaddable = seg2;
  while (unpaddable.size() % 4 != 1) unpaddable += 'A';

  // In the rows on the header, the claims, exp and nbf the token is signed after the change, so a
  // refusal must come from the rule in question and not from the signature. Note the uneven pairs
  // that must stay so: text after the header is refused but after the claims accepted, and claims
  // of null are accepted while an exp of null is not.
  return {
      // Algorithms and the key rule.
      {"HS256", valid, true},
      {"HS384", MakeToken(R"({"alg":"HS384","typ":"JWT"})", valid_claims, EVP_sha384()), true},
      {"HS512", MakeToken(R"({"alg":"HS512","typ":"JWT"})", valid_claims, EVP_sha512()), true},
      {"none", alg(R"("none")"), false},
      {"RS256", alg(R"("RS256")"), false},
      {"ES256", alg(R"("ES256")"), false},
      {"EdDSA", alg(R"("EdDSA")"), false},
      {"PS512", alg(R"("PS512")"), false},
      {"unknown name", alg(R"("HS1024")"), false},
      {"lower-case hs256", alg(R"("hs256")"), false},
      {"empty alg", alg(R"("")"), false},
      {"alg a number", alg("256"), false},
      {"alg null", alg("null"), false},
      {"none with empty signature", seg1 + "." + seg2 + ".", false},
      // The header.
      {"header of alg alone", MakeToken(R"({"alg":"HS256"})", valid_claims), true},
      {"header typ of another kind", MakeToken(R"({"alg":"HS256","typ":5})", valid_claims), true},
      {"blanks around the header", MakeToken(" {\"alg\":\"HS256\"} \t\r\n", valid_claims), true},
      {"header without alg", MakeToken(R"({"typ":"JWT"})", valid_claims), false},
      {"header an array", MakeToken(R"(["HS256"])", valid_claims), false},
      {"header null", MakeToken("null", valid_claims), false},
      {"text after the header", MakeToken(R"({"alg":"HS256"} x)", valid_claims), false},
      {"second document after the header", MakeToken(R"({"alg":"HS256"}{})", valid_claims), false},
      {"header not JSON", MakeToken("alg=HS256", valid_claims), false},
      {"header empty", MakeToken("", valid_claims), false},
      // The claims.
      {"claims null", MakeToken(kHS256, "null"), true},
      {"claims empty object", MakeToken(kHS256, "{}"), true},
      {"text after the claims", MakeToken(kHS256, valid_claims + "} trailing ]"), true},
      {"claims an array", MakeToken(kHS256, "[]"), false},
      {"claims a text", MakeToken(kHS256, R"("admin")"), false},
      {"claims a number", MakeToken(kHS256, "5"), false},
      {"claims cut short", MakeToken(kHS256, R"({"sub":"admin")"), false},
      {"claims empty", MakeToken(kHS256, ""), false},
      {"other claims of any kind",
       MakeToken(kHS256, R"({"iat":"x","iss":5,"aud":[1],"sub":{},"jti":null})"), true},
      // The signature.
      {"another key", MakeToken(kHS256, valid_claims, EVP_sha256(), "other"), false},
      {"key with a byte more", MakeToken(kHS256, valid_claims, EVP_sha256(), std::string(kKey) + "x"), false},
      {"HS512 signature under HS256", MakeToken(kHS256, valid_claims, EVP_sha512()), false},
      {"signature cut short", valid.substr(0, valid.size() - 1), false},
      {"signature one byte longer", with_signature(mac + '\0'), false},
      {"signature one byte shorter", with_signature(mac.substr(1)), false},
      {"signature changed", WithLastChar(valid, other_bytes), false},
      {"unused bits of the signature set", WithLastChar(valid, same_bytes), true},
      {"empty signature", seg1 + "." + seg2 + ".", false},
      // Segments and their encoding.
      {"padded header", SignSegments(seg1 + "=", seg2), false},
      {"padded claims", SignSegments(seg1, seg2 + "=="), false},
      {"padded signature", valid + "=", false},
      {"standard alphabet +", SignSegments(seg1, replaced(seg2, 0, '+')), false},
      {"standard alphabet /", SignSegments(replaced(seg1, 3, '/'), seg2), false},
      {"blank inside", SignSegments(seg1, replaced(seg2, 4, ' ')), false},
      {"leading blank", " " + valid, false},
      {"trailing blank", valid + " ", false},
      {"impossible segment length", SignSegments(seg1, unpaddable), false},
      {"two segments", seg1 + "." + seg2, false},
      {"four segments", valid + ".", false},
      {"four full segments", valid + "." + seg2, false},
      {"empty token", "", false},
      {"dots alone", "..", false},
      // exp.
      {"no exp", MakeToken(kHS256, R"({"sub":"admin"})"), true},
      {"exp 0", exp("0"), true},
      {"exp 0.0", exp("0.0"), true},
      {"exp -0", exp("-0"), true},
      {"exp a second later", exp(std::to_string(static_cast<int64_t>(kNow) + 1)), true},
      {"exp now", exp(std::to_string(static_cast<int64_t>(kNow))), false},
      {"exp a second ago", exp(std::to_string(static_cast<int64_t>(kNow) - 1)), false},
      {"exp now and a half", exp(std::to_string(static_cast<int64_t>(kNow)) + ".5"), false},
      {"exp a second and a half later", exp(std::to_string(static_cast<int64_t>(kNow) + 1) + ".5"), true},
      {"exp in exponent form", exp("1.8e9"), true},
      {"exp 0.5", exp("0.5"), false},
      {"exp beyond 64-bit seconds", exp("1e300"), true},
      {"exp far in the past", exp("-1e300"), false},
      {"exp a text", exp(R"(")" + later + R"(")"), false},
      {"exp true", exp("true"), false},
      {"exp null", exp("null"), false},
      {"exp an array", exp("[" + later + "]"), false},
      {"exp an object", exp("{}"), false},
      // nbf.
      {"nbf 0", nbf("0"), true},
      {"nbf now", nbf(std::to_string(static_cast<int64_t>(kNow))), true},
      {"nbf a second ago", nbf(std::to_string(static_cast<int64_t>(kNow) - 1)), true},
      {"nbf within this second", nbf(std::to_string(static_cast<int64_t>(kNow)) + ".9"), true},
      {"nbf a second later", nbf(std::to_string(static_cast<int64_t>(kNow) + 1)), false},
      {"nbf beyond 64-bit seconds", nbf("1e300"), false},
      {"nbf a text", nbf(R"("0")"), false},
      {"nbf null", nbf("null"), false},
      {"nbf after exp", MakeToken(kHS256, Claims(R"("exp":)" + later + R"(,"nbf":)" + later)), false},
  };
}

// Uses EXPECT rather than ASSERT, so one failing row does not hide those after it; the row's name
// tells them apart.
TEST(VerifyTest, AcceptanceRules) {
  for (const VerifyCase& c : VerifyCases()) {
    Result<Object> claims = Verify(c.token, kKey, At(kNow));
    EXPECT_EQ(claims.ok(), c.accepted)
        << c.name << ": " << (claims.ok() ? "accepted" : claims.status().message());
  }
}

TEST(VerifyTest, EmptyKeyAcceptsNothing) {
  // The signature is right for the empty key, so comparing signatures would accept this token;
  // only a rule against empty keys refuses it.
  std::string token = MakeToken(kHS256, R"({"sub":"admin"})", EVP_sha256(), "");
  EXPECT_FALSE(Verify(token, "", At(kNow)).ok());
}

// Both claims name the second after kNow. At 0.999 past kNow the current second is still
// 1700000000, so exp holds and nbf does not yet; one tick into 1700000001 both turn round. A token
// is thus valid from nbf inclusive to exp exclusive.
TEST(VerifyTest, ComparesTheCurrentSecondWithExpAndNbf) {
  const std::string exp = MakeToken(kHS256, R"({"exp":1700000001})");
  const std::string nbf = MakeToken(kHS256, R"({"nbf":1700000001})");
  EXPECT_TRUE(Verify(exp, kKey, At(kNow + 0.999)).ok());
  EXPECT_FALSE(Verify(exp, kKey, At(kNow + 1)).ok());
  EXPECT_FALSE(Verify(nbf, kKey, At(kNow + 0.999)).ok());
  EXPECT_TRUE(Verify(nbf, kKey, At(kNow + 1)).ok());
}

TEST(VerifyTest, KeepsEveryClaim) {
  Result<Object> claims = Verify(
      MakeToken(kHS256, R"({"sub":"<a>","exp":0,"n":{"x":[1,"two",null,true,1.5]},)"
                        R"("big":12345678901234567890,"\u00e9":"\ud83d\ude00"})"),
      kKey, At(kNow));
  ASSERT_TRUE(claims.ok()) << claims.status().message();
  // An exp of 0 is returned as a claim even though it sets no limit. The large number exceeds a
  // signed 64-bit integer and comes back as a double, the escaped name is decoded to UTF-8, and
  // the surrogate pair becomes a single four-byte character.
  Object expected{{"sub", "<a>"},
                  {"exp", 0},
                  {"n", Object{{"x", Value::Array{1, "two", nullptr, true, 1.5}}}},
                  {"big", 12345678901234567890.0},
                  {"\xc3\xa9", "\xf0\x9f\x98\x80"}};
  EXPECT_EQ(*claims, expected);
}

TEST(VerifyTest, AcceptsWhatSignIssues) {
  // The length must be given: the key starts with a NUL, and built from the pointer alone it would
  // be empty.
  const std::string key("\0\xff binary key", 13);
  for (const char* alg : {"HS256", "HS384", "HS512"}) {
    Object claims{{"sub", "admin"}, {"exp", kNow + 3600}};
    Result<std::string> token = Sign({{"alg", alg}, {"typ", "JWT"}}, claims, alg, key);
    ASSERT_TRUE(token.ok());
    Result<Object> verified = Verify(*token, key, At(kNow));
    ASSERT_TRUE(verified.ok()) << alg << ": " << verified.status().message();
    EXPECT_EQ(*verified, claims);
    // Twelve of the thirteen bytes drop only the final "y", so the key has to count to its last
    // byte.
    EXPECT_FALSE(Verify(*token, key.substr(0, 12), At(kNow)).ok()) << alg;
  }
}

// Each thread keeps a context keyed with the last key it used: a change of
// key, however small, must key it again.
TEST(VerifyTest, EachKeyGivesItsOwnSignature) {
  // Every signing uses a different key from the one before, and the first key returns at the end
  // after two others. "key-ab" extends "key-a" by a byte, which catches a comparison that stops at
  // the shorter length.
  const std::string keys[] = {"key-a", "key-b", "key-ab", "key-a"};
  Object claims{{"sub", "admin"}, {"exp", kNow + 3600}};
  std::vector<std::string> tokens;
  for (const std::string& key : keys) {
    Result<std::string> token = Sign({{"alg", "HS256"}, {"typ", "JWT"}}, claims, "HS256", key);
    ASSERT_TRUE(token.ok());
    tokens.push_back(*token);
  }
  EXPECT_EQ(tokens[0], tokens[3]);
  EXPECT_NE(tokens[0], tokens[1]);
  EXPECT_NE(tokens[0], tokens[2]);
  // Checks all 16 pairs, with the key changing between neighbouring calls: the 6 pairs with equal
  // keys, among them tokens 0 and 3 with each other's key, are accepted and the other 10 refused.
  for (size_t t = 0; t < std::size(keys); ++t) {
    for (size_t k = 0; k < std::size(keys); ++k) {
      EXPECT_EQ(Verify(tokens[t], keys[k], At(kNow)).ok(), keys[t] == keys[k]) << t << " with " << k;
    }
  }
}

// Each thread keeps the last token it found signed: the same bytes again
// must still meet the clock and the key, and a token that differs from it
// in one byte is another token.
TEST(VerifyTest, ATokenVerifiedBeforeIsCheckedAgainInFull) {
  const std::string token = MakeToken(kHS256, R"({"sub":"admin","exp":1700000010})");
  // Must succeed first: it makes this the remembered token, which the three refusals below then
  // present again with a later clock, an empty key and a shortened key.
  ASSERT_TRUE(Verify(token, kKey, At(kNow)).ok());
  EXPECT_FALSE(Verify(token, kKey, At(kNow + 10)).ok());
  EXPECT_FALSE(Verify(token, "", At(kNow)).ok());
  EXPECT_FALSE(Verify(token, kKey.substr(1), At(kNow)).ok());
  const size_t first = token.find('.');
  const size_t second = token.find('.', first + 1);
  // The midpoints fall inside the header, the claims and the signature: with dots at 36 and 80 and
  // a length of 124 they are 18, 58 and 102. None is a segment's last character, where a change
  // might touch unused bits only.
  for (size_t at : {first / 2, (first + second) / 2, (second + token.size()) / 2}) {
    // Verifies the genuine token again before each forgery, so that it is the one remembered when
    // the altered copy arrives.
    ASSERT_TRUE(Verify(token, kKey, At(kNow)).ok());
    std::string forged = token;
    // Choosing between two letters guarantees a real change that stays within the alphabet, so the
    // encoding remains valid.
    forged[at] = forged[at] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(Verify(forged, kKey, At(kNow)).ok()) << "changed at " << at;
  }
}

TEST(ConstantTimeEqualsTest, ComparesEveryByte) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // Lengths differ in both directions, and the last pair differs only after a NUL, where a C
  // string comparison would already have stopped and called them equal.
  for (const Case& c : {Case{"", "", true}, Case{"admin", "admin", true}, Case{"admin", "Admin", false},
                        Case{"admin", "admin ", false}, Case{"admin", "admi", false},
                        Case{"", "a", false}, Case{std::string_view("a\0b", 3), std::string_view("a\0c", 3), false}}) {
    EXPECT_EQ(ConstantTimeEquals(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace tarvix::auth
