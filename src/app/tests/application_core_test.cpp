#include "app/application_core.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "app/home_paths.h"
#include "app/login_cache.h"
#include "app/password_hash.h"
#include "app/user_record.h"
#include "app/user_rules.h"
#include "app/user_table_schema.h"
#include "dbf/dbf_table.h"
#include "ftp/data/file_time.h"
#include "ftp/data/stream.h"
#include "ftp/listing/list_output.h"
#include "ftp/tests/ftp_test_client.h"
#include "net/tcp.h"
#include "tests/support/temp_dir.h"

namespace quillbox::app {
namespace {

namespace fs = std::filesystem;
using test_support::ReadTextFile;
using test_support::TempDir;
using test_support::WriteTextFile;

// Every file and directory below `root` with its content ("<dir>" for a
// directory), to show that an operation changed nothing.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    tree[fs::relative(entry.path(), root).string()] =
        entry.is_directory() ? "<dir>" : ReadTextFile(entry.path());
  }
  return tree;
}

// Runs the work in `dir` as the working directory, so that nothing the core
// writes there (the traffic log, a stray relative path) lands in the build tree.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~WorkingDirectory() { fs::current_path(saved_); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  fs::path saved_;
};

// An application core on a fresh user table in a temporary directory, with
// sessions that call its handlers directly.
class ApplicationCoreTest : public ::testing::Test {
 protected:
  ApplicationCoreTest() {
    fs::create_directories(DataDir());
    fs::create_directories(WorkDir());
    app::CreateUserTable(DataDir().string());
  }

  fs::path DataDir() const { return dir_.Path() / "data"; }
  fs::path WorkDir() const { return dir_.Path() / "work"; }
  fs::path HomeOf(const std::string& user) const { return dir_.Path() / "homes" / user; }

  // Adds a user with the given rights whose home directory is made under the
  // temporary directory (no home directory when `with_home` is false).
  void AddUser(const std::string& name, const std::vector<Right>& rights, bool with_home = true) {
    if (with_home) fs::create_directories(HomeOf(name));
    dbf::DbfTable table;
    app::ConfigureUserTable(table, DataDir().string());
    table.Open();
    table.Append();
    table.FieldByName(kUserNameField)->SetAsString(name);
    table.FieldByName(kPasswordField)->SetAsString("pw-" + name);
    table.FieldByName(kHomeDirField)->SetAsString(with_home ? HomeOf(name).string() : "");
    for (Right right : kRights) {
      table.FieldByName(RightField(right))
          ->SetAsBoolean(std::find(rights.begin(), rights.end(), right) != rights.end());
    }
    table.Post();
    table.Close();
  }

  // A logged-in session of `user`, as the engine leaves it after PASS.
  ftp::FtpSession& LogIn(const std::string& user) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    peers_.emplace_back(fds[1]);
    sessions_.push_back(
        std::make_unique<ftp::FtpSession>(std::make_unique<net::TcpConnection>(UniqueFd(fds[0]))));
    ftp::FtpSession& session = *sessions_.back();
    EXPECT_TRUE(core_.Events().CheckLogin(session, user, "pw-" + user)) << user;
    session.username_ = user;
    session.authenticated_ = true;
    core_.Events().LoggedIn(session);
    return session;
  }

  TempDir dir_;
  StatusLog status_log_;
  ApplicationCore core_{DataDir(), status_log_};

 private:
  std::vector<UniqueFd> peers_;
  std::vector<std::unique_ptr<ftp::FtpSession>> sessions_;
};

// One gated handler: what it is given to do in a home directory that holds
// "file.txt" and the directory "dir".
struct GatedCase {
  const char* name;
  Right right;
  bool changes_disk;  // when granted
  std::function<void(ApplicationCore&, ftp::FtpSession&)> act;
};

std::vector<GatedCase> GatedCases() {
  using ftp::FtpSession;
  return {
      {"change directory", Right::ChangeDirectory, false,
       [](ApplicationCore& core, FtpSession& s) {
         std::string dir = "/dir";
         core.Events().ChangeDirectory(s, dir);
         EXPECT_EQ("/dir", dir);
       }},
      {"make directory", Right::CreateDirectory, true,
       [](ApplicationCore& core, FtpSession& s) {
         std::string dir = "/new";
         core.Events().MakeDirectory(s, dir);
       }},
      {"remove directory", Right::DeleteDirectory, true,
       [](ApplicationCore& core, FtpSession& s) {
         std::string dir = "/dir";
         core.Events().RemoveDirectory(s, dir);
       }},
      {"delete file", Right::DeleteFile, true,
       [](ApplicationCore& core, FtpSession& s) { core.Events().DeleteFile(s, "/file.txt"); }},
      {"retrieve", Right::Download, false,
       [](ApplicationCore& core, FtpSession& s) {
         std::unique_ptr<ftp::Stream> stream = core.Events().RetrieveFile(s, "/file.txt");
         ASSERT_NE(nullptr, stream);
         char buffer[16] = {};
         EXPECT_EQ(4u, stream->Read(buffer, sizeof buffer));
       }},
      {"store", Right::Upload, true,
       [](ApplicationCore& core, FtpSession& s) {
         std::unique_ptr<ftp::Stream> stream = core.Events().StoreFile(s, "/new.txt", false);
         ASSERT_NE(nullptr, stream);
         stream->Write("new", 3);
       }},
      {"append", Right::Upload, false,
       [](ApplicationCore& core, FtpSession& s) {
         std::unique_ptr<ftp::Stream> stream = core.Events().StoreFile(s, "/file.txt", true);
         ASSERT_NE(nullptr, stream);
       }},
      {"store unique", Right::Upload, true,
       [](ApplicationCore& core, FtpSession& s) {
         std::unique_ptr<ftp::Stream> stream = core.Events().StoreUniqueFile(s, "/unique.txt");
         ASSERT_NE(nullptr, stream);
       }},
      {"rename from", Right::Upload, false,
       [](ApplicationCore& core, FtpSession& s) { core.Events().RenameFrom(s, "/file.txt"); }},
      {"rename", Right::Upload, true,
       [](ApplicationCore& core, FtpSession& s) {
         core.Events().RenameFile(s, "/file.txt", "/renamed.txt");
       }},
  };
}

// Each gated handler refuses with "Permission denied." and leaves the home
// directory as it was when its right is the one missing, and does its work
// when its right is the only one granted.
TEST_F(ApplicationCoreTest, EachHandlerNeedsItsRight) {
  const std::vector<GatedCase> cases = GatedCases();
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<Right> others;
    for (Right right : kRights) {
      if (right != cases[i].right) others.push_back(right);
    }
    AddUser("without" + std::to_string(i), others);
    AddUser("with" + std::to_string(i), {cases[i].right});
  }
  core_.Users().Open();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string without = "without" + std::to_string(i);
    const std::string with = "with" + std::to_string(i);
    for (const std::string& user : {without, with}) {
      WriteTextFile(HomeOf(user) / "file.txt", "old!");
      fs::create_directories(HomeOf(user) / "dir");
    }

    ftp::FtpSession& refused = LogIn(without);
    const auto before = Tree(HomeOf(without));
    try {
      cases[i].act(core_, refused);
      ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(kPermissionDenied, error.what());
    }
    EXPECT_EQ(before, Tree(HomeOf(without)));

    ftp::FtpSession& granted = LogIn(with);
    const auto untouched = Tree(HomeOf(with));
    EXPECT_NO_THROW(cases[i].act(core_, granted));
    if (cases[i].changes_disk) {
      EXPECT_NE(untouched, Tree(HomeOf(with)));
    }
  }
}

// What the granted handlers did on disk.
TEST_F(ApplicationCoreTest, GrantedHandlersWorkOnTheHomeDirectory) {
  AddUser("all", {Right::DeleteDirectory, Right::DeleteFile, Right::CreateDirectory, Right::Upload,
                  Right::Download, Right::ChangeDirectory});
  core_.Users().Open();
  ftp::FtpSession& session = LogIn("all");
  const fs::path home = HomeOf("all");

  std::string dir = "/made";
  core_.Events().MakeDirectory(session, dir);
  EXPECT_TRUE(fs::is_directory(home / "made"));
  {
    std::unique_ptr<ftp::Stream> stream = core_.Events().StoreFile(session, "/made/up.txt", false);
    stream->Write("upload", 6);
  }
  EXPECT_EQ("upload", ReadTextFile(home / "made" / "up.txt"));
  int64_t size = core_.Events().FileSize(session, "/made/up.txt");
  EXPECT_EQ(6, size);
  core_.Events().RenameFile(session, "/made/up.txt", "/up.txt");
  EXPECT_EQ("upload", ReadTextFile(home / "up.txt"));
  core_.Events().RemoveDirectory(session, dir);
  EXPECT_FALSE(fs::exists(home / "made"));
  core_.Events().DeleteFile(session, "/up.txt");
  EXPECT_TRUE(fs::is_empty(home));
}

// Renaming needs the upload right; without the delete right it may not
// replace an existing file, with it it may.
TEST_F(ApplicationCoreTest, RenameWithoutTheDeleteRightReplacesNothing) {
  AddUser("mover", {Right::Upload});
  AddUser("replacer", {Right::Upload, Right::DeleteFile});
  core_.Users().Open();

  ftp::FtpSession& mover = LogIn("mover");
  WriteTextFile(HomeOf("mover") / "a.txt", "a");
  WriteTextFile(HomeOf("mover") / "b.txt", "b");
  core_.Events().RenameFrom(mover, "/a.txt");
  core_.Events().RenameFile(mover, "/a.txt", "/c.txt");
  EXPECT_EQ("a", ReadTextFile(HomeOf("mover") / "c.txt"));
  try {
    core_.Events().RenameFile(mover, "/c.txt", "/b.txt");
    ADD_FAILURE() << "replaced without the delete right";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(kPermissionDenied, error.what());
  }
  EXPECT_EQ("a", ReadTextFile(HomeOf("mover") / "c.txt"));
  EXPECT_EQ("b", ReadTextFile(HomeOf("mover") / "b.txt"));

  ftp::FtpSession& replacer = LogIn("replacer");
  WriteTextFile(HomeOf("replacer") / "a.txt", "a");
  WriteTextFile(HomeOf("replacer") / "b.txt", "b");
  core_.Events().RenameFile(replacer, "/a.txt", "/b.txt");
  EXPECT_EQ("a", ReadTextFile(HomeOf("replacer") / "b.txt"));
  EXPECT_FALSE(fs::exists(HomeOf("replacer") / "a.txt"));
}

// How many items a handler put in the listing.
size_t ItemCount(const ftp::ListOutput& listing) {
  std::vector<std::string> lines;
  listing.MLISTOutputDir(lines, ftp::MlsFact::Type);
  return lines.size();
}

// Expects `act` to be refused with exactly `message`.
template <typename Act>
void ExpectRefused(const std::string& message, Act act) {
  try {
    act();
    ADD_FAILURE() << "not refused";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(message, error.what());
  }
}

// Storing onto an existing file replaces it, which is a delete: with only the
// upload right a user could overwrite (or, after REST, cut short) any file.
// Appending and storing a new name need the upload right alone.
TEST_F(ApplicationCoreTest, ReplacingAFileNeedsTheDeleteRight) {
  AddUser("up", {Right::Upload});
  AddUser("updel", {Right::Upload, Right::DeleteFile});
  core_.Users().Open();

  ftp::FtpSession& up = LogIn("up");
  const fs::path file = HomeOf("up") / "file.txt";
  WriteTextFile(file, "old content");
  for (int64_t rest : {0, 3}) {
    SCOPED_TRACE(rest);
    up.rest_pos_ = rest;
    ExpectRefused(kPermissionDenied, [&] {
      std::unique_ptr<ftp::Stream> stream = core_.Events().StoreFile(up, "/file.txt", false);
    });
    EXPECT_EQ("old content", ReadTextFile(file));
  }
  up.rest_pos_ = 0;
  {
    std::unique_ptr<ftp::Stream> stream = core_.Events().StoreFile(up, "/file.txt", true);
    stream->SetPosition(stream->Size());
    stream->Write("+", 1);
  }
  EXPECT_EQ("old content+", ReadTextFile(file));
  {
    std::unique_ptr<ftp::Stream> stream = core_.Events().StoreFile(up, "/fresh.txt", false);
    stream->Write("fresh", 5);
  }
  EXPECT_EQ("fresh", ReadTextFile(HomeOf("up") / "fresh.txt"));

  ftp::FtpSession& updel = LogIn("updel");
  WriteTextFile(HomeOf("updel") / "file.txt", "old content");
  {
    std::unique_ptr<ftp::Stream> stream = core_.Events().StoreFile(updel, "/file.txt", false);
    stream->Write("new", 3);
  }
  EXPECT_EQ("new", ReadTextFile(HomeOf("updel") / "file.txt"));
}

// Links planted in a home that point elsewhere lead nowhere: every handler
// resolves them as if the home were the root of the file system. Links that
// stay inside the home keep working.
TEST_F(ApplicationCoreTest, SymlinksCannotLeadOutOfTheHome) {
  AddUser("all", {Right::DeleteDirectory, Right::DeleteFile, Right::CreateDirectory, Right::Upload,
                  Right::Download, Right::ChangeDirectory});
  core_.Users().Open();
  ftp::FtpSession& session = LogIn("all");
  const fs::path home = HomeOf("all");
  const fs::path outside = dir_.Path() / "outside";
  fs::create_directories(outside / "sub");
  WriteTextFile(outside / "secret.txt", "secret");
  WriteTextFile(home / "file.txt", "inside");
  fs::create_directories(home / "dir");
  fs::create_symlink(outside / "secret.txt", home / "abs_file");
  fs::create_symlink(outside, home / "abs_dir");
  fs::create_symlink("../../outside/secret.txt", home / "rel_file");
  fs::create_symlink("../../outside", home / "rel_dir");
  fs::create_symlink("file.txt", home / "in_file");
  fs::create_symlink("../dir", home / "dir" / "in_dir");
  const auto outside_before = Tree(outside);

  for (const char* link :
       {"/abs_file", "/rel_file", "/abs_dir/secret.txt", "/rel_dir/secret.txt"}) {
    SCOPED_TRACE(link);
    EXPECT_ANY_THROW(
        { std::unique_ptr<ftp::Stream> stream = core_.Events().RetrieveFile(session, link); });
    int64_t size = core_.Events().FileSize(session, link);
    EXPECT_EQ(-1, size);
    // A link is described as itself, never as what it points at; what lies
    // behind a link out of the home is missing.
    ftp::ListOutput item;
    if (std::string(link).find('/', 1) != std::string::npos) {
      ExpectRefused(link + std::string(": No such file or directory."), [&] {
        core_.Events().ListDirectory(session, link, item, ftp::FtpEvents::Listing::Object);
      });
      continue;
    }
    core_.Events().ListDirectory(session, link, item, ftp::FtpEvents::Listing::Object);
    ASSERT_EQ(1u, ItemCount(item));
    EXPECT_EQ(static_cast<int64_t>(fs::read_symlink(home / (link + 1)).string().size()),
              item.Items(0).size_);
  }
  for (const char* dir : {"/abs_dir/", "/rel_dir/"}) {
    SCOPED_TRACE(dir);
    // Only the link itself shows: nothing of the directory outside.
    ftp::ListOutput listing;
    core_.Events().ListDirectory(session, dir, listing, ftp::FtpEvents::Listing::Matching);
    ASSERT_EQ(1u, ItemCount(listing));
    EXPECT_EQ(ftp::DirItemType::File, listing.Items(0).item_type_);
    const std::string base = std::string(dir);
    EXPECT_ANY_THROW({
      std::unique_ptr<ftp::Stream> stream =
          core_.Events().StoreFile(session, base + "planted.txt", false);
    });
    EXPECT_ANY_THROW({
      std::unique_ptr<ftp::Stream> stream =
          core_.Events().StoreFile(session, base + "secret.txt", true);
    });
    std::string made = base + "made";
    EXPECT_ANY_THROW(core_.Events().MakeDirectory(session, made));
    std::string sub = base + "sub";
    EXPECT_ANY_THROW(core_.Events().RemoveDirectory(session, sub));
    EXPECT_ANY_THROW(core_.Events().DeleteFile(session, base + "secret.txt"));
    EXPECT_ANY_THROW(core_.Events().RenameFile(session, base + "secret.txt", "/stolen.txt"));
    EXPECT_ANY_THROW(core_.Events().RenameFile(session, "/file.txt", base + "planted.txt"));
  }
  for (const char* link : {"/abs_file", "/rel_file"}) {
    SCOPED_TRACE(link);
    // Replacing the link itself is allowed; what it pointed to stays.
    std::unique_ptr<ftp::Stream> stream;
    try {
      stream = core_.Events().StoreFile(session, link, false);
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_EQ(outside_before, Tree(outside));
  EXPECT_FALSE(fs::exists(home / "stolen.txt"));
  EXPECT_EQ("inside", ReadTextFile(home / "file.txt"));

  {
    std::unique_ptr<ftp::Stream> stream = core_.Events().RetrieveFile(session, "/in_file");
    char buffer[16] = {};
    EXPECT_EQ("inside", std::string(buffer, stream->Read(buffer, sizeof buffer)));
  }
  int64_t size = core_.Events().FileSize(session, "/in_file");
  EXPECT_EQ(6, size);
  ftp::ListOutput listing;
  core_.Events().ListDirectory(session, "/dir/in_dir/", listing, ftp::FtpEvents::Listing::Matching);
  EXPECT_LT(0u, ItemCount(listing));
  std::string made = "/dir/in_dir/made";
  core_.Events().MakeDirectory(session, made);
  EXPECT_TRUE(fs::is_directory(home / "dir" / "made"));
}

// A FIFO in a home made RETR wait forever for a writer (and then the server
// could not stop); a FIFO or device is neither downloaded nor uploaded to.
TEST_F(ApplicationCoreTest, TransfersRefuseWhatIsNotARegularFile) {
  AddUser("all", {Right::DeleteFile, Right::Upload, Right::Download});
  core_.Users().Open();
  ftp::FtpSession& session = LogIn("all");
  const fs::path fifo = HomeOf("all") / "fifo";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0666));
  // Held open both ways, so that an open that would block without the fix
  // returns at once and the test fails instead of hanging.
  const UniqueFd held(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(held.Valid());
  ExpectRefused("Unable to open file \"/fifo\"", [&] {
    std::unique_ptr<ftp::Stream> stream = core_.Events().RetrieveFile(session, "/fifo");
  });
  for (bool append : {false, true}) {
    SCOPED_TRACE(append);
    ExpectRefused("Unable to open file \"/fifo\"", [&] {
      std::unique_ptr<ftp::Stream> stream = core_.Events().StoreFile(session, "/fifo", append);
    });
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// RMD of "/" removed an empty home directory itself; a rename onto an empty
// directory removes that directory, so it needs the right to remove one.
TEST_F(ApplicationCoreTest, DirectoryRemovalsStayBelowTheHome) {
  AddUser("remover", {Right::DeleteDirectory, Right::ChangeDirectory});
  AddUser("mover", {Right::Upload, Right::DeleteFile});
  AddUser("dirmover", {Right::Upload, Right::DeleteDirectory});
  core_.Users().Open();

  ftp::FtpSession& remover = LogIn("remover");
  fs::create_symlink(".", HomeOf("remover") / "self");
  for (const char* path : {"/", "/self"}) {
    SCOPED_TRACE(path);
    std::string dir = path;
    EXPECT_ANY_THROW(core_.Events().RemoveDirectory(remover, dir));
    EXPECT_TRUE(fs::is_directory(HomeOf("remover")));
  }

  ftp::FtpSession& mover = LogIn("mover");
  fs::create_directories(HomeOf("mover") / "a");
  fs::create_directories(HomeOf("mover") / "b");
  ExpectRefused(kPermissionDenied, [&] { core_.Events().RenameFile(mover, "/a", "/b"); });
  EXPECT_TRUE(fs::is_directory(HomeOf("mover") / "a"));
  EXPECT_TRUE(fs::is_directory(HomeOf("mover") / "b"));
  core_.Events().RenameFile(mover, "/a", "/c");
  EXPECT_TRUE(fs::is_directory(HomeOf("mover") / "c"));

  ftp::FtpSession& dirmover = LogIn("dirmover");
  fs::create_directories(HomeOf("dirmover") / "a");
  fs::create_directories(HomeOf("dirmover") / "b");
  WriteTextFile(HomeOf("dirmover") / "x.txt", "x");
  WriteTextFile(HomeOf("dirmover") / "y.txt", "y");
  core_.Events().RenameFile(dirmover, "/a", "/b");
  EXPECT_FALSE(fs::exists(HomeOf("dirmover") / "a"));
  ExpectRefused(kPermissionDenied,
                [&] { core_.Events().RenameFile(dirmover, "/x.txt", "/y.txt"); });
  EXPECT_EQ("y", ReadTextFile(HomeOf("dirmover") / "y.txt"));
}

// A CR or LF in a name would break every listing line and reply that shows it;
// a NUL would cut the name short. Such names are refused by every handler.
TEST_F(ApplicationCoreTest, NamesWithLineBreaksOrNulAreRefused) {
  AddUser("all", {Right::DeleteDirectory, Right::DeleteFile, Right::CreateDirectory, Right::Upload,
                  Right::Download, Right::ChangeDirectory});
  core_.Users().Open();
  ftp::FtpSession& session = LogIn("all");
  WriteTextFile(HomeOf("all") / "file.txt", "x");
  const auto before = Tree(HomeOf("all"));
  for (const std::string& name :
       {std::string("/a\rb"), std::string("/a\nb"), std::string("/a\0b", 4), std::string("/a\r")}) {
    SCOPED_TRACE(testing::PrintToString(name));
    ExpectRefused(kInvalidFilename, [&] {
      std::unique_ptr<ftp::Stream> stream = core_.Events().StoreFile(session, name, false);
    });
    ExpectRefused(kInvalidFilename, [&] {
      std::string dir = name;
      core_.Events().MakeDirectory(session, dir);
    });
    ExpectRefused(kInvalidFilename, [&] { core_.Events().RenameFile(session, "/file.txt", name); });
    ExpectRefused(kInvalidFilename, [&] {
      std::string dir = name;
      core_.Events().ChangeDirectory(session, dir);
    });
  }
  EXPECT_EQ(before, Tree(HomeOf("all")));
}

// Replies name the client's path, never where the home lies on the server.
TEST_F(ApplicationCoreTest, ErrorsNameTheFtpPathNotTheLocalOne) {
  AddUser("all", {Right::Upload, Right::Download});
  core_.Users().Open();
  ftp::FtpSession& session = LogIn("all");
  ExpectRefused("Unable to open file \"/missing/file.txt\"", [&] {
    std::unique_ptr<ftp::Stream> stream = core_.Events().RetrieveFile(session, "/missing/file.txt");
  });
  ExpectRefused("Unable to open file \"/missing/file.txt\"", [&] {
    std::unique_ptr<ftp::Stream> stream =
        core_.Events().StoreFile(session, "/missing/file.txt", false);
  });
  WriteTextFile(HomeOf("all") / "file.txt", "x");
  std::unique_ptr<ftp::Stream> stream = core_.Events().RetrieveFile(session, "/file.txt");
  try {
    stream->SetPosition(0);
    stream->Write("y", 1);  // read-only: fails
    ADD_FAILURE() << "wrote to a download";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string::npos, std::string(error.what()).find(HomeOf("all").string()))
        << error.what();
  }
}

// A user whose record names no home directory may hold every right and still
// touch no file: every file handler fails, and the working directory (where a
// relative path would land) and the file system root stay as they were.
TEST_F(ApplicationCoreTest, NoHomeDirectoryTouchesNoFile) {
  AddUser("homeless",
          {Right::DeleteDirectory, Right::DeleteFile, Right::CreateDirectory, Right::Upload,
           Right::Download, Right::ChangeDirectory},
          false);
  core_.Users().Open();
  WorkingDirectory cwd(WorkDir());
  WriteTextFile(WorkDir() / "file.txt", "old!");
  fs::create_directories(WorkDir() / "dir");
  ftp::FtpSession& session = LogIn("homeless");
  EXPECT_EQ(nullptr, session.program_state_);
  const auto before = Tree(WorkDir());

  std::vector<GatedCase> cases = GatedCases();
  cases.push_back({"size", Right::Download, false, [](ApplicationCore& core, ftp::FtpSession& s) {
                     core.Events().FileSize(s, "/file.txt");
                   }});
  cases.push_back({"list", Right::Download, false, [](ApplicationCore& core, ftp::FtpSession& s) {
                     ftp::ListOutput listing;
                     core.Events().ListDirectory(s, "/", listing,
                                                 ftp::FtpEvents::Listing::Matching);
                   }});
  for (const GatedCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.act(core_, session);
      ADD_FAILURE() << "not refused";
    } catch (const HomePathError& error) {
      EXPECT_STREQ(kNoHomeDirectory, error.what());
    }
  }
  EXPECT_EQ(before, Tree(WorkDir()));
  EXPECT_FALSE(fs::exists("/new"));
  EXPECT_FALSE(fs::exists("/unique.txt"));
}

// The window reads the table again when it may hold what another program wrote,
// and not for the notifications of its own saves: a change by another program made
// before or after one of the window's writes stays to be read.
TEST_F(ApplicationCoreTest, OwnWritesAreToldFromOtherPrograms) {
  AddUser("editor", {});
  UserTable& users = core_.Users();
  users.Open();
  EXPECT_TRUE(users.MayHoldOthersChanges());  // nothing read yet
  const UserTableContents contents = users.ReadAll();
  EXPECT_FALSE(users.MayHoldOthersChanges());
  const uint32_t editor = contents.rows.at(0).rec_no;
  const auto column = [&contents](const char* name) {
    return static_cast<int>(
        std::find(contents.field_names.begin(), contents.field_names.end(), name) -
        contents.field_names.begin());
  };
  const int full_name = column(kFullNameField);

  users.WriteRecord(editor, {{full_name, "Own"}});
  EXPECT_FALSE(users.MayHoldOthersChanges());
  AddUser("outsider", {});
  EXPECT_TRUE(users.MayHoldOthersChanges());
  users.WriteRecord(editor, {{full_name, "Own again"}});
  EXPECT_TRUE(users.MayHoldOthersChanges());

  const UserTableContents again = users.ReadAll();
  ASSERT_EQ(2u, again.rows.size());
  EXPECT_FALSE(users.MayHoldOthersChanges());
  users.WriteRecord(0, {{column(kUserNameField), "newcomer"}, {column(kPasswordField), "pw"}});
  EXPECT_FALSE(users.MayHoldOthersChanges());
  users.DeleteRecord(again.rows.at(1).rec_no);
  EXPECT_FALSE(users.MayHoldOthersChanges());
  AddUser("latecomer", {});
  EXPECT_TRUE(users.MayHoldOthersChanges());
  users.DeleteRecord(editor);
  EXPECT_TRUE(users.MayHoldOthersChanges());
}

// The window's saves go through the table's own operations; the next check of a
// connection sees them, and a record deleted meanwhile or a name taken meanwhile
// stops the save before anything is written.
TEST_F(ApplicationCoreTest, LookUpsSeeWhatTheWindowSaved) {
  AddUser("editor", {Right::Download});
  AddUser("other", {});
  core_.Users().Open();
  ftp::FtpSession& session = LogIn("editor");
  EXPECT_FALSE(core_.Events().UserHasRight(session, Right::Upload));
  UserTableContents contents = core_.Users().ReadAll();
  ASSERT_EQ(2u, contents.rows.size());
  const auto column = [&contents](const char* name) {
    return static_cast<int>(
        std::find(contents.field_names.begin(), contents.field_names.end(), name) -
        contents.field_names.begin());
  };
  const uint32_t editor = contents.rows[0].rec_no;
  const UserRow saved =
      core_.Users().WriteRecord(editor, {{column(RightField(Right::Upload)), "True"}});
  EXPECT_EQ("True", saved.values[static_cast<size_t>(column(RightField(Right::Upload)))]);
  EXPECT_TRUE(core_.Events().UserHasRight(session, Right::Upload));
  EXPECT_TRUE(core_.Events().UserHasRight(session, Right::Download));

  const std::string before = test_support::ReadTextFile(DataDir() / "quillboxuser.dbf");
  EXPECT_THROW(core_.Users().WriteRecord(editor, {{column(kUserNameField), "OTHER"}}),
               DuplicateUserError);
  EXPECT_THROW(core_.Users().WriteRecord(
                   0, {{column(kUserNameField), "Other"}, {column(kPasswordField), "pw"}}),
               DuplicateUserError);
  EXPECT_EQ(before, test_support::ReadTextFile(DataDir() / "quillboxuser.dbf"));
  core_.Users().DeleteRecord(contents.rows[1].rec_no);
  EXPECT_THROW(core_.Users().WriteRecord(contents.rows[1].rec_no, {{column(kFullNameField), "x"}}),
               UserGoneError);
  EXPECT_THROW(core_.Users().DeleteRecord(contents.rows[1].rec_no), UserGoneError);
  EXPECT_EQ(1u, core_.Users().ReadAll().rows.size());
}

// A write through the user table keeps the user rules whoever asks for it (the
// window, the tool), and a refused write leaves the file as it was.
TEST_F(ApplicationCoreTest, WritesThatBreakTheUserRulesAreRefused) {
  AddUser("anna", {});
  core_.Users().Open();
  const UserTableContents contents = core_.Users().ReadAll();
  const auto column = [&contents](const char* name) {
    return static_cast<int>(
        std::find(contents.field_names.begin(), contents.field_names.end(), name) -
        contents.field_names.begin());
  };
  const uint32_t anna = contents.rows.at(0).rec_no;
  const std::string home = HomeOf("anna").string();
  struct Case {
    uint32_t rec_no;
    std::map<int, std::string> changes;
    UserFault fault;
  };
  const Case cases[] = {
      {anna, {{column(kHomeDirField), "relative"}}, UserFault::HomeNotAbsolute},
      {anna, {{column(kHomeDirField), home + " "}}, UserFault::HomeNotAbsolute},
      {anna, {{column(kHomeDirField), home + "/missing"}}, UserFault::HomeMissing},
      {anna, {{column(kUserNameField), "  "}}, UserFault::NoUserName},
      {anna, {{column(kPasswordField), ""}}, UserFault::NoPassword},
      {anna, {{column(kIdField), "x1"}}, UserFault::IdNotANumber},
      // A new record needs a name and a password even when no field names them.
      {0, {{column(kHomeDirField), home}}, UserFault::NoUserName},
      {0, {{column(kUserNameField), "bob"}, {column(kHomeDirField), home}}, UserFault::NoPassword},
  };
  const std::string before = test_support::ReadTextFile(DataDir() / "quillboxuser.dbf");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changes.begin()->second);
    try {
      core_.Users().WriteRecord(c.rec_no, c.changes);
      ADD_FAILURE() << "written";
    } catch (const UserRuleError& error) {
      EXPECT_EQ(c.fault, error.Fault());
    }
  }
  EXPECT_EQ(before, test_support::ReadTextFile(DataDir() / "quillboxuser.dbf"));
  // Fields without a rule, and a home that is there, pass.
  EXPECT_NO_THROW(core_.Users().WriteRecord(
      anna, {{column(kHomeDirField), home}, {column(kFullNameField), ""}}));
}

// Logins through the handler, with the verified-login cache behind it: a
// wrong password is never remembered, and a changed or deleted record always
// goes back to the full check.
TEST_F(ApplicationCoreTest, TheLoginCacheFollowsTheTable) {
  AddUser("anna", {});
  core_.Users().Open();
  int fds[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
  UniqueFd peer(fds[1]);
  ftp::FtpSession session(std::make_unique<net::TcpConnection>(UniqueFd(fds[0])));
  const auto log_in = [&](const std::string& user, const std::string& password) {
    bool authenticated = false;
    authenticated = core_.Events().CheckLogin(session, user, password);
    return authenticated;
  };
  const auto set_password = [&](const std::string& value) {
    const UserTableContents contents = core_.Users().ReadAll();
    const auto password = std::find(contents.field_names.begin(), contents.field_names.end(),
                                    std::string(kPasswordField));
    core_.Users().WriteRecord(contents.rows.at(0).rec_no,
                              {{static_cast<int>(password - contents.field_names.begin()), value}});
  };
  LoginCache& cache = core_.Events().Logins();

  EXPECT_FALSE(log_in("anna", "wrong"));
  EXPECT_FALSE(log_in("anna", ""));
  EXPECT_EQ(0u, cache.Size()) << "a refused login was remembered";
  EXPECT_TRUE(log_in("anna", "pw-anna"));
  EXPECT_EQ(1u, cache.Size());
  EXPECT_TRUE(log_in("anna", "pw-anna"));
  EXPECT_FALSE(log_in("anna", "wrong"));

  // A changed password: the old one no longer logs in, the new one does.
  const std::string hash = HashPassword("nuova", core_.Users().PasswordWidth());
  set_password(hash);
  EXPECT_FALSE(log_in("anna", "pw-anna"));
  EXPECT_TRUE(log_in("anna", "nuova"));
  EXPECT_TRUE(cache.Matches("anna", hash, "nuova"));

  // The same password hashed again (new salt): the entry no longer matches, and
  // the full check that follows accepts the password and renews it.
  const std::string rehashed = HashPassword("nuova", core_.Users().PasswordWidth());
  set_password(rehashed);
  EXPECT_FALSE(cache.Matches("anna", rehashed, "nuova"));
  EXPECT_TRUE(log_in("anna", "nuova"));
  EXPECT_TRUE(cache.Matches("anna", rehashed, "nuova"));

  // A deleted user logs in no more, whatever the cache held.
  core_.Users().DeleteRecord(core_.Users().ReadAll().rows.at(0).rec_no);
  EXPECT_FALSE(log_in("anna", "nuova"));
}

// Refused logins were counted under the name as sent, while the table finds
// "alice" also as "alice " and, where its order folds case, as "ALICE": a
// guesser spread over the spellings of one name escaped both the delay and
// the bound of attempts at once.
TEST_F(ApplicationCoreTest, EverySpellingOfANameHasOneLoginKey) {
  AddUser("alice", {});
  AddUser("citt\xE0", {});
  UserTable& users = core_.Users();
  users.Open();
  // Made from the name alone: the same in a table without the account.
  const fs::path empty_dir = dir_.Path() / "empty";
  fs::create_directories(empty_dir);
  app::CreateUserTable(empty_dir.string());
  UserTable empty(empty_dir.string());
  empty.Open();
  EXPECT_EQ(empty.LoginKey("alice"), users.LoginKey("alice"));
  int fds[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
  UniqueFd peer(fds[1]);
  ftp::FtpSession session(std::make_unique<net::TcpConnection>(UniqueFd(fds[0])));
  struct Case {
    const char* spelling;
    const char* name;
  };
  // Each spelling logs in as the account, and counts as it.
  const Case same[] = {{"alice ", "alice"},
                       {"alice      ", "alice"},
                       {"citt\xC3\xA0", "citt\xE0"},
                       {"citt\xE0  ", "citt\xE0"}};
  for (const Case& c : same) {
    SCOPED_TRACE(c.spelling);
    bool authenticated = false;
    authenticated = core_.Events().CheckLogin(session, c.spelling, std::string("pw-") + c.name);
    EXPECT_TRUE(authenticated);
    EXPECT_EQ(users.LoginKey(c.name), users.LoginKey(c.spelling));
  }
  // This table's order tells the case of letters apart, and a leading blank counts.
  for (const char* other : {"Alice", "ALICE", " alice", "alicea", "ghost"}) {
    SCOPED_TRACE(other);
    bool authenticated = false;
    authenticated = core_.Events().CheckLogin(session, other, "pw-alice");
    EXPECT_FALSE(authenticated);
    EXPECT_NE(users.LoginKey("alice"), users.LoginKey(other));
  }
  EXPECT_EQ(users.LoginKey("ghost"), users.LoginKey("ghost   "));

  // A table whose order folds case finds "ALICE" as alice: one key for both.
  const fs::path folding_dir = dir_.Path() / "folding";
  fs::create_directories(folding_dir);
  fs::copy_file(fs::path(QB_FIXTURES) / "dbase" / "quillboxuser-ld61.dbf",
                folding_dir / "quillboxuser.dbf");
  UserTable folding(folding_dir.string());
  folding.Open();
  const std::string stored = folding.LookUp("alice").value().password;
  for (const char* spelling : {"ALICE", "Alice", "alice  "}) {
    SCOPED_TRACE(spelling);
    ASSERT_TRUE(folding.LookUp(spelling).has_value());
    EXPECT_EQ(stored, folding.LookUp(spelling)->password);
    EXPECT_EQ(folding.LoginKey("alice"), folding.LoginKey(spelling));
  }
  EXPECT_FALSE(folding.LookUp("ALICEA").has_value());
  EXPECT_NE(folding.LoginKey("alice"), folding.LoginKey("ALICEA"));
  EXPECT_EQ(folding.LoginKey("ghost"), folding.LoginKey("GHOST"));
}

// Many sessions logging the same user in at once, with right and wrong
// passwords: every answer is the one the table gives.
TEST_F(ApplicationCoreTest, ConcurrentLoginsOfOneUserAgree) {
  AddUser("anna", {});
  core_.Users().Open();
  std::atomic<int> wrong_answers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        ++wrong_answers;
        return;
      }
      UniqueFd peer(fds[1]);
      ftp::FtpSession session(std::make_unique<net::TcpConnection>(UniqueFd(fds[0])));
      for (int i = 0; i < 6; ++i) {
        const bool right = (t + i) % 3 != 0;
        bool authenticated = !right;
        authenticated = core_.Events().CheckLogin(session, "anna", right ? "pw-anna" : "pw-anne");
        if (authenticated != right) ++wrong_answers;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, wrong_answers.load());
  EXPECT_EQ(1u, core_.Events().Logins().Size());
}

// A start-up whose port is taken fails with the bind error and leaves the
// server off; a restart once the port is free brings it up on that port.
TEST_F(ApplicationCoreTest, RestartAfterAFailedBind) {
  WorkingDirectory cwd(WorkDir());
  auto taker = std::make_unique<net::TcpListener>("127.0.0.1", 0, 1);
  const uint16_t port = taker->Port();
  WriteTextFile(DataDir() / "quillbox.ini", "[Server]\nPorta=" + std::to_string(port) + "\n");

  try {
    core_.Startup();
    ADD_FAILURE() << "started on a taken port";
  } catch (const std::exception& error) {
    EXPECT_STREQ("Could not bind socket. Address and port are already in use.", error.what());
  }
  EXPECT_FALSE(core_.ServerActive());

  taker.reset();
  core_.RestartServer();
  EXPECT_TRUE(core_.ServerActive());
  ftp::testing::FtpTestClient client(port);
  EXPECT_EQ("220 ZUNDAQuillbox ready.", client.ReadLine());

  const std::vector<std::string> lines = status_log_.TakeLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(std::string::npos,
            lines.back().find("Server attivo sulla porta " + std::to_string(port)))
      << lines.back();
}

// The port a stopped server would take is the one the settings named when last
// read, also by a start-up that failed on the user table: the window asks for it
// after every action, and a later edit of the file counts only once read again.
TEST_F(ApplicationCoreTest, TheConfiguredPortIsTheOneLastRead) {
  WorkingDirectory cwd(WorkDir());
  EXPECT_EQ(1699, core_.ConfiguredPort());
  fs::remove(DataDir() / kUserTableName);
  WriteTextFile(DataDir() / "quillbox.ini", "[Server]\nPorta=2121\n");
  EXPECT_ANY_THROW(core_.Startup());
  EXPECT_FALSE(core_.Loaded());
  EXPECT_EQ(2121, core_.ConfiguredPort());

  WriteTextFile(DataDir() / "quillbox.ini", "[Server]\nPorta=2222\n");
  EXPECT_EQ(2121, core_.ConfiguredPort());
  EXPECT_ANY_THROW(core_.ReloadServer());
  EXPECT_EQ(2222, core_.ConfiguredPort());
}

// MDTM, MFMT and SITE CHMOD: what each refuses, and that nothing outside the
// home, nor the home's files without the upload right, ever changes.
TEST_F(ApplicationCoreTest, FileTimesAndModesStayInsideTheHome) {
  using namespace std::chrono;
  AddUser("all", {Right::Upload, Right::Download});
  AddUser("reader", {});
  core_.Users().Open();
  ftp::FtpSession& writer = LogIn("all");
  ftp::FtpSession& reader = LogIn("reader");
  const fs::path home = HomeOf("all");
  const fs::path outside = dir_.Path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(home / "dir");
  WriteTextFile(outside / "secret.txt", "secret");
  WriteTextFile(home / "file.txt", "inside");
  WriteTextFile(HomeOf("reader") / "file.txt", "inside");
  WriteTextFile(home / "dir" / "deep.txt", "deep");
  fs::create_symlink(outside / "secret.txt", home / "abs_link");
  fs::create_symlink("../../outside/secret.txt", home / "rel_link");
  fs::create_symlink(outside, home / "dir_link");
  fs::create_symlink("file.txt", home / "in_link");
  const fs::path untouched[] = {outside / "secret.txt", home / "file.txt",
                                HomeOf("reader") / "file.txt"};
  const timespec old_times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  for (const fs::path& path : untouched) {
    ::chmod(path.c_str(), 0600);
    ::utimensat(AT_FDCWD, path.c_str(), old_times, 0);
  }
  const sys_seconds new_time = sys_days(2020y / 1 / 2) + 3h + 4min + 5s;

  struct Case {
    const char* name;
    ftp::FtpSession* session;
    const char* path;
    uint32_t mode;
    const char* error;  // what each handler refuses with; "" for done
  };
  const Case cases[] = {
      {"a missing file", &writer, "/missing.txt", 0644, "System error, (OS Code 2):"},
      {"no upload right", &reader, "/file.txt", 0644, kPermissionDenied},
      {"set-user-id bit", &writer, "/file.txt", 04755, "Only permission bits"},
      {"sticky bit", &writer, "/file.txt", 01777, "Only permission bits"},
      {"an absolute link outside", &writer, "/abs_link", 0666, "System error, (OS Code 2):"},
      {"a relative link outside", &writer, "/rel_link", 0666, "System error, (OS Code 2):"},
      {"through a link to outside", &writer, "/dir_link/secret.txt", 0666,
       "System error, (OS Code 2):"},
      {"a path with ..", &writer, "/dir/../../outside/secret.txt", 0666, kInvalidFilename},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expect_refusal = [&c](const std::function<void()>& act) {
      try {
        act();
        ADD_FAILURE() << "not refused";
      } catch (const std::runtime_error& error) {
        EXPECT_EQ(0u, std::string(error.what()).rfind(c.error, 0)) << error.what();
      }
    };
    if (c.mode <= 0777) {
      expect_refusal([&] {
        sys_seconds modified = new_time;
        modified = core_.Events().SetModifiedTime(*c.session, c.path, modified);
      });
    }
    expect_refusal([&] { core_.Events().ChangeMode(*c.session, c.path, c.mode); });
  }
  struct stat info {};
  for (const fs::path& path : untouched) {
    SCOPED_TRACE(path);
    ASSERT_EQ(0, ::stat(path.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 07777);
    EXPECT_EQ(1000000000, info.st_mtim.tv_sec);
  }

  // MDTM needs no right, and only a regular file has a time to report.
  sys_seconds modified{};
  modified = core_.Events().FileDate(reader, "/file.txt");
  EXPECT_EQ(sys_seconds(1000000000s), modified);
  for (const char* path : {"/dir", "/", "/missing.txt", "/abs_link", "/dir_link/secret.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(modified = core_.Events().FileDate(writer, path), std::runtime_error);
  }

  // Done: a link that stays inside reaches its target, as everywhere else.
  sys_seconds set_time = new_time;
  set_time = core_.Events().SetModifiedTime(writer, "/in_link", set_time);
  EXPECT_EQ(new_time, set_time);
  core_.Events().ChangeMode(writer, "/in_link", 0640);
  core_.Events().ChangeMode(writer, "/dir", 0750);
  set_time = core_.Events().SetModifiedTime(writer, "/dir/deep.txt", set_time);
  ASSERT_EQ(0, ::stat((home / "file.txt").c_str(), &info));
  EXPECT_EQ(0640u, info.st_mode & 07777);
  EXPECT_EQ(new_time.time_since_epoch().count(), info.st_mtim.tv_sec);
  modified = core_.Events().FileDate(writer, "/dir/deep.txt");
  EXPECT_EQ(new_time, modified);
  ASSERT_EQ(0, ::stat((home / "dir").c_str(), &info));
  EXPECT_EQ(0750u, info.st_mode & 07777);
  ASSERT_EQ(0, ::lstat((home / "in_link").c_str(), &info));
  EXPECT_TRUE(S_ISLNK(info.st_mode));

  // Times a file system may not hold: the handler gives back the time the file
  // got (MFMT used to report the one asked for), and MDTM reports the same.
  for (const sys_seconds wanted :
       {sys_seconds(sys_days(9999y / 12 / 31) + 23h + 59min + 59s),
        sys_seconds(sys_days(1y / 1 / 1)), sys_seconds(sys_days(1970y / 1 / 1) - 1s)}) {
    SCOPED_TRACE(ftp::FormatFileTime(wanted));
    set_time = wanted;
    set_time = core_.Events().SetModifiedTime(writer, "/dir/deep.txt", set_time);
    modified = core_.Events().FileDate(writer, "/dir/deep.txt");
    EXPECT_EQ(modified, set_time);
  }
}

}  // namespace
// Listings kept only the local time and MLSD turned it back into UTC: in the
// hour that repeats when daylight saving ends, that conversion cannot know which
// of the two it was, and one of the files got a time an hour off.
TEST_F(ApplicationCoreTest, ListingTimesSurviveTheRepeatedHourOfTheLocalClock) {
  AddUser("lister", {Right::ChangeDirectory});
  core_.Users().Open();
  ftp::FtpSession& session = LogIn("lister");
  const fs::path home = HomeOf("lister");
  // 02:30 summer time, then 02:30 winter time, on the night the clocks go back in Rome.
  const struct {
    const char* name;
    time_t utc;
    const char* modify;
  } files[] = {{"first.txt", 1792888200, "modify=20261025003000"},
               {"second.txt", 1792891800, "modify=20261025013000"}};
  // The long form shows both at the local clock's 02:30.
  const char* const long_time = " Oct 25 02:30 ";
  for (const auto& file : files) {
    WriteTextFile(home / file.name, "x");
    const timespec times[2] = {{file.utc, 0}, {file.utc, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, (home / file.name).c_str(), times, 0));
  }
  const char* zone = std::getenv("TZ");
  const std::string saved = zone ? zone : "";
  ::setenv("TZ", "Europe/Rome", 1);
  ::tzset();
  ftp::ListOutput listing;
  core_.Events().ListDirectory(session, "/", listing, ftp::FtpEvents::Listing::Entries);
  std::vector<std::string> facts;
  listing.MLISTOutputDir(facts, ftp::MlsFact::ModDate);
  listing.SetNow(std::chrono::sys_days(std::chrono::year(2026) / 12 / 1));
  std::vector<std::string> long_lines;
  listing.LISTOutputDir(long_lines);
  zone ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    const auto line = std::find_if(facts.begin(), facts.end(), [&](const std::string& fact) {
      return fact.ends_with(std::string(" ") + file.name);
    });
    ASSERT_NE(facts.end(), line);
    EXPECT_NE(std::string::npos, line->find(file.modify)) << *line;
    const auto long_line = std::find_if(
        long_lines.begin(), long_lines.end(),
        [&](const std::string& text) { return text.ends_with(std::string(" ") + file.name); });
    ASSERT_NE(long_lines.end(), long_line);
    EXPECT_NE(std::string::npos, long_line->find(long_time)) << *long_line;
  }
}

// Listings of missing paths used to be empty, a file listed as an empty
// directory and a pattern found nothing; CWD went anywhere.
// The home is opened once, at login: a session goes on working in the
// directory it logged into, wherever that is moved meanwhile; a home that was
// missing at login is used as soon as it is there.
TEST_F(ApplicationCoreTest, TheHomeIsOpenedAtLogin) {
  AddUser("mover", {Right::Upload, Right::Download});
  fs::create_directories(dir_.Path() / "homes" / "late");
  AddUser("late", {Right::Upload}, true);
  fs::remove(HomeOf("late"));
  core_.Users().Open();
  ftp::FtpSession& mover = LogIn("mover");
  ftp::FtpSession& late = LogIn("late");
  const fs::path moved = dir_.Path() / "moved";
  fs::rename(HomeOf("mover"), moved);
  core_.Events().StoreFile(mover, "/after-move.txt", false).reset();
  EXPECT_TRUE(fs::exists(moved / "after-move.txt"));
  EXPECT_ANY_THROW(core_.Events().StoreFile(late, "/early.txt", false));
  fs::create_directories(HomeOf("late"));
  core_.Events().StoreFile(late, "/on-time.txt", false).reset();
  EXPECT_TRUE(fs::exists(HomeOf("late") / "on-time.txt"));
}

TEST_F(ApplicationCoreTest, ListingsTakeFilesAndPatternsAndRefuseMissingPaths) {
  AddUser("lister", {Right::ChangeDirectory});
  core_.Users().Open();
  ftp::FtpSession& session = LogIn("lister");
  const fs::path home = HomeOf("lister");
  for (const char* name : {"a.bin", "b.bin", "note.txt", "star*name", "sub/a.bin", "sub/c.bin"}) {
    fs::create_directories((home / name).parent_path());
    WriteTextFile(home / name, name);
  }
  struct Case {
    const char* path;
    const char* command;
    std::vector<std::string> names;  // NLST lines; empty when refused
    const char* refusal;
  };
  const Case cases[] = {
      {"/sub/", "NLST", {"a.bin", "c.bin"}, ""},
      {"/a.bin/", "NLST", {"a.bin"}, ""},
      {"/*.bin/", "NLST", {"a.bin", "b.bin"}, ""},
      {"/sub/?.bin/", "NLST", {"a.bin", "c.bin"}, ""},
      {"/[an]*/", "NLST", {"a.bin", "note.txt"}, ""},
      {"/star*name/", "NLST", {"star*name"}, ""},
      {"/*/", "NLST", {"a.bin", "b.bin", "note.txt", "star*name", "sub"}, ""},
      {"/x*/", "NLST", {}, "No files found."},
      {"/nothere/", "LIST", {}, "/nothere: No such file or directory."},
      {"/nothere/*/", "NLST", {}, "/nothere: No such file or directory."},
      {"/a.bin/", "MLSD", {}, "/a.bin: Not a directory."},
      {"/nothere/", "MLST", {}, "/nothere: No such file or directory."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.path);
    const std::string_view command = c.command;
    const ftp::FtpEvents::Listing what = command == "MLST"   ? ftp::FtpEvents::Listing::Object
                                         : command == "MLSD" ? ftp::FtpEvents::Listing::Entries
                                                             : ftp::FtpEvents::Listing::Matching;
    ftp::ListOutput listing;
    if (*c.refusal != '\0') {
      ExpectRefused(c.refusal,
                    [&] { core_.Events().ListDirectory(session, c.path, listing, what); });
      continue;
    }
    core_.Events().ListDirectory(session, c.path, listing, what);
    std::vector<std::string> lines;
    listing.NLISTOutputDir(lines);
    EXPECT_EQ(c.names, lines);
  }

  struct Change {
    const char* directory;
    const char* refusal;
  };
  const Change changes[] = {{"/sub", ""},
                            {"/", ""},
                            {"/docs/x", "/docs/x: No such directory."},
                            {"/a.bin", "/a.bin: Not a directory."}};
  for (const Change& c : changes) {
    SCOPED_TRACE(c.directory);
    std::string dir = c.directory;
    if (*c.refusal == '\0') {
      EXPECT_NO_THROW(core_.Events().ChangeDirectory(session, dir));
    } else {
      ExpectRefused(c.refusal, [&] { core_.Events().ChangeDirectory(session, dir); });
    }
  }
  int64_t size = -1;
  ExpectRefused("/sub: Not a plain file.",
                [&] { size = core_.Events().FileSize(session, "/sub"); });
}

}  // namespace quillbox::app
