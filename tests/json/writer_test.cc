/*
 * Checks the JSON writer at three levels: functions that append one string or number, a stream of
 * calls that builds a text piece by piece, and the writing of a whole value tree. Output goes into
 * a string owned by the test and is compared exactly, since escaping, number form and key order
 * are all part of what is expected. Non-finite doubles are the one input here that makes a write
 * fail.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json/json.h"

namespace tarvix::json {
namespace {

std::string Encoded(const Value& v) {
  std::string out;
  Status s = Writer(&out).Write(v);
  EXPECT_TRUE(s.ok()) << s.message();
  return out;
}

struct StringCase {
  std::string in;
  std::string want;
};

TEST(WriterTest, StringEscapes) {
  const StringCase cases[] = {
      {"", R"("")"},
      {"plain text/with slash", R"("plain text/with slash")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      {"\xe2\x80\xa7", "\"\xe2\x80\xa7\""},  // next to U+2028, not escaped
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Each byte that is not part of valid UTF-8 becomes one U+FFFD.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},      // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80\xc3\xa9<", "\"\\ufffd\xc3\xa9\\u003c\""},
  };
  for (const auto& c : cases) {
    // Starting from x shows that the function appends and leaves earlier text alone.
    std::string out = "x";
    AppendString(&out, c.in);
    EXPECT_EQ(out, "x" + c.want) << "input: " << c.in;
  }
}

struct NumberCase {
  double in;
  const char* want;
};

// Plain digits are used from 1e-6 up to just below 1e21, and exponents outside that range;
// 999999999999999868928 is the last double before 1e21. The digits are the shortest that read back
// as the same double, with zeros filling the places after them.
TEST(WriterTest, Numbers) {
  const NumberCase cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1700000000, "1700000000"},
      {123456789012345678.0, "123456789012345680"},
      {1e20, "100000000000000000000"},
      {999999999999999868928.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-2e30, "-2e+30"},
      {1e-6, "0.000001"},
      {1.25e-6, "0.00000125"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1e-100, "1e-100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-std::numeric_limits<double>::min(), "-2.2250738585072014e-308"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendNumber(&out, c.in).ok());
    EXPECT_EQ(out, c.want);
  }
}

TEST(WriterTest, NonFiniteNumbersFail) {
  const NumberCase cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer w(&out);
    EXPECT_EQ(w.Double(c.in).message(), c.want);
    // The 1 ahead of the bad number means that the failure comes partway through a nested array,
    // and its message must still reach the outer call.
    Value nested = Value::Object{{"a", Value::Array{1, c.in}}};
    EXPECT_EQ(w.Write(nested).message(), c.want);
  }
}

// The caller gives no commas or colons; the writer places them from the calls it has seen, also
// after a nested container ends and around empty ones.
TEST(WriterTest, StreamPlacesCommas) {
  std::string out;
  Writer w(&out);
  w.BeginArray();
  w.BeginObject();
  w.Key("id");
  w.String("a<b");
  w.Key("n");
  w.Int(std::numeric_limits<int64_t>::min());
  w.Key("list");
  w.BeginArray();
  w.EndArray();
  w.Key("empty");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  w.Null();
  w.Bool(true);
  w.Bool(false);
  ASSERT_TRUE(w.Double(2.5).ok());
  // This value has no exact double, so its last digits show that Int does not go through one.
  w.Int(std::numeric_limits<int64_t>::max());
  w.EndArray();
  EXPECT_EQ(out,
            R"([{"id":"a\u003cb","n":-9223372036854775808,"list":[],"empty":{}},)"
            R"(null,true,false,2.5,9223372036854775807])");
}

// Keys are ordered by unsigned byte at each level: B is 42, a is 61, z is 7a and the accented
// letter starts with c3, so it comes last.
TEST(WriterTest, ValuesWriteObjectKeysInByteOrder) {
  EXPECT_EQ(Encoded(Value::Object{{"status", "ok"}}), R"({"status":"ok"})");
  EXPECT_EQ(Encoded(Value::Object{{"sub", "admin"}, {"exp", int64_t{1700000000}}}),
            R"({"exp":1700000000,"sub":"admin"})");
  Value claims = Value::Object{
      {"z", Value::Array{1, "two", nullptr, false, Value::Object{}}},
      {"B", Value::Object{{"b", 1e21}, {"a", Value::Array{}}}},
      {"\xc3\xa9", true},
      {"a", Value()},
  };
  EXPECT_EQ(Encoded(claims),
            "{\"B\":{\"a\":[],\"b\":1e+21},\"a\":null,\"z\":[1,\"two\",null,false,{}],"
            "\"\xc3\xa9\":true}");
}

}  // namespace
}  // namespace tarvix::json
