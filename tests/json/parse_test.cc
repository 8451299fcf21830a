/*
 * Checks the JSON parser from text to value and back. A helper parses a text, writes the result
 * again and returns either that text or the error message, so one string comparison covers both
 * outcomes. The tables cover decoded values, messages for malformed input, the two ways of
 * treating text after the value, and the nesting limit. A last test reads parsed values through
 * their accessors instead.
 */
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "json/json.h"

namespace tarvix::json {
namespace {

// Parses and writes back, so a case shows the whole decoded value.
std::string RoundTrip(std::string_view text, Trailing trailing = Trailing::kIgnore) {
  Result<Value> v = Parse(text, trailing);
  // No JSON text begins with the letter e, so a message under this prefix cannot be mistaken for a
  // written value.
  if (!v.ok()) return "error: " + v.status().message();
  std::string out;
  // ASSERT macros need a function returning void, so a failed write is recorded with EXPECT and
  // the function still returns.
  EXPECT_TRUE(Writer(&out).Write(*v).ok());
  return out;
}

struct Case {
  std::string in;
  std::string want;
};

TEST(ParseTest, Values) {
  const Case cases[] = {
      {"null", "null"},
      {" \t\r\n true", "true"},
      {"false", "false"},
      {"0", "0"},
      {"-0", "-0"},
      {"-12.5e1", "-125"},
      {"1E+2", "100"},
      {"1700000000", "1700000000"},
      {"123456789012345678", "123456789012345680"},
      {"5e-324", "5e-324"},
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"( [ 1 , "a" , [ ] , { } ] )", R"([1,"a",[],{}])"},
      {R"({"b":[1,2.5,"x"],"a":null,"c":{"d":true}})", R"({"a":null,"b":[1,2.5,"x"],"c":{"d":true}})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},  // a later duplicate wins
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("\u0041\u00e9\u20ac\ud83d\ude00")", "\"A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {R"("\u0000")", R"("\u0000")"},
      // Unpaired surrogates become U+FFFD; an escape after one is read on its own.
      {R"("\ud800")", "\"\xef\xbf\xbd\""},
      {R"("\udc00x")", "\"\xef\xbf\xbdx\""},
      {R"("\ud800\u0041")", "\"\xef\xbf\xbd" "A\""},
      {R"("\ud800\ud83d\ude00")", "\"\xef\xbf\xbd\xf0\x9f\x98\x80\""},
      {"\"a\xff\xc3\"", "\"a\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\"\xed\xa0\x80\"", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\"<\xe2\x80\xa8>\"", R"("\u003c\u2028\u003e")"},
      // Nothing after the first value is looked at.
      {"{} x", "{}"},
      {"123abc", "123"},
      {"[1]]", "[1]"},
      {"nullnull", "null"},
      {"\"a\"\x01", R"("a")"},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundTrip(c.in), c.want) << "input: " << c.in;
}

// Input with no value at all gives EOF, while input that stops inside a value gives unexpected
// EOF. Other syntax messages name the first character that cannot continue the text. In [01] the 0
// is already a complete number, so the 1 is reported as following an array element. Number
// conversion comes after the syntax check, which is why [1e400,} complains about the brace.
TEST(ParseTest, Failures) {
  const Case cases[] = {
      {"", "EOF"},
      {" \t\r\n", "EOF"},
      {"{", "unexpected EOF"},
      {"[1,", "unexpected EOF"},
      {"[1 ", "unexpected EOF"},
      {R"({"a")", "unexpected EOF"},
      {R"({"a":)", "unexpected EOF"},
      {R"({"a":1)", "unexpected EOF"},
      {R"("abc)", "unexpected EOF"},
      {R"("\)", "unexpected EOF"},
      {R"("\u12)", "unexpected EOF"},
      {"tr", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"1.", "unexpected EOF"},
      {"1e", "unexpected EOF"},
      {"1e+", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\\", R"(invalid character '\\' looking for beginning of value)"},
      {"[\x01]", R"(invalid character '\x01' looking for beginning of value)"},
      {" \x0b", R"(invalid character '\v' looking for beginning of value)"},
      {"\xc3\xa9", "invalid character '\xc3\xa9' looking for beginning of value"},
      {"\xff", R"(invalid character '\xff' looking for beginning of value)"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"{1}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{'a':1}", R"(invalid character '\'' looking for beginning of object key string)"},
      {R"({"a",})", "invalid character ',' after object key"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {R"({"a":1])", "invalid character ']' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"\"a\tb\"", R"(invalid character '\t' in string literal)"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\U0041")", "invalid character 'U' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"[-]", "invalid character ']' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"[1.]", "invalid character ']' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"1e-+2", "invalid character '+' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fa1se", "invalid character '1' in literal false (expecting 'l')"},
      {"fals0", "invalid character '0' in literal false (expecting 'e')"},
      {"nUll", "invalid character 'U' in literal null (expecting 'u')"},
      {"nul", "unexpected EOF"},
      // Syntax is checked before numbers are converted.
      {"[1e400,}", "invalid character '}' looking for beginning of value"},
      {"1e400", "cannot decode number 1e400 into double"},
      {R"({"a":[-1.5E+309]})", "cannot decode number -1.5E+309 into double"},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundTrip(c.in), "error: " + c.want) << "input: " << c.in;
}

// This mode reads the same values but then requires that only blanks follow. The check comes after
// a complete value, so a lone [ still fails with unexpected EOF.
TEST(ParseTest, BlanksOnlyAfterValue) {
  EXPECT_EQ(RoundTrip(" {\"a\":1} \t\r\n", Trailing::kBlanksOnly), R"({"a":1})");
  EXPECT_EQ(RoundTrip("12", Trailing::kBlanksOnly), "12");
  EXPECT_EQ(RoundTrip("{} x", Trailing::kBlanksOnly),
            "error: invalid character 'x' after top-level value");
  EXPECT_EQ(RoundTrip("1 2", Trailing::kBlanksOnly),
            "error: invalid character '2' after top-level value");
  EXPECT_EQ(RoundTrip("[]]", Trailing::kBlanksOnly),
            "error: invalid character ']' after top-level value");
  EXPECT_EQ(RoundTrip("[", Trailing::kBlanksOnly), "error: unexpected EOF");
}

// The limit is 1000 open containers, for arrays and objects alike. The number inside the innermost
// object adds no level.
TEST(ParseTest, NestingIsBounded) {
  std::string deepest = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(Parse(deepest).ok());
  std::string objects;
  for (int i = 0; i < 1000; ++i) objects += R"({"a":)";
  objects += "1" + std::string(1000, '}');
  EXPECT_TRUE(Parse(objects).ok());

  EXPECT_EQ(Parse("[" + deepest + "]").status().message(), "exceeded max depth");
  // These brackets are never closed, so getting the depth message and not unexpected EOF shows
  // that parsing stops at the limit without reading to the end.
  EXPECT_EQ(Parse(std::string(1'000'000, '[')).status().message(), "exceeded max depth");
}

TEST(ValueTest, KindsAndAccess) {
  Result<Value> v = Parse(R"({"s":"x","n":-2.5,"b":true,"z":null,"a":[1],"o":{"k":"v"}})");
  ASSERT_TRUE(v.ok());
  // find gives a null pointer on a value that is not an object, so this must stop the test before
  // the results below are dereferenced.
  ASSERT_TRUE(v->is_object());
  EXPECT_EQ(v->find("s")->as_string(), "x");
  EXPECT_EQ(v->find("n")->as_number(), -2.5);
  EXPECT_TRUE(v->find("b")->as_bool());
  EXPECT_TRUE(v->find("z")->is_null());
  EXPECT_EQ(v->find("a")->as_array(), Value::Array{1});
  EXPECT_EQ(v->find("o")->find("k")->kind(), Value::Kind::kString);
  EXPECT_EQ(v->find("missing"), nullptr);
  EXPECT_EQ(v->find("s")->find("s"), nullptr);  // not an object

  Result<Value> zero = Parse("-0");
  ASSERT_TRUE(zero.ok());
  // Negative zero compares equal to zero, so the sign bit has to be checked to tell them apart.
  EXPECT_TRUE(std::signbit(zero->as_number()));
  // Both spellings round to the smallest positive double, so exact comparison holds.
  EXPECT_EQ(Parse("5e-324")->as_number(), 4.9406564584124654e-324);
}

}  // namespace
}  // namespace tarvix::json
