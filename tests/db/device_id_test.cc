/*
 * Covers the text forms DeviceID::Parse takes and refuses, and the ids Generate makes. ToString
 * ties the tests together: whatever form went in, it must give the lower-case, hyphenated text,
 * and Parse must read that text back to an equal id.
 */
#include "db/device_id.h"

#include <gtest/gtest.h>

#include <set>

namespace tarvix::db {
namespace {

constexpr char kCanonical[] = "0123abcd-4567-89ab-cdef-0123456789ab";

// The accepted lengths are 36 plain, 38 with an outer pair, 45 with the urn prefix and 32 without
// hyphens.
TEST(DeviceIDTest, AcceptedFormsDenoteTheSameID) {
  const char* forms[] = {
      "0123abcd-4567-89ab-cdef-0123456789ab",
      "0123ABCD-4567-89AB-CDEF-0123456789AB",
      "{0123abcd-4567-89ab-cdef-0123456789ab}",
      "x0123abcd-4567-89ab-cdef-0123456789aby",  // the outer two are not looked at
      "urn:uuid:0123abcd-4567-89ab-cdef-0123456789ab",
      "URN:UUID:0123ABCD-4567-89AB-CDEF-0123456789AB",
      "0123abcd456789abcdef0123456789ab",
  };
  for (const char* form : forms) {
    std::optional<DeviceID> id = DeviceID::Parse(form);
    ASSERT_TRUE(id.has_value()) << form;
    EXPECT_EQ(id->ToString(), kCanonical) << form;
  }
}

// Several entries have an accepted length and fail on content alone: the moved hyphen still leaves
// 36 characters, and the last hyphen of the unhyphenated form still makes 32.
TEST(DeviceIDTest, RejectedForms) {
  const char* forms[] = {
      "",
      "xyz",
      "0123abcd-4567-89ab-cdef-0123456789a",    // 35
      "0123abcd-4567-89ab-cdef-0123456789abc",  // 37
      "0123abc-d4567-89ab-cdef-0123456789ab",   // hyphen moved by one place
      "0123abcd-4567-89ab-cdef-0123456789ag",   // "g" among the digits
      "0123abcd+4567-89ab-cdef-0123456789ab",
      "urn:uuix:0123abcd-4567-89ab-cdef-0123456789ab",
      "0123abcd456789abcdef0123456789a-",
      "{0123abcd-4567-89ab-cdef-0123456789ab",
  };
  for (const char* form : forms) {
    EXPECT_FALSE(DeviceID::Parse(form).has_value()) << form;
  }
}

TEST(DeviceIDTest, GeneratedIDsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    Result<DeviceID> id = DeviceID::Generate();
    ASSERT_TRUE(id.ok()) << id.status().message();
    const std::string text = id->ToString();
    ASSERT_EQ(text.size(), 36u);
    // Index 14 opens the third group (8 + 1 + 4 + 1) and holds the version; index 19 opens the
    // fourth, where the variant bits 10 allow only 8, 9, a or b.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(DeviceID::Parse(text), *id);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace tarvix::db
