// quillbox-users: administers the user table from the shell.
//
//   quillbox-users [--dir DIR] init
//   quillbox-users [--dir DIR] add NAME --home DIR [--name "Full Name"] [--rights RIGHTS]
//   quillbox-users [--dir DIR] passwd NAME
//   quillbox-users [--dir DIR] set NAME [--home DIR] [--name "Full Name"] [--rights RIGHTS]
//                                       [--grant RIGHTS] [--revoke RIGHTS]
//   quillbox-users [--dir DIR] del NAME
//   quillbox-users [--dir DIR] list
//   quillbox-users --help | --version
//
// Passwords are read from the terminal without echo, or as one line from standard
// input; never from the command line, where other users could read them in the
// process list. They are stored hashed, as the server checks them. The tool works
// through the same user directory and record locks as the server and the window, so
// it keeps the same user rules and may be used while the server runs: a client sees
// a changed right at its next command.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "app/config.h"
#include "app/data_dir.h"
#include "app/password_hash.h"
#include "app/user_record.h"
#include "app/user_rules.h"
#include "app/user_table.h"
#include "app/user_table_schema.h"

namespace {

using quillbox::app::kFullNameField;
using quillbox::app::kHomeDirField;
using quillbox::app::kIdField;
using quillbox::app::kPasswordField;
using quillbox::app::kRights;
using quillbox::app::kUserNameField;
using quillbox::app::RightField;
using quillbox::app::UserRow;
using quillbox::app::UserTable;
using quillbox::app::UserTableContents;

constexpr const char* kUsage =
    "usage: quillbox-users [--dir DIR] init\n"
    "       quillbox-users [--dir DIR] add NAME --home DIR [--name \"Full Name\"] "
    "[--rights RIGHTS]\n"
    "       quillbox-users [--dir DIR] passwd NAME\n"
    "       quillbox-users [--dir DIR] set NAME [--home DIR] [--name \"Full Name\"] "
    "[--rights RIGHTS] [--grant RIGHTS] [--revoke RIGHTS]\n"
    "       quillbox-users [--dir DIR] del NAME\n"
    "       quillbox-users [--dir DIR] list\n"
    "       quillbox-users --help | --version\n";

constexpr const char* kHelp =
    "\n"
    "Commands:\n"
    "  init        create the user table (and DIR, when missing)\n"
    "  add         add a user; its password is asked for\n"
    "  passwd      set a user's password\n"
    "  set         change a user's home, full name or rights\n"
    "  del         delete a user\n"
    "  list        list the users (never their passwords)\n"
    "\n"
    "Options:\n"
    "  --dir DIR       the data directory\n"
    "  --home DIR      the user's home directory (absolute, existing)\n"
    "  --name NAME     the user's full name\n"
    "  --rights RIGHTS the user's rights, replacing the old ones\n"
    "  --grant RIGHTS  rights to add\n"
    "  --revoke RIGHTS rights to take away\n"
    "  --help          show this help and exit\n"
    "  --version       show the version and exit\n"
    "\n"
    "RIGHTS is all, none, or a comma-separated list of candeldir, candelfile,\n"
    "cancreadir, canupload, candownl, canchgdir. Passwords are read from the terminal\n"
    "(without echo) or as one line from standard input.\n"
    "\n"
    "Without --dir the data directory is this program's directory when it holds a\n"
    "user table, else $XDG_DATA_HOME/quillbox (~/.local/share/quillbox by default):\n"
    "the one quillbox uses.\n"
    "\n"
    "Exit status: 0 on success, 1 when the table cannot be read or written, 2 for a\n"
    "wrong command line or a value the user rules refuse.\n";

struct UsageError {
  std::string message;
};

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The user table as one command reads it, with its columns by field name. Every
// change goes through the user directory (UserTable), which keeps the user rules.
class Users {
 public:
  explicit Users(const std::string& dir) : table_(dir) {
    table_.Open();
    contents_ = table_.ReadAll();
  }

  UserTable& Table() { return table_; }
  const UserTableContents& Contents() const { return contents_; }

  int Column(const char* field) const {
    const auto it = std::find(contents_.field_names.begin(), contents_.field_names.end(), field);
    return static_cast<int>(it - contents_.field_names.begin());
  }
  const std::string& Value(const UserRow& row, const char* field) const {
    return row.values.at(static_cast<size_t>(Column(field)));
  }

  // Refuses a value that the field would silently cut.
  const std::string& Fitting(const char* field, const std::string& value) const {
    const int width = contents_.text_widths.at(static_cast<size_t>(Column(field)));
    if (width >= 0 && value.size() > static_cast<size_t>(width)) {
      throw UsageError{Upper(field) + " is too long (at most " + std::to_string(width) + " bytes)"};
    }
    return value;
  }

  // A name as the table stores it, in its code page, so that every dBase reader sees
  // the same text; refuses what the code page cannot hold or the field would cut.
  std::string TableText(const char* field, const std::string& value) const {
    const std::optional<std::string> stored =
        quillbox::app::ToTableText(value, contents_.code_page);
    if (!stored) {
      throw UsageError{Upper(field) + " \"" + value + "\" has characters that code page " +
                       std::to_string(contents_.code_page) + " of the table cannot hold"};
    }
    return Fitting(field, *stored);
  }

  // The record whose user name is `stored` (as the table holds it), or nullptr.
  const UserRow* FindStored(const std::string& stored) const {
    for (const UserRow& row : contents_.rows) {
      std::string value = Value(row, kUserNameField);
      value.erase(value.find_last_not_of(' ') + 1);
      if (value == stored) return &row;
    }
    return nullptr;
  }

  // The user's record, or a clear failure. A name the field cannot hold names no
  // user: it is never cut to fit.
  const UserRow& Find(const std::string& name) const {
    const UserRow* row = FindStored(TableText(kUserNameField, name));
    if (row == nullptr) throw UsageError{"no user \"" + name + "\""};
    return *row;
  }

  // Writes through the user directory; `name` is the user as the command named it.
  void Write(uint32_t rec_no, const std::string& name, const std::map<int, std::string>& changes) {
    try {
      table_.WriteRecord(rec_no, changes);
    } catch (const quillbox::app::DuplicateUserError&) {
      throw UsageError{"user \"" + name + "\" exists"};
    } catch (const quillbox::app::UserGoneError&) {
      throw UsageError{"no user \"" + name + "\""};
    }
  }

 private:
  UserTable table_;
  UserTableContents contents_;
};

// The rights named by "all", "none" or a comma-separated list, as a mask over kRights.
unsigned ParseRights(const std::string& text) {
  if (text == "all") return (1u << kRights.size()) - 1;
  if (text == "none") return 0;
  unsigned mask = 0;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string word = text.substr(start, comma - start);
    const std::optional<quillbox::app::Right> right = quillbox::app::RightByName(word);
    if (!right) throw UsageError{"unknown right \"" + Upper(word) + "\""};
    mask |= 1u << static_cast<unsigned>(*right);
    start = comma + 1;
  }
  return mask;
}

// Reads a password: from the terminal without echo (asked twice), or one line of
// standard input.
std::string ReadPassword() {
  const bool terminal = ::isatty(STDIN_FILENO) != 0;
  auto read_line = [terminal](const char* prompt) {
    termios saved{};
    if (terminal) {
      std::cerr << prompt << std::flush;
      ::tcgetattr(STDIN_FILENO, &saved);
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
      std::cerr << "\n";
    }
    if (!got) throw UsageError{"no password given"};
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  };
  std::string password = read_line("Password: ");
  if (terminal && read_line("Again: ") != password) throw UsageError{"the passwords differ"};
  quillbox::app::CheckPassword(password);
  return password;
}

// The options of add and set.
struct UserOptions {
  std::string name;
  bool has_home = false, has_full_name = false, has_rights = false;
  std::string home, full_name;
  unsigned rights = 0, grant = 0, revoke = 0;
};

UserOptions ParseUserOptions(const std::vector<std::string>& args, bool allow_changes) {
  UserOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw UsageError{arg + " needs a value"};
      return args[++i];
    };
    if (arg == "--home") {
      options.home = value();
      options.has_home = true;
    } else if (arg == "--name") {
      options.full_name = value();
      options.has_full_name = true;
    } else if (arg == "--rights") {
      options.rights = ParseRights(value());
      options.has_rights = true;
    } else if (allow_changes && arg == "--grant") {
      options.grant |= ParseRights(value());
    } else if (allow_changes && arg == "--revoke") {
      options.revoke |= ParseRights(value());
    } else if (!arg.empty() && arg[0] == '-') {
      throw UsageError{"unknown option " + arg};
    } else if (options.name.empty()) {
      options.name = arg;
    } else {
      throw UsageError{"unexpected argument " + arg};
    }
  }
  if (options.name.empty()) throw UsageError{"a user name is needed"};
  return options;
}

std::string IniPath(const std::string& dir) { return dir + "/" + quillbox::app::kIniFileName; }

// At the cost `init` chose for this directory (today's least where it chose none).
std::string HashFor(Users& users, const std::string& dir, const std::string& password) {
  return quillbox::app::HashPassword(password, users.Table().PasswordWidth(),
                                     quillbox::app::ReadPasswordCost(IniPath(dir)));
}

const char* RightText(bool granted) { return granted ? "True" : "False"; }

int Add(const std::string& dir, const std::vector<std::string>& args) {
  const UserOptions options = ParseUserOptions(args, false);
  if (!options.has_home) throw UsageError{"add needs --home DIR"};
  quillbox::app::CheckHomeDir(options.home);
  Users users(dir);
  const std::string name = users.TableText(kUserNameField, options.name);
  // A home directory is a path: its bytes are the server's to open, never converted.
  const std::string home = users.Fitting(kHomeDirField, options.home);
  const std::string full_name = users.TableText(kFullNameField, options.full_name);
  quillbox::app::CheckUserName(name);
  // Told before the password is typed; the write checks again, whatever the case.
  if (users.FindStored(name) != nullptr) throw UsageError{"user \"" + options.name + "\" exists"};
  const std::string hash = HashFor(users, dir, ReadPassword());
  std::vector<std::string> ids;
  for (const UserRow& row : users.Contents().rows) ids.push_back(users.Value(row, kIdField));
  const long long next_id = quillbox::app::NextUserId(ids);
  std::map<int, std::string> record = {{users.Column(kIdField), std::to_string(next_id)},
                                       {users.Column(kUserNameField), name},
                                       {users.Column(kPasswordField), hash},
                                       {users.Column(kFullNameField), full_name},
                                       {users.Column(kHomeDirField), home}};
  for (size_t i = 0; i < kRights.size(); ++i) {
    record[users.Column(RightField(kRights[i]))] = RightText((options.rights >> i) & 1u);
  }
  users.Write(0, options.name, record);
  std::cout << "added user " << options.name << " (id " << next_id << ")\n";
  return 0;
}

int Passwd(const std::string& dir, const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError{"passwd takes one user name"};
  Users users(dir);
  const uint32_t rec_no = users.Find(args[0]).rec_no;
  // The table's lock is taken for the write alone: a slow hash never holds it.
  const std::string hash = HashFor(users, dir, ReadPassword());
  users.Write(rec_no, args[0], {{users.Column(kPasswordField), hash}});
  std::cout << "password of " << args[0] << " changed\n";
  return 0;
}

int Set(const std::string& dir, const std::vector<std::string>& args) {
  const UserOptions options = ParseUserOptions(args, true);
  if (options.has_home) quillbox::app::CheckHomeDir(options.home);
  Users users(dir);
  std::map<int, std::string> changes;
  // A home directory is a path: its bytes are the server's to open, never converted.
  if (options.has_home) {
    changes[users.Column(kHomeDirField)] = users.Fitting(kHomeDirField, options.home);
  }
  if (options.has_full_name) {
    changes[users.Column(kFullNameField)] = users.TableText(kFullNameField, options.full_name);
  }
  const UserRow& row = users.Find(options.name);
  for (size_t i = 0; i < kRights.size(); ++i) {
    bool granted = users.Value(row, RightField(kRights[i])) == "True";
    if (options.has_rights) granted = (options.rights >> i) & 1u;
    if ((options.grant >> i) & 1u) granted = true;
    if ((options.revoke >> i) & 1u) granted = false;
    changes[users.Column(RightField(kRights[i]))] = RightText(granted);
  }
  users.Write(row.rec_no, options.name, changes);
  std::cout << "user " << options.name << " changed\n";
  return 0;
}

int Del(const std::string& dir, const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError{"del takes one user name"};
  Users users(dir);
  try {
    users.Table().DeleteRecord(users.Find(args[0]).rec_no);
  } catch (const quillbox::app::UserGoneError&) {
    throw UsageError{"no user \"" + args[0] + "\""};
  }
  std::cout << "user " << args[0] << " deleted\n";
  return 0;
}

int List(const std::string& dir) {
  const Users users(dir);
  std::cout << std::left << std::setw(6) << "ID" << std::setw(21) << "USER" << std::setw(7)
            << "RIGHTS"
            << "  " << std::setw(25) << "NAME"
            << "HOME\n";
  for (const UserRow& row : users.Contents().rows) {
    std::string flags;
    const char letters[] = "dfmuwc";  // delete dir/file, mkdir, upload, download, chdir
    for (size_t i = 0; i < kRights.size(); ++i) {
      flags += users.Value(row, RightField(kRights[i])) == "True" ? letters[i] : '-';
    }
    std::cout << std::setw(6) << users.Value(row, kIdField) << std::setw(21)
              << users.Value(row, kUserNameField) << std::setw(7) << flags << "  " << std::setw(25)
              << users.Value(row, kFullNameField) << users.Value(row, kHomeDirField) << "\n";
  }
  std::cout << "rights: d=candeldir f=candelfile m=cancreadir u=canupload w=candownl "
               "c=canchgdir\n";
  return 0;
}

int Run(const std::vector<std::string>& args) {
  std::optional<std::filesystem::path> dir_option;
  size_t i = 0;
  if (i < args.size() && args[i] == "--dir") {
    if (i + 1 >= args.size() || args[i + 1].empty()) throw UsageError{"--dir needs a value"};
    dir_option = args[i + 1];
    i += 2;
  }
  if (i >= args.size()) throw UsageError{"no command"};
  const std::string command = args[i++];
  const std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());
  if (command == "--help" || command == "help") {
    std::cout << kUsage << kHelp;
    return 0;
  }
  if (command == "--version") {
    std::cout << "quillbox-users " << QB_VERSION << "\n";
    return 0;
  }
  static const char* const kCommands[] = {"init", "add", "passwd", "set", "del", "list"};
  if (std::find(std::begin(kCommands), std::end(kCommands), command) == std::end(kCommands)) {
    throw UsageError{"unknown command " + command};
  }
  const std::filesystem::path data_dir = quillbox::app::ChooseDataDir(dir_option);
  const std::string dir = data_dir.string();
  if (command != "init" && !std::filesystem::exists(data_dir / quillbox::app::kUserTableName)) {
    throw std::runtime_error("no user table in " + dir +
                             "; create one with: quillbox-users --dir " +
                             quillbox::app::ShellWord(dir) + " init");
  }
  if (command == "init") {
    if (!rest.empty()) throw UsageError{"init takes no arguments"};
    // Asked for: the data directory of a first run is made here, private to its owner.
    quillbox::app::MakeDataDir(data_dir);
    quillbox::app::CreateUserTable(dir);
    std::cout << "created " << dir << "/" << quillbox::app::kUserTableName << "\n";
    // New passwords cost what this machine verifies within the budget, never less
    // than the least cost; passwords already hashed keep theirs.
    const unsigned long cost = quillbox::app::ChooseYescryptCost();
    try {
      quillbox::app::WriteServerSetting(IniPath(dir), quillbox::app::kPasswordCostKey,
                                        std::to_string(cost));
    } catch (const std::runtime_error& error) {
      // The table stands; new passwords then take the least cost.
      std::cerr << "quillbox-users: password cost " << cost << " not kept: " << error.what()
                << "\n";
      return 0;
    }
    std::cout << "password cost " << cost << " (one check within "
              << quillbox::app::kPasswordTimeBudget.count() << " ms here), kept in " << IniPath(dir)
              << "\n";
    return 0;
  }
  if (command == "add") return Add(dir, rest);
  if (command == "passwd") return Passwd(dir, rest);
  if (command == "set") return Set(dir, rest);
  if (command == "del") return Del(dir, rest);
  if (command == "list") {
    if (!rest.empty()) throw UsageError{"list takes no arguments"};
    return List(dir);
  }
  throw UsageError{"unknown command " + command};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::cerr << "quillbox-users: " << e.message << "\n" << kUsage;
    return 2;
  } catch (const quillbox::app::UserRuleError& e) {
    std::cerr << "quillbox-users: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "quillbox-users: " << e.what() << "\n";
    return 1;
  }
}
