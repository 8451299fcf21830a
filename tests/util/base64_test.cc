/*
 * Checks the base64url encoder and decoder and the padded base64 encoder against fixed vectors,
 * then runs all byte values through the base64url pair. The last two tests pin down how lenient
 * the decoder is: leftover bits may be set, but padding, characters outside the alphabet and
 * impossible lengths are errors.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "util/base64.h"

namespace tarvix::util {
namespace {

struct Vector {
  std::string_view bytes;
  std::string_view text;      // base64url
  std::string_view standard;  // base64
};

// RFC 4648 test vectors, in base64url without their padding, and the two
// characters that differ from standard base64.
constexpr Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg", "Zg=="},
    {"fo", "Zm8", "Zm8="},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg", "Zm9vYg=="},
    {"fooba", "Zm9vYmE", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff", "-_8", "+/8="},
};

TEST(Base64URLTest, EncodesAndDecodesVectors) {
  for (const Vector& v : kVectors) {
    // The starting "x" shows that both functions append to the output instead of replacing it.
    std::string encoded = "x";
    EncodeBase64URL(v.bytes, &encoded);
    EXPECT_EQ(encoded, "x" + std::string(v.text));
    std::string decoded = "x";
    ASSERT_TRUE(DecodeBase64URL(v.text, &decoded).ok()) << v.text;
    EXPECT_EQ(decoded, "x" + std::string(v.bytes));
  }
}

TEST(Base64Test, EncodesVectorsWithPadding) {
  for (const Vector& v : kVectors) {
    std::string encoded = "x";
    EncodeBase64(v.bytes, &encoded);
    EXPECT_EQ(encoded, "x" + std::string(v.standard));
  }
}

TEST(Base64URLTest, RoundTripsEveryByteAtEveryOffset) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // Prepending the last `len` bytes moves each value through all three positions of a 3-byte
  // group; lengths 256 to 262 also cover each possible tail.
  for (size_t len = 0; len <= 6; ++len) {
    std::string part = bytes.substr(256 - len) + bytes;
    std::string encoded, decoded;
    EncodeBase64URL(part, &encoded);
    EXPECT_EQ(encoded.find_first_of("=+/"), std::string::npos);
    ASSERT_TRUE(DecodeBase64URL(encoded, &decoded).ok());
    EXPECT_EQ(decoded, part);
  }
}

TEST(Base64URLTest, ToleratesSetUnusedBits) {
  // "Zh" and "Zm9" + "w" carry low bits that no byte uses.
  std::string one, two;
  // 'h' is 33, or 100001: its top two bits complete "f" and the other four are dropped.
  ASSERT_TRUE(DecodeBase64URL("Zh", &one).ok());
  EXPECT_EQ(one, "f");
  ASSERT_TRUE(DecodeBase64URL("Zm9", &two).ok());
  ASSERT_TRUE(DecodeBase64URL("Zm-", &two).ok());
  EXPECT_EQ(two, "fofo");
}

TEST(Base64URLTest, RefusesPaddingForeignCharactersAndImpossibleLengths) {
  // The NUL entry needs its explicit length, or it would end at the valid "Zm". One character past
  // a full group, as in "Z" or "Zm9vY", holds six bits, too few for a byte.
  constexpr std::string_view kRefused[] = {"Zg==", "Zg=", "Zm9v=", "=", "Zm+v", "Zm/v", "Zm9 v", "Zm9v\n",
                                "Zm.v", std::string_view("Zm\0v", 4), "Zm9v\xc3\xa9", "Z",
                                "Zm9vY"};
  for (std::string_view text : kRefused) {
    std::string out;
    EXPECT_FALSE(DecodeBase64URL(text, &out).ok()) << text;
  }
}

}  // namespace
}  // namespace tarvix::util
