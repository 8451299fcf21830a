/*
 * Checks ParseEnvFile, which turns the text of a .env file into an ordered list of names and
 * values, or into an error for the whole file. The parameterized suite fixes the accepted grammar:
 * separators, the export prefix, comments, quoting, escapes and expansion of $NAME and ${NAME}
 * from earlier statements. The plain tests cover malformed text, the wording of an error and the
 * bound on expanded values. Input is passed in as strings, so neither files nor environment
 * variables are involved.
 */
#include "config/env_file.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::config {

// Stands in the namespace of EnvEntry and outside the unnamed one, so that GoogleTest finds it by
// argument-dependent lookup. PrintToString quotes and escapes the value, which makes blanks and
// line breaks visible in a failure.
void PrintTo(const EnvEntry& e, std::ostream* os) {
  *os << e.name << "=" << ::testing::PrintToString(e.value);
}

namespace {

using Entries = std::vector<EnvEntry>;

struct ParseCase {
  const char* what;
  std::string content;
  // Order counts, because the lists are compared as vectors. A repeated name has one entry, at the
  // place of its first statement and with its last value.
  Entries want;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.what; }

// "later statement wins" -> "later_statement_wins"
std::string TestName(std::string_view what) {
  std::string name;
  // A change of punctuation alone does not make two descriptions distinct, as both would map to
  // the same test name.
  for (char c : what) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

class EnvFileParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(EnvFileParseTest, Parses) {
  const ParseCase& c = GetParam();
  Result<Entries> got = ParseEnvFile(c.content);
  ASSERT_TRUE(got.ok()) << c.what << ": " << got.status().message();
  EXPECT_EQ(*got, c.want) << c.what;
}

// In "later statement wins" C reads $A while A is 2, and the later A=3 does not change it, so C
// stays "2". "D=a # b # c" gives "a # b": the last "#" after a blank starts the comment. In double
// quotes \n and \r become control characters, but \t loses its backslash and gives a plain "t".
// "$Ax" reads the name A and keeps the "x", as lower-case letters end a name in an expansion.
INSTANTIATE_TEST_SUITE_P(
    Grammar, EnvFileParseTest,
    ::testing::Values(
        ParseCase{"statements", "A=1\nB=2\n", {{"A", "1"}, {"B", "2"}}},
        ParseCase{"colon separator", "A: 1\nB:2", {{"A", "1"}, {"B", "2"}}},
        ParseCase{"empty file", "", {}},
        ParseCase{"blanks and empty lines", "\n\n  \t\v\f\r\n  A = x y \t\n\n", {{"A", "x y"}}},
        ParseCase{"name characters", "a.b_C9=1\nA B=2", {{"a.b_C9", "1"}, {"A B", "2"}}},
        ParseCase{"export prefix", "export A=1\nexport\tB=2\nexport    C = 3",
                  {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
        ParseCase{"export without blank is a name", "exportA=1\nexport=2",
                  {{"exportA", "1"}, {"export", "2"}}},
        ParseCase{"empty values", "A=\nB=   \nC=", {{"A", ""}, {"B", ""}, {"C", ""}}},
        ParseCase{"comment lines", "# first\n  # indented\nA=1\n#last", {{"A", "1"}}},
        ParseCase{"trailing comments",
                  "A=1 # note\nB=1#no\nC=#kept\nD=a # b # c\nE=1\t# tab\nF= # x",
                  {{"A", "1"}, {"B", "1#no"}, {"C", "#kept"}, {"D", "a # b"}, {"E", "1"}, {"F", "# x"}}},
        ParseCase{"CRLF line ends", "A=1\r\nB=2\r\nC=\"x\r\ny\"\r\n",
                  {{"A", "1"}, {"B", "2"}, {"C", "x\ny"}}},
        ParseCase{"lone CR ends a bare value", "A=1\rB=2", {{"A", "1"}, {"B", "2"}}},
        ParseCase{"single quotes are literal", R"(A='x $B \n "y" # z')", {{"A", R"(x $B \n "y" # z)"}}},
        ParseCase{"single quotes span lines", "A='a\nb'\nB=1", {{"A", "a\nb"}, {"B", "1"}}},
        ParseCase{"escaped single quote", R"(A='it\'s')", {{"A", R"(it\'s)"}}},
        ParseCase{"double quote escapes", R"(A="a\nb\rc\td\\e")", {{"A", "a\nb\rctd\\e"}}},
        ParseCase{"escaped double quotes", R"(A="say \"hi\"" B="x\"")", {{"A", R"(say "hi")"}, {"B", "x\""}}},
        ParseCase{"blanks kept inside quotes", "A=\"  x # y  \"\nB='  '", {{"A", "  x # y  "}, {"B", "  "}}},
        ParseCase{"text after a closing quote", "A=\"x\" B='y' # c\nC=3",
                  {{"A", "x"}, {"B", "y"}, {"C", "3"}}},
        ParseCase{"expansion", "A=1\nB=$A\nC=${A}x\nD=\"<$A>\"\nE=$Ax",
                  {{"A", "1"}, {"B", "1"}, {"C", "1x"}, {"D", "<1>"}, {"E", "1x"}}},
        ParseCase{"unknown names expand to nothing", "B=[$NOPE][${A_B}]", {{"B", "[][]"}}},
        ParseCase{"no expansion in single quotes", "A=1\nB='$A'", {{"A", "1"}, {"B", "$A"}}},
        ParseCase{"expansion sees earlier statements only", "A=x$A\nB=$C\nC=1",
                  {{"A", "x"}, {"B", ""}, {"C", "1"}}},
        ParseCase{"later statement wins", "A=1\nB=x\nA=2\nC=$A\nA=3", {{"A", "3"}, {"B", "x"}, {"C", "2"}}},
        ParseCase{"escaped dollar", "A=1\nB=\\$A\nC=\"\\$A\\${A}\"",
                  {{"A", "1"}, {"B", "$A"}, {"C", "$A${A}"}}},
        ParseCase{"dollar before parenthesis", "A=1\nB=$(date)\nC=\"$(A)\"",
                  {{"A", "1"}, {"B", "(date)"}, {"C", "(A)"}}},
        ParseCase{"dollar without a name stays",
                  "A=1\nB=$ x$\nC=${a}\nD=${A\nE=$A}\nF=${}\nG=$a",
                  {{"A", "1"}, {"B", "$ x$"}, {"C", "${a}"}, {"D", "${A"}, {"E", "1}"}, {"F", "${}"},
                   {"G", "$a"}}},
        ParseCase{"other backslashes in bare values stay", R"(A=a\nb\"c)", {{"A", R"(a\nb\"c)"}}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return TestName(info.param.what); });

TEST(EnvFileTest, MalformedFilesFail) {
  // One bad statement fails the whole file, even between good ones. The last string is built with
  // an explicit length because a plain literal would end at the NUL byte and leave the valid text
  // "A=x".
  const std::string cases[] = {
      "A-B=1",
      "A=1\nNOSEP\nB=2",
      "A=1\nB",
      "=1",
      "  : 1",
      "export =1",
      "A=\"unterminated\nB=2",
      "A='unterminated",
      "A=\"ends in escaped quote\\\"",
      "A=\"x\"junk\n",
      "A=1\nB C\n",
      "\xC3\x84=1",
      "A$=1",
      std::string("A=x\0y", 5),
  };
  for (const std::string& content : cases) {
    EXPECT_FALSE(ParseEnvFile(content).ok()) << ::testing::PrintToString(content);
  }
}

TEST(EnvFileTest, ErrorNamesTheLineButNotTheText) {
  Result<Entries> got = ParseEnvFile("A=1\r\n# c\r\nSECRET-X=hunter2\r\n");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), ".env line 3: unexpected character in name");
}

TEST(EnvFileTest, ExpansionIsBoundedInTotal) {
  // Each value doubles the one before: 2^40 bytes from a file of 300 bytes.
  std::string doubling = "A0=xxxxxxxx\n";
  for (int i = 1; i <= 40; ++i) {
    doubling += "A" + std::to_string(i) + "=$A" + std::to_string(i - 1) + "${A" +
                std::to_string(i - 1) + "}\n";
  }
  Result<Entries> refused = ParseEnvFile(doubling);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), ".env line 18: expanded values exceed 1 MiB");
  // One statement can pass the bound by itself: two copies and a blank make 1,200,001 bytes.
  EXPECT_FALSE(ParseEnvFile("A=" + std::string(600'000, 'x') + "\nB=\"$A $A\"").ok());

  // Below the bound, expansions stay as they are.
  Result<Entries> kept = ParseEnvFile("A=" + std::string(500'000, 'x') + "\nB=$A$A");
  ASSERT_TRUE(kept.ok()) << kept.status().message();
  EXPECT_EQ((*kept)[1].value.size(), 1'000'000u);
}

}  // namespace
}  // namespace tarvix::config
