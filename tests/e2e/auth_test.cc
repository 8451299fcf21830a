// Login, the bearer-token check and /protected against the running server,
// with tokens computed independently here (OpenSSL's HMAC and hand-written
// JSON) so that the format is checked byte for byte.
#include <openssl/evp.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/connection.h"
#include "testutil/http_client.h"
#include "testutil/reference_token.h"
#include "testutil/server_process.h"
#include "testutil/test_env.h"

namespace tarvix::testutil {
namespace {

using namespace std::chrono_literals;

// Runs the login and bearer-check tests against real server processes on a test database named by
// the environment. The AuthTest tests share one server that has the account and key below; the
// tests of unset settings and of the log start their own, as they need other settings or the
// output up to the exit. Requests go through Fetch, or through FetchRaw where the exact header
// bytes matter. Tokens come from /login or from MakeToken, and answers are compared as whole
// bodies. A login's expiry is found by trying the seconds around the call, so the test and the
// server must agree on the time.
constexpr std::string_view kSecret = "e2e-jwt-s3cret";
constexpr std::string_view kUser = "admin";
constexpr std::string_view kPassword = "e2e-Passw0rd";

// Key order and the lack of blanks count: TokenFormatIsExact compares the encoding of this very
// text with the first segment of a token.
constexpr std::string_view kHS256Header = R"({"alg":"HS256","typ":"JWT"})";
// The bearer check has three refusals: no header or a blank value, a value that is not the scheme,
// a space and a token, and a token that does not pass. Each is compared as a full body, so a
// change of wording or spacing in the server has to be made here too.
constexpr std::string_view kMissingHeader = R"({"error":"missing authorization header"})";
constexpr std::string_view kInvalidHeader = R"({"error":"invalid authorization header"})";
constexpr std::string_view kInvalidToken = R"({"error":"invalid token"})";
constexpr std::string_view kInvalidCredentials = R"({"error":"invalid credentials"})";
constexpr std::string_view kInvalidJSON = R"({"error":"invalid json"})";
constexpr std::string_view kCouldNotSign = R"({"error":"could not sign token"})";
constexpr std::string_view kJSONType = "application/json; charset=utf-8";

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave only the helper and the test would go on.
#define REQUIRE_TEST_DATABASE()                                                   \
  if (!TestDatabaseFromEnv()) GTEST_SKIP() << "TARVIX_TEST_DB_HOST is not set " \
                                              "(run the suite with scripts/test.sh)"

// ---- Tokens made without the server ----

std::string Base64URL(std::string_view bytes) { return ReferenceBase64URL(bytes); }

// Takes segments that are already encoded and signs them as they are, which lets a test sign a
// text MakeToken would not produce, such as a header segment with "=" at its end.
std::string SignSegments(std::string_view header, std::string_view claims,
                         const EVP_MD* md = EVP_sha256(), std::string_view key = kSecret) {
  // The testutil:: is needed: the plain name would find this function itself and call it without
  // end. Tests in this unnamed namespace get this one, with kSecret as the default key.
  return testutil::SignSegments(header, claims, md, key);
}

// The digest does not follow from the header text: a caller that names HS384 must also pass
// EVP_sha384(), or the signature will not fit the alg.
std::string MakeToken(std::string_view header_json, std::string_view claims_json,
                      const EVP_MD* md = EVP_sha256(), std::string_view key = kSecret) {
  return testutil::MakeToken(header_json, claims_json, md, key);
}

int64_t NowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Empty segments are kept, so n dots give n + 1 segments: "a.b." gives "a", "b" and "". A size of
// 3 therefore means exactly two dots.
std::vector<std::string> Segments(std::string_view token) {
  std::vector<std::string> segments;
  size_t start = 0;
  for (size_t dot; (dot = token.find('.', start)) != std::string_view::npos; start = dot + 1) {
    segments.emplace_back(token.substr(start, dot - start));
  }
  // What follows the last dot, or the whole text when there is none.
  segments.emplace_back(token.substr(start));
  return segments;
}

// The token of a 200 answer of /login; empty when the body is not one.
std::string TokenOf(const Response& response) {
  constexpr std::string_view kPrefix = R"({"token":")", kSuffix = R"("})";
  std::string_view body = response.body;
  // Compares the text around the token literally, so a further key or a blank in the answer also
  // gives "". For {"token":"a.b.c"}, 17 characters long, 10 are prefix and 2 suffix, which leaves
  // the 5 of a.b.c.
  if (response.status != 200 || !body.starts_with(kPrefix) || !body.ends_with(kSuffix)) return "";
  return std::string(body.substr(kPrefix.size(), body.size() - kPrefix.size() - kSuffix.size()));
}

// The claims JSON that a token from /login issued in the last few seconds
// was signed with; empty when it is none of them.
std::string LoginClaims(const std::string& token) {
  std::vector<std::string> segments = Segments(token);
  if (segments.size() != 3) return "";
  // The answer does not tell the second of signing, so each candidate is encoded and compared: at
  // second 1000 the values of exp tried are 4595 to 4600. The clock is read again on each round,
  // so a second that begins meanwhile is tried as well. Call this right after the login; more than
  // five seconds later nothing matches.
  for (int64_t t = NowSeconds() - 5; t <= NowSeconds(); ++t) {
    std::string claims = R"({"exp":)" + std::to_string(t + 3600) + R"(,"sub":"admin"})";
    if (Base64URL(claims) == segments[1]) return claims;
  }
  return "";
}

// Nothing is escaped: a quote or backslash in either argument would change the JSON.
std::string LoginBody(std::string_view user, std::string_view password) {
  return R"({"username":")" + std::string(user) + R"(","password":")" + std::string(password) + R"("})";
}

// ---- The server ----

// A server on the test database without MQTT, with `env` added, once it
// answers; nullptr (and a failure) when it does not start.
std::unique_ptr<ServerProcess> StartServing(const Env& env) {
  ServerOptions options;
  if (std::optional<TestDatabase> db = TestDatabaseFromEnv()) options.env = DatabaseEnv(*db);
  // Added after the database settings, so a name given in both takes the caller's value.
  for (const auto& [name, value] : env) options.env[name] = value;
  options.config_toml = std::string(kNoMQTT);
  Result<std::unique_ptr<ServerProcess>> server = testutil::StartServing(std::move(options));
  if (!server.ok()) {
    // ASSERT_* cannot be used in a function that returns a value, so the failure is recorded here
    // and each caller has to check for nullptr.
    ADD_FAILURE() << server.status().message();
    return nullptr;
  }
  return std::move(server).value();
}

// The full set of login settings; the tests of unset settings leave out one or more of these
// names.
Env Account() {
  return {{"JWT_SECRET", std::string(kSecret)},
          {"ADMIN_USERNAME", std::string(kUser)},
          {"ADMIN_PASSWORD", std::string(kPassword)}};
}

// One server with the account and key above for the whole suite.
class AuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without a database nothing is started and SetUp skips each test; after a failed start the
    // pointer stays null and SetUp fails each test.
    if (TestDatabaseFromEnv()) server_ = StartServing(Account()).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // Must come before the null check, or a run without a database would fail instead of being
    // skipped.
    REQUIRE_TEST_DATABASE();
    ASSERT_NE(server_, nullptr);
  }

  static Response Login(std::string_view body, const Headers& headers = {}) {
    Result<Response> response = Fetch(server_->port(), "POST", "/login", headers, body);
    // EXPECT, as the function has to return something: after a failed exchange the caller goes on
    // with a default Response.
    EXPECT_TRUE(response.ok()) << response.status().message();
    return response.ok() ? *response : Response{};
  }
  static std::string LoginToken(const Headers& headers = {}) {
    std::string token = TokenOf(Login(LoginBody(kUser, kPassword), headers));
    // A failure here does not stop the caller, which may go on with an empty token.
    EXPECT_FALSE(token.empty());
    return token;
  }
  // GET /protected with the header lines given exactly as they are.
  static Response GetProtectedRaw(std::string_view header_lines) {
    // The given lines must each end in \r\n, since the Connection line follows directly; an empty
    // text sends no Authorization header at all. HTTP/1.1 keeps a connection open by default, so
    // the request asks for it to be closed.
    std::string request = "GET /protected HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(header_lines) +
                          "Connection: close\r\n\r\n";
    Result<Response> response = FetchRaw(server_->port(), request);
    EXPECT_TRUE(response.ok()) << response.status().message();
    return response.ok() ? *response : Response{};
  }
  static Response GetProtected(std::string_view token) {
    return GetProtectedRaw("Authorization: Bearer " + std::string(token) + "\r\n");
  }

  // Shared by the tests of the suite, so none of them may stop it or depend on what another one
  // sent.
  static ServerProcess* server_;
};

ServerProcess* AuthTest::server_ = nullptr;

// ---- Login ----

TEST_F(AuthTest, LoginAnswers) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string_view answer;  // empty: a token
  };
  // The rows show where 400 ends and 401 begins. A body that cannot be read as an object with text
  // values gives 400. One that can be read but does not match the account gives 401, and that
  // includes null and {}, which merely lack both values. Keys match in any letter case, values
  // only exactly, and reading stops at the end of the object, so text after it does no harm.
  const Case cases[] = {
      {"the account", LoginBody(kUser, kPassword), 200, ""},
      {"extra keys", R"({"role":"root","username":"admin","password":"e2e-Passw0rd","x":[1]})", 200, ""},
      {"keys in other letter case", R"({"USERNAME":"admin","Password":"e2e-Passw0rd"})", 200, ""},
      {"text after the object", LoginBody(kUser, kPassword) + " and more", 200, ""},
      {"user name in other letter case", LoginBody("Admin", kPassword), 401, kInvalidCredentials},
      {"password with a trailing blank", LoginBody(kUser, "e2e-Passw0rd "), 401, kInvalidCredentials},
      {"password cut short", LoginBody(kUser, "e2e-Passw0r"), 401, kInvalidCredentials},
      {"wrong password", LoginBody(kUser, "wrong"), 401, kInvalidCredentials},
      {"wrong user", LoginBody("root", kPassword), 401, kInvalidCredentials},
      {"user name with a blank", LoginBody(" admin", kPassword), 401, kInvalidCredentials},
      {"no password", R"({"username":"admin"})", 401, kInvalidCredentials},
      {"empty object", "{}", 401, kInvalidCredentials},
      {"null", "null", 401, kInvalidCredentials},
      {"empty body", "", 400, kInvalidJSON},
      {"blanks only", "  \n", 400, kInvalidJSON},
      {"not JSON", "username=admin&password=e2e-Passw0rd", 400, kInvalidJSON},
      {"cut short", R"({"username":"admin")", 400, kInvalidJSON},
      {"user name a number", R"({"username":5,"password":"e2e-Passw0rd"})", 400, kInvalidJSON},
      {"an array", R"(["admin","e2e-Passw0rd"])", 400, kInvalidJSON},
  };
  for (const Case& c : cases) {
    Response response = Login(c.body);
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(response.Header("Content-Type"), kJSONType) << c.name;
    // TokenOf gives "" for anything but a 200 with a token, so this also checks the shape of the
    // body.
    if (c.answer.empty()) {
      EXPECT_FALSE(TokenOf(response).empty()) << c.name << ": " << response.body;
    } else {
      EXPECT_EQ(response.body, c.answer) << c.name;
    }
  }
}

TEST_F(AuthTest, TokenFormatIsExact) {
  // Read on both sides of the login, so that the second of signing lies between the two values.
  int64_t before = NowSeconds();
  std::string token = LoginToken();
  int64_t after = NowSeconds();
  // These characters belong to plain Base64 and its padding; the URL form uses - and _ and here no
  // padding.
  EXPECT_EQ(token.find_first_of("=+/"), std::string::npos) << token;
  std::vector<std::string> segments = Segments(token);
  ASSERT_EQ(segments.size(), 3u) << token;
  EXPECT_EQ(segments[0], Base64URL(kHS256Header));
  bool claims_match = false;
  for (int64_t t = before; t <= after; ++t) {
    // exp is the second of signing plus 3600: with before at 1000 and after at 1001, either 4600
    // or 4601 has to match.
    std::string claims = R"({"exp":)" + std::to_string(t + 3600) + R"(,"sub":"admin"})";
    claims_match = claims_match || segments[1] == Base64URL(claims);
  }
  EXPECT_TRUE(claims_match) << token;
  // The MAC covers the two encoded segments with the dot between them, not the JSON texts.
  EXPECT_EQ(segments[2], Base64URL(ReferenceHMAC(EVP_sha256(), kSecret, segments[0] + "." + segments[1])));
}

TEST_F(AuthTest, LoginsInTheSameSecondGiveTheSameToken) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int64_t before = NowSeconds();
    std::string first = LoginToken(), second = LoginToken();
    // exp is the only part of the token that changes with time. If the second turned during the
    // two logins, the pair may rightly differ and proves nothing, so another pair is made, up to
    // five in all.
    if (NowSeconds() != before) continue;
    EXPECT_EQ(first, second);
    return;
  }
  ADD_FAILURE() << "no two logins within one second";
}

TEST_F(AuthTest, JWTSecretHeaderChoosesTheKey) {
  // Computes the signature anew from the token's own first two segments, so the result depends on
  // the key alone.
  auto signed_with = [](const std::string& token, std::string_view key) {
    std::vector<std::string> s = Segments(token);
    return s.size() == 3 && s[2] == Base64URL(ReferenceHMAC(EVP_sha256(), key, s[0] + "." + s[1]));
  };
  std::string other = LoginToken({{"X-JWT-SECRET", "other-key"}});
  EXPECT_TRUE(signed_with(other, "other-key"));
  // The token is well formed and signed, but the bearer check uses the server's own key, not the
  // one the login was given.
  EXPECT_EQ(GetProtected(other).body, kInvalidToken);

  std::string same = LoginToken({{"X-JWT-SECRET", std::string(kSecret)}});
  EXPECT_TRUE(signed_with(same, kSecret));
  EXPECT_EQ(GetProtected(same).status, 200);

  // An empty header value counts as no header: the configured key signs. The next two lines show
  // that the header's name matches in any letter case and that the first of two headers is used.
  EXPECT_TRUE(signed_with(LoginToken({{"X-JWT-SECRET", ""}}), kSecret));
  EXPECT_TRUE(signed_with(LoginToken({{"x-jwt-secret", "lower"}}), "lower"));
  EXPECT_TRUE(signed_with(LoginToken({{"X-JWT-SECRET", "first"}, {"X-JWT-SECRET", "second"}}), "first"));

  std::string body = LoginBody(kUser, kPassword);
  // Written by hand so that the blanks and tabs around the value go out as they stand; the key has
  // to be the bare word between them.
  Result<Response> trimmed = FetchRaw(
      server_->port(), "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-JWT-SECRET: \t padded \t\r\n"
                       "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  ASSERT_TRUE(trimmed.ok()) << trimmed.status().message();
  EXPECT_TRUE(signed_with(TokenOf(*trimmed), "padded")) << trimmed->body;
}

// ---- The bearer check ----

TEST_F(AuthTest, AuthorizationHeaderRules) {
  const std::string token = LoginToken();
  ASSERT_FALSE(token.empty());
  // An accepted request answers with the claims of the token, so one body serves all accepted
  // rows.
  const std::string echo = R"({"claims":)" + LoginClaims(token) + "}";
  struct Case {
    const char* name;
    std::string lines;
    std::string_view answer;  // empty: accepted
  };
  // Blanks around the whole value are dropped first, so "Bearer " is the scheme alone and an
  // invalid header. Then exactly one space parts the scheme from the token: a second space becomes
  // part of the token, which makes the answer an invalid token, not an invalid header. A tab does
  // not part them. The scheme matches in any letter case, and of two headers only the first is
  // looked at.
  const Case cases[] = {
      {"no header", "", kMissingHeader},
      {"empty", "Authorization:\r\n", kMissingHeader},
      {"blanks only", "Authorization:  \t \r\n", kMissingHeader},
      {"scheme alone", "Authorization: Bearer\r\n", kInvalidHeader},
      {"scheme and a space", "Authorization: Bearer \r\n", kInvalidHeader},
      {"tab after the scheme", "Authorization: Bearer\t" + token + "\r\n", kInvalidHeader},
      {"basic scheme", "Authorization: Basic YWRtaW46cGFzcw==\r\n", kInvalidHeader},
      {"other scheme", "Authorization: Token " + token + "\r\n", kInvalidHeader},
      {"longer scheme", "Authorization: Bearers " + token + "\r\n", kInvalidHeader},
      {"token alone", "Authorization: " + token + "\r\n", kInvalidHeader},
      {"Bearer", "Authorization: Bearer " + token + "\r\n", ""},
      {"bearer", "authorization: bearer " + token + "\r\n", ""},
      {"BEARER", "AUTHORIZATION: BEARER " + token + "\r\n", ""},
      {"bEaReR", "Authorization: bEaReR " + token + "\r\n", ""},
      {"blanks around the value", "Authorization: \t  Bearer " + token + " \t\r\n", ""},
      {"two spaces", "Authorization: Bearer  " + token + "\r\n", kInvalidToken},
      {"blank and more after the token", "Authorization: Bearer " + token + " x\r\n", kInvalidToken},
      {"a dot more", "Authorization: Bearer " + token + ".\r\n", kInvalidToken},
      {"garbage", "Authorization: Bearer garbage\r\n", kInvalidToken},
      {"first of two headers counts",
       "Authorization: Bearer " + token + "\r\nAuthorization: junk\r\n", ""},
      {"first of two headers refused",
       "Authorization: junk\r\nAuthorization: Bearer " + token + "\r\n", kInvalidHeader},
  };
  for (const Case& c : cases) {
    Response response = GetProtectedRaw(c.lines);
    EXPECT_EQ(response.status, c.answer.empty() ? 200 : 401) << c.name;
    EXPECT_EQ(response.Header("Content-Type"), kJSONType) << c.name;
    EXPECT_EQ(response.body, c.answer.empty() ? echo : c.answer) << c.name;
  }
  // The line comes from another process and may show up after the answer, so it is waited for. The
  // text stops before the latency, which differs on each run.
  EXPECT_TRUE(server_->WaitForLine("method=GET path=/protected status=401 latency=")) << server_->Output();
}

TEST_F(AuthTest, ProtectedEchoesTheLoginClaims) {
  const std::string token = LoginToken();
  const std::string claims = LoginClaims(token);
  // Without claims the expected body below would be malformed and the failure would mislead.
  ASSERT_FALSE(claims.empty()) << token;
  Response response = GetProtected(token);
  EXPECT_EQ(response.status, 200);
  // exp comes back with the digits it was signed with.
  EXPECT_EQ(response.body, R"({"claims":)" + claims + "}");
}

TEST_F(AuthTest, TokenAcceptanceRules) {
  // Taken before any request is sent, so the server's clock has reached this second when it checks
  // "exp this second": an exp equal to the current time already counts as passed. The other two
  // times lie 600 seconds away, so that a slow run does not change their outcome.
  const std::string now = std::to_string(NowSeconds());
  const std::string later = std::to_string(NowSeconds() + 600);
  const std::string earlier = std::to_string(NowSeconds() - 600);
  const std::string claims = R"({"exp":)" + later + R"(,"sub":"device-7"})";
  const std::string valid = MakeToken(kHS256Header, claims);
  const std::string seg1 = Base64URL(kHS256Header), seg2 = Base64URL(claims);
  // Signs with SHA-256 and kSecret whatever alg says, so the name of the algorithm is the only
  // thing wrong with these tokens.
  auto with_alg = [&](std::string_view alg) {
    return MakeToken(R"({"alg":")" + std::string(alg) + R"(","typ":"JWT"})", claims);
  };
  struct Case {
    const char* name;
    std::string token;
    std::string echo;  // the claims echoed; empty: refused
  };
  // Time claims count only when present: no exp and exp 0 both mean no expiry, but an exp given as
  // a text is refused. The unsigned token ends in a dot, so it still has three segments, the last
  // one empty. The padded header is signed with its padding, so the signature fits and the "="
  // alone is the reason for the refusal.
  const Case cases[] = {
      {"HS256", valid, claims},
      {"HS384", MakeToken(R"({"alg":"HS384","typ":"JWT"})", claims, EVP_sha384()), claims},
      {"HS512", MakeToken(R"({"alg":"HS512","typ":"JWT"})", claims, EVP_sha512()), claims},
      {"alg none", with_alg("none"), ""},
      {"alg none unsigned", Base64URL(R"({"alg":"none"})") + "." + seg2 + ".", ""},
      {"RS256", with_alg("RS256"), ""},
      {"ES256", with_alg("ES256"), ""},
      {"unknown alg", with_alg("HS999"), ""},
      {"hs256 in lower case", with_alg("hs256"), ""},
      {"another key", MakeToken(kHS256Header, claims, EVP_sha256(), "other-key"), ""},
      {"no exp", MakeToken(kHS256Header, R"({"sub":"x"})"), R"({"sub":"x"})"},
      {"exp 0", MakeToken(kHS256Header, R"({"exp":0})"), R"({"exp":0})"},
      {"exp this second", MakeToken(kHS256Header, R"({"exp":)" + now + "}"), ""},
      {"exp passed", MakeToken(kHS256Header, R"({"exp":)" + earlier + "}"), ""},
      {"exp a text", MakeToken(kHS256Header, R"({"exp":")" + later + R"("})"), ""},
      {"nbf passed", MakeToken(kHS256Header, R"({"nbf":)" + earlier + "}"), R"({"nbf":)" + earlier + "}"},
      {"nbf later", MakeToken(kHS256Header, R"({"nbf":)" + later + "}"), ""},
      {"padded header", SignSegments(seg1 + "=", seg2), ""},
      {"padded signature", valid + "=", ""},
      {"two segments", seg1 + "." + seg2, ""},
      {"four segments", valid + "." + seg2, ""},
      {"signed with an empty key", MakeToken(kHS256Header, claims, EVP_sha256(), ""), ""},
  };
  for (const Case& c : cases) {
    Response response = GetProtected(c.token);
    if (c.echo.empty()) {
      EXPECT_EQ(response.status, 401) << c.name;
      EXPECT_EQ(response.body, kInvalidToken) << c.name;
    } else {
      EXPECT_EQ(response.status, 200) << c.name;
      EXPECT_EQ(response.body, R"({"claims":)" + c.echo + "}") << c.name;
    }
  }
}

TEST_F(AuthTest, ClaimsComeBackAsTheWriterWritesThem) {
  struct Case {
    const char* name;
    std::string claims;  // as signed
    std::string echo;    // as answered
  };
  const Case cases[] = {
      {"sorted keys, HTML characters escaped", R"({"sub":"<x>&y","exp":0,"a":1})",
       R"({"a":1,"exp":0,"sub":"\u003cx\u003e\u0026y"})"},
      {"number forms",
       R"({"n":1e21,"m":1e-7,"k":1e20,"j":0.000001,"i":12345678901234567890,"h":1.50,"g":-2,"f":1E3,"e":0.1,"d":-0})",
       R"({"d":-0,"e":0.1,"f":1000,"g":-2,"h":1.5,"i":12345678901234567000,"j":0.000001,)"
       R"("k":100000000000000000000,"m":1e-7,"n":1e+21})"},
      {"nested values", R"({ "z" : [1, {"y":null, "b":true}], "c":{"e":[],"d":{}}, "s":"t" })",
       R"({"c":{"d":{},"e":[]},"s":"t","z":[1,{"b":true,"y":null}]})"},
      {"string escapes", R"({"s":"\u2028\u2029\n\t\"\\\u0001\/\u00e9"})",
       "{\"s\":\"\\u2028\\u2029\\n\\t\\\"\\\\\\u0001/\xc3\xa9\"}"},
      {"null claims", "null", "{}"},
      {"text after the claims", R"({"sub":"x"} ignored)", R"({"sub":"x"})"},
  };
  for (const Case& c : cases) {
    Response response = GetProtected(MakeToken(kHS256Header, c.claims));
    EXPECT_EQ(response.status, 200) << c.name;
    EXPECT_EQ(response.body, R"({"claims":)" + c.echo + "}") << c.name;
  }
}

// ---- Unset settings ----

TEST(AuthSettingsTest, EmptyAccountRefusesEveryLogin) {
  REQUIRE_TEST_DATABASE();
  struct Case {
    const char* name;
    Env env;
    std::vector<std::string> bodies;
  };
  // Each row leaves a part of the account unset and sends bodies in which that part is empty or
  // absent, so that a plain comparison would find them equal; the login must be refused all the
  // same. JWT_SECRET is set in each row, so a missing key cannot be what stops the login.
  const Case cases[] = {
      {"no user name", {{"JWT_SECRET", "k"}, {"ADMIN_PASSWORD", "pw"}},
       {"null", "{}", R"({"password":"pw"})", R"({"username":"","password":"pw"})"}},
      {"no password", {{"JWT_SECRET", "k"}, {"ADMIN_USERNAME", "admin"}},
       {R"({"username":"admin"})", R"({"username":"admin","password":""})"}},
      {"no account", {{"JWT_SECRET", "k"}}, {"null", "{}", R"({"username":"","password":""})"}},
  };
  for (const Case& c : cases) {
    // A process gets its environment when it starts, so each row needs a server of its own.
    std::unique_ptr<ServerProcess> server = StartServing(c.env);
    ASSERT_NE(server, nullptr) << c.name;
    for (const std::string& body : c.bodies) {
      Result<Response> response = Fetch(server->port(), "POST", "/login", {}, body);
      ASSERT_TRUE(response.ok()) << response.status().message();
      EXPECT_EQ(response->status, 401) << c.name << ": " << body;
      EXPECT_EQ(response->body, kInvalidCredentials) << c.name << ": " << body;
    }
  }
}

TEST(AuthSettingsTest, EmptyKeyIssuesAndAcceptsNoToken) {
  REQUIRE_TEST_DATABASE();
  std::unique_ptr<ServerProcess> server = StartServing({{"ADMIN_USERNAME", "admin"}, {"ADMIN_PASSWORD", "pw"}});
  ASSERT_NE(server, nullptr);
  // The warning tells what the tests below show.
  EXPECT_TRUE(server->WaitForLine("warning: jwt_secret is empty: no token is accepted; a login gets a token "
                                  "only with an X-JWT-SECRET header, signed with that header's value",
                                  0ms))
      << server->Output();
  // The right account, so the login gets past the credentials and fails only at signing, with 500
  // instead of 401.
  const std::string body = LoginBody("admin", "pw");
  Result<Response> unsigned_login = Fetch(server->port(), "POST", "/login", {}, body);
  ASSERT_TRUE(unsigned_login.ok());
  EXPECT_EQ(unsigned_login->status, 500);
  EXPECT_EQ(unsigned_login->body, kCouldNotSign);

  // A key from the request still signs, but nothing verifies against no key.
  Result<Response> keyed_login = Fetch(server->port(), "POST", "/login", {{"X-JWT-SECRET", "k"}}, body);
  ASSERT_TRUE(keyed_login.ok());
  std::string keyed = TokenOf(*keyed_login);
  ASSERT_FALSE(keyed.empty()) << keyed_login->body;
  // The first token is signed with the key from the login's header, the second with an empty key,
  // which is just what the server's own setting amounts to. Both must be refused.
  for (const std::string& token : {keyed, MakeToken(kHS256Header, R"({"sub":"admin"})", EVP_sha256(), "")}) {
    Result<Response> response =
        Fetch(server->port(), "GET", "/protected", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(response.ok());
    EXPECT_EQ(response->status, 401);
    EXPECT_EQ(response->body, kInvalidToken);
  }
}

// ---- The log ----

TEST(AuthLogTest, NoSecretPasswordOrTokenIsLogged) {
  REQUIRE_TEST_DATABASE();
  std::unique_ptr<ServerProcess> server = StartServing(Account());
  ASSERT_NE(server, nullptr);
  const int port = server->port();
  // Texts that must not appear in the output; the tokens and their segments are added once they
  // exist. The number is the password sent without quotes further down.
  std::vector<std::string> never = {std::string(kSecret), std::string(kPassword), "header-key-e2e",
                                    "wrong-Pa55word", "7350421"};
  auto fetch = [&](std::string_view method, std::string_view target, const Headers& headers,
                   std::string_view body) {
    Result<Response> response = Fetch(port, method, target, headers, body);
    EXPECT_TRUE(response.ok()) << response.status().message();
    return response.ok() ? *response : Response{};
  };
  std::string token = TokenOf(fetch("POST", "/login", {}, LoginBody(kUser, kPassword)));
  std::string header_token =
      TokenOf(fetch("POST", "/login", {{"X-JWT-SECRET", "header-key-e2e"}}, LoginBody(kUser, kPassword)));
  ASSERT_FALSE(token.empty());
  ASSERT_FALSE(header_token.empty());
  fetch("POST", "/login", {}, LoginBody(kUser, "wrong-Pa55word"));
  // The closing brace is left out on purpose, so the read fails after the password has been seen.
  fetch("POST", "/login", {}, R"({"username":"admin","password":"wrong-Pa55word")");
  // A password sent as a number fails the read, whose message is logged.
  fetch("POST", "/login", {}, R"({"username":"admin","password":7350421})");
  const std::string forged = MakeToken(kHS256Header, R"({"sub":"forged"})", EVP_sha256(), "other");
  // Each token is sent in three forms, to pass through different answers: as a proper bearer
  // token, with a second space that spoils the token, and under another scheme. As a proper bearer
  // token only the first is accepted; the other two were signed with other keys.
  for (const std::string& t : {token, header_token, forged}) {
    fetch("GET", "/protected", {{"Authorization", "Bearer " + t}}, "");
    fetch("GET", "/protected", {{"Authorization", "Bearer  " + t}}, "");
    fetch("GET", "/protected", {{"Authorization", "Basic " + t}}, "");
    never.push_back(t);
    // The segments are looked for one by one too, so that a token logged in part is also found.
    for (const std::string& segment : Segments(t)) never.push_back(segment);
  }

  // The output is read only after the server has ended, so lines written during the shutdown are
  // searched as well.
  server->Signal(SIGTERM);
  ASSERT_EQ(server->WaitForExit(), 0) << server->Output();
  std::string output = server->Output();
  // Shows that the requests were logged at all; with an empty log the search below would pass
  // without proving anything.
  EXPECT_NE(output.find("method=POST path=/login status=200"), std::string::npos) << output;
  EXPECT_NE(output.find("method=GET path=/protected status=401"), std::string::npos) << output;
  for (const std::string& text : never) {
    EXPECT_EQ(output.find(text), std::string::npos) << text << " is in the log:\n" << output;
  }
}

}  // namespace
}  // namespace tarvix::testutil
