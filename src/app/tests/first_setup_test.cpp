#include "app/first_setup.h"

#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.h"
#include "app/password_hash.h"
#include "app/user_rules.h"
#include "app/user_table.h"
#include "tests/support/temp_dir.h"

namespace quillbox::app {
namespace {

namespace fs = std::filesystem;

TEST(SetUpDataDirTest, MakesTheFoldersTheTableTheSettingsAndTheFirstUser) {
  const test_support::TempDir dir;
  const fs::path data_dir = dir.Path() / "share" / "quillbox";
  fs::create_directories(dir.Path() / "pub");
  SetUpDataDir(data_dir, {"anna", "segreta", (dir.Path() / "pub").string()});
  EXPECT_EQ((std::vector<std::string>{
                "pub", "share", "share/quillbox", "share/quillbox/quillbox.ini",
                "share/quillbox/quillboxuser.dbf", "share/quillbox/quillboxuser.mdx"}),
            test_support::TreeOf(dir.Path()));
  for (const fs::path& folder : {dir.Path() / "share", data_dir}) {
    struct stat info {};
    ASSERT_EQ(0, ::stat(folder.c_str(), &info));
    EXPECT_EQ(0700u, info.st_mode & 0777) << folder;
  }
  EXPECT_GT(ReadPasswordCost((data_dir / "quillbox.ini").string()), 0u);
  UserTable table(data_dir.string());
  table.Open();
  const std::optional<UserRecord> anna = table.LookUp("anna");
  ASSERT_TRUE(anna.has_value());
  EXPECT_EQ((dir.Path() / "pub").string(), anna->homedir);
  for (const Right right : kRights) EXPECT_TRUE(anna->Grants(right)) << RightName(right);
  // Only the hash is stored, and it is the password's.
  EXPECT_EQ(std::string::npos, anna->password.find("segreta"));
  EXPECT_TRUE(VerifyPassword("segreta", anna->password));
  EXPECT_FALSE(VerifyPassword("segreto", anna->password));
  // Never a second time over a table.
  EXPECT_THROW(SetUpDataDir(data_dir, {"bruno", "pw", (dir.Path() / "pub").string()}),
               std::runtime_error);
}

// A refused value or a failing step leaves the disk as it was: no folder, table, index
// or settings file of the attempt stays behind, and what was there before stays.
TEST(SetUpDataDirTest, AllOrNothing) {
  const test_support::TempDir dir;
  const fs::path pub = dir.Path() / "pub";
  fs::create_directories(pub);
  struct Case {
    const char* name;
    FirstUser user;
    // Lays a trap in the data directory (which exists then) before the set-up.
    void (*prepare)(const fs::path& data_dir);
  };
  const auto no_trap = [](const fs::path&) {};
  const Case cases[] = {
      {"blank user name", {"  ", "pw", pub.string()}, no_trap},
      {"empty password", {"anna", "", pub.string()}, no_trap},
      {"relative home", {"anna", "pw", "pub"}, no_trap},
      {"missing home", {"anna", "pw", (pub / "none").string()}, no_trap},
      {"name the code page cannot hold", {"Ωmega", "pw", pub.string()}, no_trap},
      {"name longer than the field", {std::string(21, 'a'), "pw", pub.string()}, no_trap},
      // The index cannot be made: the table made before it goes again.
      {"index in the way",
       {"anna", "pw", pub.string()},
       [](const fs::path& data_dir) { fs::create_directories(data_dir / "quillboxuser.mdx"); }},
      // The settings cannot be written: table and index go again.
      {"settings cannot be written",
       {"anna", "pw", pub.string()},
       [](const fs::path& data_dir) {
         fs::create_directories(data_dir / "quillbox.ini.new" / "full");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data_dir = dir.Path() / "data";
    fs::remove_all(data_dir);
    const bool trapped = c.prepare != no_trap;
    if (trapped) {
      fs::create_directories(data_dir);
      c.prepare(data_dir);
    }
    const std::vector<std::string> before = test_support::TreeOf(dir.Path());
    EXPECT_ANY_THROW(SetUpDataDir(data_dir, c.user));
    EXPECT_EQ(before, test_support::TreeOf(dir.Path()));
  }
  // A folder in the way of the data directory itself.
  test_support::WriteTextFile(dir.Path() / "file", "");
  EXPECT_ANY_THROW(SetUpDataDir(dir.Path() / "file" / "quillbox", {"anna", "pw", pub.string()}));
  EXPECT_FALSE(fs::exists(dir.Path() / "file" / "quillbox"));
}

}  // namespace
}  // namespace quillbox::app
