#include "app/user_rules.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace quillbox::app {
namespace {

namespace fs = std::filesystem;

// The fault a check of `value` reports; nullopt when it passes.
template <typename Check>
std::optional<UserFault> FaultOf(Check check, const std::string& value) {
  try {
    check(value);
    return std::nullopt;
  } catch (const UserRuleError& error) {
    EXPECT_EQ(value, error.Value());
    return error.Fault();
  }
}

TEST(UserRulesTest, AHomeIsAnAbsoluteExistingDirectoryWithoutBlanksAround) {
  test_support::TempDir dir;
  const std::string home = dir.Path().string();
  fs::create_directories(dir.Path() / "with blank");
  fs::create_directory_symlink(dir.Path() / "with blank", dir.Path() / "link");
  test_support::WriteTextFile(dir.Path() / "file", "x");
  struct Case {
    std::string home;
    std::optional<UserFault> fault;
  };
  const Case cases[] = {
      {home, std::nullopt},
      {home + "/", std::nullopt},
      {home + "/with blank", std::nullopt},
      {home + "/link", std::nullopt},  // a link to a directory is one
      {"", UserFault::HomeNotAbsolute},
      {"relative/home", UserFault::HomeNotAbsolute},
      {"./home", UserFault::HomeNotAbsolute},
      {" " + home, UserFault::HomeNotAbsolute},
      {home + " ", UserFault::HomeNotAbsolute},
      {home + "\t", UserFault::HomeNotAbsolute},
      {home + "/missing", UserFault::HomeMissing},
      {home + "/file", UserFault::HomeMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.home + "\"");
    EXPECT_EQ(c.fault, FaultOf(CheckHomeDir, c.home));
  }
}

TEST(UserRulesTest, NamesPasswordsAndIdsMustHoldSomething) {
  struct Case {
    void (*check)(const std::string&);
    std::string value;
    std::optional<UserFault> fault;
  };
  const Case cases[] = {
      {CheckUserName, "anna", std::nullopt},
      {CheckUserName, " anna ", std::nullopt},
      {CheckUserName, "", UserFault::NoUserName},
      {CheckUserName, "   ", UserFault::NoUserName},
      {CheckPassword, "x", std::nullopt},
      {CheckPassword, "", UserFault::NoPassword},
      {CheckPassword, " \t", UserFault::NoPassword},
      {CheckUserId, "7", std::nullopt},
      {CheckUserId, " 12 ", std::nullopt},
      {CheckUserId, "", UserFault::IdNotANumber},
      {CheckUserId, "-1", UserFault::IdNotANumber},
      {CheckUserId, "12a", UserFault::IdNotANumber},
      {CheckUserId, "1 2", UserFault::IdNotANumber},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.value + "\"");
    EXPECT_EQ(c.fault, FaultOf(c.check, c.value));
  }
}

TEST(UserRulesTest, CheckUserFieldsChecksOnlyTheFieldsGiven) {
  EXPECT_NO_THROW(CheckUserFields({}));
  EXPECT_NO_THROW(CheckUserFields({{kFullNameField, ""}, {"CANDOWNL", "True"}}));
  try {
    CheckUserFields({{kUserNameField, "anna"}, {kIdField, "x"}, {kHomeDirField, "rel"}});
    ADD_FAILURE() << "accepted";
  } catch (const UserRuleError& error) {
    // The first field at fault in record order, with a message for the shell.
    EXPECT_EQ(UserFault::IdNotANumber, error.Fault());
    EXPECT_EQ(std::string("the ID must be a number, not \"x\""), error.what());
  }
}

TEST(UserRulesTest, TheNextIdFollowsTheLargestNumber) {
  struct Case {
    std::vector<std::string> ids;
    long long next;
  };
  const Case cases[] = {
      {{}, 1},
      {{"1", "2", "3"}, 4},
      {{"7", "2"}, 8},
      {{" 41 ", "5"}, 42},
      {{"x", "12abc", "-3", ""}, 1},       // no number among them
      {{"3", "99999999999999999999"}, 4},  // too large to count on
      {{"9223372036854775807"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids));
    EXPECT_EQ(c.next, NextUserId(c.ids));
  }
}

TEST(UserRulesTest, RightsGoByTheirFieldNamesInAnyCase) {
  for (Right right : kRights) {
    SCOPED_TRACE(RightField(right));
    EXPECT_EQ(right, RightByName(RightName(right)));
    EXPECT_EQ(right, RightByName(RightField(right)));
  }
  EXPECT_EQ("candownl", RightName(Right::Download));
  EXPECT_EQ(Right::Upload, RightByName("CanUpload"));
  for (const char* name : {"", "all", "candown", "candownlx", "flying"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(std::nullopt, RightByName(name));
  }
}

}  // namespace
}  // namespace quillbox::app
