/*
 * Tables of inputs and expected results pin down the MQTT topic rules. The first two tests check
 * which filters and names are accepted and compare the exact error text of the rejected ones. The
 * last calls the matcher directly on pairs of filter and topic, with no validation before it.
 */
#include "mqtt/topic.h"

#include <gtest/gtest.h>

namespace tarvix::mqtt {
namespace {

TEST(TopicTest, FilterChecks) {
  struct Case {
    std::string filter;
    std::string error;  // empty: valid
  } cases[] = {
      {"a/b", ""},
      {"#", ""},
      {"a/#", ""},
      {"+/b/+", ""},
      {"/", ""},
      {"", "invalid Topic; empty string"},
      {"#/a", "invalid Topic; multi-level wildcard must be last level"},
      {"a/#/b", "invalid Topic; multi-level wildcard must be last level"},
      {"a#", "invalid Topic; a wildcard must be a whole level"},
      {"a/b+", "invalid Topic; a wildcard must be a whole level"},
      {std::string("a\0b", 3), "invalid Topic; not valid UTF-8 without NUL"},
      {"a\xff", "invalid Topic; not valid UTF-8 without NUL"},
      {std::string(65536, 'a'), "invalid Topic; longer than 65535 bytes"},
  };
  for (const Case& c : cases) {
    Status s = ValidateTopicFilter(c.filter);
    // An accepted filter is turned into the empty string, so one comparison covers both outcomes.
    // The failure message is cut to 20 bytes because one case is 65536 bytes long.
    EXPECT_EQ(s.ok() ? "" : s.message(), c.error) << c.filter.substr(0, 20);
  }
}

TEST(TopicTest, NameChecks) {
  EXPECT_TRUE(ValidateTopicName("tarvix/iot").ok());
  EXPECT_TRUE(ValidateTopicName("caf\xc3\xa9").ok());
  EXPECT_EQ(ValidateTopicName("").message(), "invalid Topic; empty string");
  EXPECT_EQ(ValidateTopicName("a/+").message(),
            "invalid Topic; wildcards are not allowed in a topic name");
  EXPECT_EQ(ValidateTopicName("#").message(),
            "invalid Topic; wildcards are not allowed in a topic name");
}

// The close pairs matter most: "a/#" matches its parent "a", while "a/+" needs a second level,
// though an empty one as in "a/" will do. A wildcard in the first level does not match "$SYS/x";
// spelling out "$SYS" does.
TEST(TopicTest, Matching) {
  struct Case {
    const char* filter;
    const char* topic;
    bool matches;
  } cases[] = {
      {"a/b", "a/b", true},     {"a/b", "a/c", false},      {"a/b", "a/b/c", false},
      {"a/b/c", "a/b", false},  {"a/+", "a/b", true},       {"a/+", "a/b/c", false},
      {"a/+", "a/", true},      {"a/+", "a", false},        {"+/+", "/x", true},
      {"+", "/x", false},       {"a/#", "a", true},         {"a/#", "a/b/c", true},
      {"a/#", "ab", false},     {"#", "a/b", true},         {"#", "$SYS/x", false},
      {"+/x", "$SYS/x", false}, {"$SYS/#", "$SYS/x", true}, {"a/+/c", "a/b/c", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TopicMatches(c.filter, c.topic), c.matches) << c.filter << " " << c.topic;
  }
}

}  // namespace
}  // namespace tarvix::mqtt
