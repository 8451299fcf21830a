/*
 * Checks how a JSON body fills a plain struct through a table of fields. Each table row ties a
 * JSON key to a name used in rule messages, a member pointer and an optional list of rules. A
 * shared helper runs the decoder and turns its status into ok or the message. The expected results
 * fix an order: a syntax error comes first and leaves the record untouched, then a type failure is
 * reported with the other fields filled, and rules are checked only when both have passed.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "json/json.h"

namespace tarvix::json {
namespace {

struct CreateRequest {
  std::string Name, Description, Location;
  int64_t StatusID = 0;
  bool operator==(const CreateRequest&) const = default;
};

// Rules are tried in the order written, and the first that fails is the one reported for the
// field. An empty name therefore fails on required and not on min. For strings min and max bound
// the length, for integers the value.
constexpr Field<CreateRequest> kCreateFields[] = {
    {"name", "Name", &CreateRequest::Name, "required,min=2,max=5"},
    {"description", "Description", &CreateRequest::Description, "required"},
    {"location", "Location", &CreateRequest::Location, "required"},
    {"status_id", "StatusID", &CreateRequest::StatusID, "required,min=1,max=4"},
};

struct UpdateRequest {
  // An unset optional means that the key was absent or null, which stays distinct from an empty
  // string or 0 given in the body.
  std::optional<std::string> Name, Description, Location;
  std::optional<int64_t> StatusID;
  bool operator==(const UpdateRequest&) const = default;
};

constexpr Field<UpdateRequest> kUpdateFields[] = {
    {"name", "Name", &UpdateRequest::Name},
    {"description", "Description", &UpdateRequest::Description},
    {"location", "Location", &UpdateRequest::Location},
    {"status_id", "StatusID", &UpdateRequest::StatusID},
};

struct LoginRequest {
  std::string Username, Password;
  bool operator==(const LoginRequest&) const = default;
};

constexpr Field<LoginRequest> kLoginFields[] = {
    {"username", "Username", &LoginRequest::Username},
    {"password", "Password", &LoginRequest::Password},
};

std::string Required(const char* name) {
  return std::string("Key: '") + name + "' Error:Field validation for '" + name +
         "' failed on the 'required' tag";
}

const std::string kAllRequired = Required("Name") + "\n" + Required("Description") + "\n" +
                                 Required("Location") + "\n" + Required("StatusID");

// Binding the table as a reference to an array keeps its length N, which a pointer parameter would
// lose.
template <class R, size_t N>
std::string Decode(std::string_view body, R* record, const Field<R> (&fields)[N]) {
  Status s = DecodeRecord(body, record, fields);
  return s.ok() ? "ok" : s.message();
}

struct CreateCase {
  std::string body;
  std::string want;  // "ok" or the message
  CreateRequest record;
};

// A name of length 2 and a StatusID of 1 sit exactly on their min, so this also shows that the
// lower bounds are inclusive.
const CreateRequest kValid{"ab", "d", "l", 1};

// 1.0 and 2e0 are refused for an integer field, because the literal itself must be a plain integer
// in the int64 range. A refused value leaves the field as it was: after status_id 1 and then true,
// the record holds 1. Five two-byte letters pass max=5, while one four-byte emoji fails min=2. A
// number under an unknown key is not converted, which lets 1e999 through.
TEST(DecodeRecordTest, CreateRequest) {
  auto with = [](auto change) {
    CreateRequest r = kValid;
    change(r);
    return r;
  };
  auto status = [&](int64_t id) { return with([id](CreateRequest& r) { r.StatusID = id; }); };
  auto name = [&](std::string n) { return with([n](CreateRequest& r) { r.Name = n; }); };
  // A valid body with `member` last, where it replaces an earlier value.
  auto body = [](std::string member) {
    // The comma is part of the fixed text, so member must not be empty. With "status_id":5 the
    // body holds that key twice, 1 then 5, and 5 is what the rules see.
    return R"({"name":"ab","description":"d","location":"l","status_id":1,)" + member + "}";
  };
  auto type_failure = [](std::string kind, std::string key, std::string type) {
    // Type messages use the JSON key, while rule messages use the second column of the table. For
    // an integer field kind also carries the number's own text, as in number 1.0.
    return "cannot decode " + kind + " into field \"" + key + "\" of type " + type;
  };
  auto failed = [](const char* field, const char* rule) {
    return std::string("Key: '") + field + "' Error:Field validation for '" + field +
           "' failed on the '" + rule + "' tag";
  };
  const CreateCase cases[] = {
      {R"({"name":"ab","description":"d","location":"l","status_id":1})", "ok", kValid},
      {" \r\n\t" + body(R"("name":"ab")") + " trailing text {", "ok", kValid},
      // Read failures.
      {"", "EOF", {}},
      {"  \n", "EOF", {}},
      {R"({"name":"ab")", "unexpected EOF", {}},
      {R"({"name":"ab",})", "invalid character '}' looking for beginning of object key string", {}},
      {"nul", "unexpected EOF", {}},
      {"{\"name\":\"a\nb\"}", R"(invalid character '\n' in string literal)", {}},
      // The value must be an object or null.
      {"null", kAllRequired, {}},
      {"[]", "cannot decode array into object", {}},
      {R"("x")", "cannot decode string into object", {}},
      {"-5.0e1", "cannot decode number -5.0e1 into object", {}},
      {"true", "cannot decode bool into object", {}},
      {"{}", kAllRequired, {}},
      {R"({"name":null,"description":null,"location":null,"status_id":null})", kAllRequired, {}},
      // Rules.
      {body(R"("status_id":0)"), failed("StatusID", "required"), status(0)},
      {body(R"("status_id":-0)"), failed("StatusID", "required"), status(0)},
      {body(R"("status_id":-1)"), failed("StatusID", "min"), status(-1)},
      {body(R"("status_id":5)"), failed("StatusID", "max"), status(5)},
      {body(R"("status_id":4)"), "ok", status(4)},
      {body(R"("status_id":9223372036854775807)"), failed("StatusID", "max"),
       status(9223372036854775807)},
      {body(R"("name":"")"), failed("Name", "required"), name("")},
      {body(R"("name":"a")"), failed("Name", "min"), name("a")},
      {body(R"("name":"  ")"), "ok", name("  ")},
      {body(R"("name":"abcdef")"), failed("Name", "max"), name("abcdef")},
      // min and max count code points, not bytes.
      {body("\"name\":\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\""), "ok",
       name("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9")},
      {body("\"name\":\"\xf0\x9f\x98\x80\""), failed("Name", "min"), name("\xf0\x9f\x98\x80")},
      {body(R"("name":"\u00e9\ud83d\ude00")"), "ok", name("\xc3\xa9\xf0\x9f\x98\x80")},
      {R"({"name":"a","description":"","location":"l","status_id":7})",
       failed("Name", "min") + "\n" + failed("Description", "required") + "\n" +
           failed("StatusID", "max"),
       {"a", "", "l", 7}},
      // Type failures; the record is still filled after them, and no rule is checked.
      {body(R"("status_id":1.0)"), type_failure("number 1.0", "status_id", "int64"), kValid},
      {body(R"("status_id":"2")"), type_failure("string", "status_id", "int64"), kValid},
      {body(R"("status_id":2e0)"), type_failure("number 2e0", "status_id", "int64"), kValid},
      {body(R"("status_id":99999999999999999999)"),
       type_failure("number 99999999999999999999", "status_id", "int64"), kValid},
      {body(R"("status_id":-9223372036854775809)"),
       type_failure("number -9223372036854775809", "status_id", "int64"), kValid},
      {body(R"("status_id":true)"), type_failure("bool", "status_id", "int64"), kValid},
      {body(R"("name":5)"), type_failure("number", "name", "string"), kValid},
      {body(R"("name":["ab"])"), type_failure("array", "name", "string"), kValid},
      {body(R"("name":{"a":"b"})"), type_failure("object", "name", "string"), kValid},
      {body(R"("name":false)"), type_failure("bool", "name", "string"), kValid},
      {R"({"NAME":1,"status_id":"x","description":"d"})", type_failure("number", "name", "string"),
       {"", "d", "", 0}},
      // A syntax error anywhere wins over a type failure, and nothing is filled.
      {R"({"name":1,"description":"d",])",
       "invalid character ']' looking for beginning of object key string", {}},
      // Keys: exact, then any letter case; unknown keys skipped; the later one wins.
      {body(R"("NAME":"ab")"), "ok", kValid},
      {body(R"("Name":"xy","nAmE":"ab")"), "ok", kValid},
      {body(R"("name":"ab","name":null)"), "ok", kValid},
      {body(R"("na\u006De":"ab")"), "ok", kValid},
      {body("\"name\":\"ab\",\"\xc5\xbftatus_id\":3"), "ok", status(3)},
      {body(R"("name":"ab","nam":"x","name ":"y","other":{"a":[1,{"b":null}],"c":"\u0000"})"),
       "ok", kValid},
      {body(R"("name":"ab","other":[1,2})"), "invalid character '}' after array element", {}},
      {body(R"("name":"ab","other":1e999)"), "ok", kValid},
  };
  for (const auto& c : cases) {
    // A fresh record for each case matters, as decoding leaves fields without a value untouched
    // and an earlier case would show through.
    CreateRequest record;
    EXPECT_EQ(Decode(c.body, &record, kCreateFields), c.want) << "body: " << c.body;
    EXPECT_EQ(record, c.record) << "body: " << c.body;
  }
}

TEST(DecodeRecordTest, NestingInUnknownKeysIsBounded) {
  CreateRequest record;
  // The brackets sit under a key that no field has and are never closed. Skipped values thus count
  // towards the nesting limit too, and the limit is hit before the end of the text.
  std::string body = R"({"other":)" + std::string(100000, '[');
  EXPECT_EQ(Decode(body, &record, kCreateFields), "exceeded max depth");
}

TEST(DecodeRecordTest, InvalidTextBecomesReplacementCharacters) {
  LoginRequest record;
  // The first value holds the raw byte ff, the second an escaped lone surrogate followed by an
  // escaped A, so both routes to U+FFFD are taken.
  EXPECT_EQ(Decode("{\"username\":\"a\xff\",\"password\":\"\\ud800\\u0041\"}", &record, kLoginFields),
            "ok");
  // The literal is split because A is a hexadecimal digit and would be taken into the \xbd escape.
  // The outer parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(record, (LoginRequest{"a\xef\xbf\xbd", "\xef\xbf\xbd" "A"}));
}

struct UpdateCase {
  std::string body;
  std::string want;
  UpdateRequest record;
};

// With no rules in the table, an empty object or null is fine and sets nothing. A null between two
// values does no harm: a, null, b ends as b. A field with a type failure stays unset while
// location is still filled.
TEST(DecodeRecordTest, OptionalFields) {
  const UpdateCase cases[] = {
      {"{}", "ok", {}},
      {"null", "ok", {}},
      {R"({"name":null,"status_id":null})", "ok", {}},
      {R"({"name":"","status_id":0})", "ok", {"", {}, {}, 0}},
      {R"({"description":"  ","location":"x","status_id":-7})", "ok", {{}, "  ", "x", -7}},
      {R"({"name":"a","name":null,"name":"b","Status_ID":2})", "ok", {"b", {}, {}, 2}},
      {R"({"status_id":"1","location":"l"})",
       R"(cannot decode string into field "status_id" of type int64)", {{}, {}, "l", {}}},
      {R"({"name":0})", R"(cannot decode number into field "name" of type string)", {}},
      {"[null]", "cannot decode array into object", {}},
  };
  for (const auto& c : cases) {
    UpdateRequest record;
    EXPECT_EQ(Decode(c.body, &record, kUpdateFields), c.want) << "body: " << c.body;
    EXPECT_EQ(record, c.record) << "body: " << c.body;
  }
}

TEST(DecodeRecordTest, LoginRequest) {
  LoginRequest record;
  EXPECT_EQ(Decode(R"({"username":"admin","password":"pw","remember":true})", &record, kLoginFields),
            "ok");
  EXPECT_EQ(record, (LoginRequest{"admin", "pw"}));

  // Cleared first, so that old values cannot be taken for the outcome of decoding null.
  record = {};
  EXPECT_EQ(Decode("null", &record, kLoginFields), "ok");
  EXPECT_EQ(record, LoginRequest{});

  EXPECT_EQ(Decode(R"({"username":5})", &record, kLoginFields),
            R"(cannot decode number into field "username" of type string)");
  EXPECT_EQ(Decode("username=admin", &record, kLoginFields),
            "invalid character 'u' looking for beginning of value");
}

// Keys that differ only in letter case: the exact match wins, else the first
// field in declaration order.
struct FoldRecord {
  std::string Key, Upper, Kind;
};

// The first two keys collide once case is ignored, so Key matches neither exactly and goes to the
// first. The third offers a k and an i for the non-ASCII cases.
constexpr Field<FoldRecord> kFoldFields[] = {
    {"key", "Key", &FoldRecord::Key},
    {"KEY", "Upper", &FoldRecord::Upper},
    {"kind", "Kind", &FoldRecord::Kind},
};

// Case folding goes beyond ASCII: the Kelvin sign U+212A counts as k, raw or escaped. Keys must
// match in full, so kin and kindx are skipped as unknown, and decoding still ends in ok.
TEST(DecodeRecordTest, KeyMatching) {
  struct {
    std::string body;
    std::string key, upper, kind;
  } cases[] = {
      {R"({"key":"a"})", "a", "", ""},
      {R"({"KEY":"a"})", "", "a", ""},
      {R"({"Key":"a"})", "a", "", ""},
      {"{\"\xe2\x84\xaaind\":\"a\"}", "", "", "a"},  // Kelvin sign
      {R"({"\u212aIND":"a"})", "", "", "a"},
      {"{\"k\xc4\xb1nd\":\"a\"}", "", "", ""},  // dotless i does not fold to i
      {R"({"kin":"a","kindx":"b"})", "", "", ""},
  };
  for (const auto& c : cases) {
    FoldRecord record;
    EXPECT_EQ(Decode(c.body, &record, kFoldFields), "ok");
    EXPECT_EQ(record.Key, c.key) << c.body;
    EXPECT_EQ(record.Upper, c.upper) << c.body;
    EXPECT_EQ(record.Kind, c.kind) << c.body;
  }
}

struct RuleRecord {
  std::string Text;
  int64_t Number = 0;
  std::optional<std::string> Maybe;
  std::optional<int64_t> Count;
};

// Text lists min before required, so an empty text is reported for min. For an optional field
// required asks only that a value was given, so an empty Maybe passes, and the min of an unset
// Count is skipped.
constexpr Field<RuleRecord> kRuleFields[] = {
    {"text", "Text", &RuleRecord::Text, "min=3,required"},
    {"number", "Number", &RuleRecord::Number, "min=-5,max=-1"},
    {"maybe", "Maybe", &RuleRecord::Maybe, "required,max=2"},
    {"count", "Count", &RuleRecord::Count, "min=10"},
};

TEST(DecodeRecordTest, RulesInOrderAndOnOptionalFields) {
  auto failed = [](const char* field, const char* rule) {
    return std::string("Key: '") + field + "' Error:Field validation for '" + field +
           "' failed on the '" + rule + "' tag";
  };
  // Number has no required rule, so a 0 is measured like other values: it is above max=-1 and
  // fails there.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"text":"abc","number":-1,"maybe":"ab"})", "ok"},
      {R"({"text":"abc","number":-5,"maybe":"","count":10})", "ok"},  // given counts
      {R"({"text":"","number":-6,"maybe":"abc","count":9})",
       failed("Text", "min") + "\n" + failed("Number", "min") + "\n" + failed("Maybe", "max") +
           "\n" + failed("Count", "min")},
      {R"({"text":"abc","number":0})", failed("Number", "max") + "\n" + failed("Maybe", "required")},
  };
  for (const auto& [body, want] : cases) {
    RuleRecord record;
    EXPECT_EQ(Decode(body, &record, kRuleFields), want) << body;
  }
}

}  // namespace
}  // namespace tarvix::json
