#include "ftp/control/xaut.h"

#include <string>

#include <gtest/gtest.h>

namespace quillbox::ftp {
namespace {

using Password = XautCredentials::Password;

TEST(XAUTTest, WhatAParameterDecodesTo) {
  const uint32_t key = 0x1234ABCD;
  struct Case {
    const char* name;
    std::string parameter;
    std::string user;
    Password kind;
    std::string password;
  };
  const Case cases[] = {
      {"method 0", EncodeXAUT(0, "alice", "s3cret", key), "alice", Password::Given, "s3cret"},
      {"method 2", EncodeXAUT(2, "alice", "s3cret", key), "alice", Password::Given, "s3cret"},
      {"blanks and colons in the user name", EncodeXAUT(1, "a b:c", "pw", key), "a b:c",
       Password::Given, "pw"},
      {"empty password", EncodeXAUT(0, "bob", "", key), "bob", Password::Given, ""},
      {"method text not a number reads as 0", "2x" + EncodeXAUT(0, "u", "p", key).substr(1), "u",
       Password::Given, "p"},
      {"no scrambled text", "2", "", Password::Empty, ""},
      {"odd character is ignored", EncodeXAUT(0, "u", "p", key) + "Q", "u", Password::Given, "p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const XautCredentials got = DecodeXAUT(c.parameter, key);
    EXPECT_EQ(c.user, got.user_name);
    EXPECT_EQ(c.kind, got.password_kind);
    EXPECT_EQ(c.password, got.password);
  }
}

TEST(XAUTTest, TextWithoutAColonOrMarker) {
  const uint32_t key = 0x01020304;
  // Built from the wire form of "name:pw" + marker: cut back to show the other forms.
  const std::string whole = EncodeXAUT(0, "user", "pw", key);
  // "user:pw" without the marker: the password is left as it was.
  const std::string no_marker = whole.substr(0, 2 + 2 * 7);
  EXPECT_EQ(Password::Unchanged, DecodeXAUT(no_marker, key).password_kind);
  EXPECT_EQ("user", DecodeXAUT(no_marker, key).user_name);
  // "user" alone: the whole text is the user name and the password is empty.
  const std::string user_only = whole.substr(0, 2 + 2 * 4);
  EXPECT_EQ("user", DecodeXAUT(user_only, key).user_name);
  EXPECT_EQ(Password::Empty, DecodeXAUT(user_only, key).password_kind);
  // The wrong key gives nothing usable.
  EXPECT_NE("user", DecodeXAUT(whole, key ^ 0x00FF00FF).user_name);
}

TEST(XAUTTest, KeysAreThirtyOneBitsAndNeverZero) {
  for (int i = 0; i < 2000; ++i) {
    const uint32_t key = DrawXAUTKey();
    ASSERT_NE(0u, key);
    ASSERT_LT(key, 127u << 24);
    for (int byte = 0; byte < 3; ++byte) ASSERT_LT((key >> (8 * byte)) & 0xFF, 255u);
  }
}

}  // namespace
}  // namespace quillbox::ftp
