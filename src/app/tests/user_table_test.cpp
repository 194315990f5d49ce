#include "app/user_table.h"

#include <gtest/gtest.h>

namespace quillbox::app {
namespace {

TEST(TableTextTest, NamesRoundTripThroughTheCodePage) {
  struct Case {
    const char* utf8;
    int code_page;
    const char* stored;
  };
  const Case cases[] = {{"plain", 1252, "plain"},
                        {"Jos\xC3\xA9", 1252, "Jos\xE9"},
                        {"\xE2\x82\xAC", 1252, "\x80"},
                        {"Jos\xC3\xA9", 850, "Jos\x82"},
                        {"", 1252, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    const std::optional<std::string> stored = ToTableText(c.utf8, c.code_page);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(c.stored, *stored);
    EXPECT_EQ(c.utf8, FromTableText(*stored, c.code_page));
  }
}

TEST(TableTextTest, UndecodableTextComesBackUnchanged) {
  // 0x81 has no character in code page 1252.
  EXPECT_EQ("a\x81", FromTableText("a\x81", 1252));
  EXPECT_EQ("abc", FromTableText("abc", 99999));
}

}  // namespace
}  // namespace quillbox::app
