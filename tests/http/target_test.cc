/*
 * DecodedPath is held against a full Boost.URL parse over many targets, then against a few results
 * written out by hand.
 */
#include "http/target.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/url/parse.hpp>

namespace tarvix::http {
namespace {

// Plain targets skip the URL parser; every answer must be the parser's.
TEST(DecodedPathTest, AgreesWithTheFullParse) {
  const char* targets[] = {
      "/", "/health", "/devices/0b6e1f5c-2f4a-4c3e-9d7a-1a2b3c4d5e6f", "//double//slashes/",
      "/a/b?x=1&y=2", "/a?", "/a?b?c/d", "/~user/a-b_c.d", "/!$&'()*+,;=:@", "/a%20b",
      "/devices/a%2Fb", "/x?q=%41", "/a b", "/a\"b", "/a<b>", "/a#frag", "/a\\b", "/a^b", "/a{b}",
      "/a|b", "/a`b", "/\x7f", "/caf\xc3\xa9", "/bad%zz", "/%", "*", "http://host/p%41?q",
      "http://host", "relative", "",
  };
  for (const char* text : targets) {
    std::string_view target(text);
    std::optional<std::string> expected;
    // The forms are tried in order: `*` stands for itself, then comes a target that starts with a
    // slash, then an absolute one, where a missing path counts as `/`. If none parses, `expected`
    // stays empty and DecodedPath must return nullopt too.
    if (target == "*") {
      expected = "*";
    } else if (auto origin = boost::urls::parse_origin_form(target)) {
      expected = std::string(origin->path());
    } else if (auto absolute = boost::urls::parse_absolute_uri(target)) {
      expected = absolute->path().empty() ? std::string("/") : std::string(absolute->path());
    }
    EXPECT_EQ(DecodedPath(target), expected) << "target " << text;
  }
  // These do not depend on the parser used for the comparison above.
  EXPECT_EQ(DecodedPath("/a%20b?q"), "/a b");
  EXPECT_EQ(DecodedPath("/a/b?x=1"), "/a/b");
  EXPECT_EQ(DecodedPath("/a b"), std::nullopt);
}

}  // namespace
}  // namespace tarvix::http
