// quillbox-users: administers the user table from the shell.
//
//   quillbox-users [--dir DIR] init
//   quillbox-users [--dir DIR] add NAME --home DIR [--name "Full Name"] [--rights RIGHTS]
//   quillbox-users [--dir DIR] passwd NAME
//   quillbox-users [--dir DIR] set NAME [--home DIR] [--name "Full Name"] [--rights RIGHTS]
//                                       [--grant RIGHTS] [--revoke RIGHTS]
//   quillbox-users [--dir DIR] del NAME
//   quillbox-users [--dir DIR] list
//
// Passwords are read from the terminal without echo, or as one line from standard
// input; never from the command line, where other users could read them in the
// process list. They are stored hashed, as the server checks them. The tool works
// through the same table engine and record locks as the server, so it may be used
// while the server runs: a client sees a changed right at its next command.

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <limits.h>
#include <optional>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "app/config.h"
#include "app/password_hash.h"
#include "app/user_record.h"
#include "app/user_table.h"
#include "dbf/dbf_table.h"
#include "dbf/user_table_layout.h"

namespace {

using quillbox::app::kFullNameField;
using quillbox::app::kHomeDirField;
using quillbox::app::kIdField;
using quillbox::app::kPasswordField;
using quillbox::app::kRights;
using quillbox::app::kUserNameField;
using quillbox::app::RightField;
using quillbox::dbf::DbfTable;

constexpr const char* kUsage =
    "usage: quillbox-users [--dir DIR] init\n"
    "       quillbox-users [--dir DIR] add NAME --home DIR [--name \"Full Name\"] "
    "[--rights RIGHTS]\n"
    "       quillbox-users [--dir DIR] passwd NAME\n"
    "       quillbox-users [--dir DIR] set NAME [--home DIR] [--name \"Full Name\"] "
    "[--rights RIGHTS] [--grant RIGHTS] [--revoke RIGHTS]\n"
    "       quillbox-users [--dir DIR] del NAME\n"
    "       quillbox-users [--dir DIR] list\n"
    "RIGHTS is all, none, or a comma-separated list of candeldir, candelfile,\n"
    "cancreadir, canupload, candownl, canchgdir. Passwords are read from the terminal\n"
    "(without echo) or from standard input. DIR defaults to this program's directory.\n";

struct UsageError {
  std::string message;
};

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string Absolute(const std::string& dir) {
  if (!dir.empty() && dir.front() == '/') return dir;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return dir;
  return std::string(cwd) + "/" + dir;
}

// Refuses a value that the field would silently cut.
const std::string& Fitting(const DbfTable& table, const char* field, const std::string& value) {
  const int width = table.FieldByName(field)->Size();
  if (value.size() > static_cast<size_t>(width)) {
    throw UsageError{Upper(field) + " is too long (at most " + std::to_string(width) + " bytes)"};
  }
  return value;
}

// A name as the table stores it, in its code page, so that every dBase reader sees the
// same text; refuses what the code page cannot hold or the field would cut.
std::string TableText(const DbfTable& table, const char* field, const std::string& value) {
  const std::optional<std::string> stored =
      quillbox::app::ToTableText(value, table.File()->UseCodePage());
  if (!stored) {
    throw UsageError{Upper(field) + " \"" + value + "\" has characters that code page " +
                     std::to_string(table.File()->UseCodePage()) + " of the table cannot hold"};
  }
  return Fitting(table, field, *stored);
}

// A home directory the server can use whatever its working directory: absolute.
void CheckHome(const std::string& home) {
  if (home.empty() || home.front() != '/') {
    throw UsageError{"the home directory must be an absolute path, not \"" + home + "\""};
  }
}

// The rights named by "all", "none" or a comma-separated list, as a mask over kRights.
unsigned ParseRights(const std::string& text) {
  if (text == "all") return (1u << kRights.size()) - 1;
  if (text == "none") return 0;
  unsigned mask = 0;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string word = Upper(text.substr(start, comma - start));
    const auto it = std::find_if(kRights.begin(), kRights.end(),
                                 [&word](auto right) { return word == RightField(right); });
    if (it == kRights.end()) throw UsageError{"unknown right \"" + word + "\""};
    mask |= 1u << (it - kRights.begin());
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
  if (password.empty()) throw UsageError{"the password must not be empty"};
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

void OpenTable(DbfTable& table, const std::string& dir) {
  quillbox::app::OpenUserTable(table, dir);
}

// Makes the user's record the current one, or fails with a clear message. A name the
// field cannot hold names no user: it is never cut to fit.
void LocateUser(DbfTable& table, const std::string& name) {
  if (!table.Locate(kUserNameField, TableText(table, kUserNameField, name), {})) {
    throw UsageError{"no user \"" + name + "\""};
  }
}

std::string IniPath(const std::string& dir) { return dir + "/" + quillbox::app::kIniFileName; }

// At the cost `init` chose for this directory (today's least where it chose none).
std::string HashFor(const DbfTable& table, const std::string& dir, const std::string& password) {
  return quillbox::app::HashPassword(password,
                                     static_cast<size_t>(table.FieldByName(kPasswordField)->Size()),
                                     quillbox::app::ReadPasswordCost(IniPath(dir)));
}

int Add(const std::string& dir, const std::vector<std::string>& args) {
  const UserOptions options = ParseUserOptions(args, false);
  if (!options.has_home) throw UsageError{"add needs --home DIR"};
  CheckHome(options.home);
  DbfTable table;
  OpenTable(table, dir);
  const std::string name = TableText(table, kUserNameField, options.name);
  // A home directory is a path: its bytes are the server's to open, never converted.
  const std::string home = Fitting(table, kHomeDirField, options.home);
  const std::string full_name = TableText(table, kFullNameField, options.full_name);
  if (name.find_first_not_of(' ') == std::string::npos) throw UsageError{"a user name is needed"};
  if (table.Locate(kUserNameField, name, {})) {
    throw UsageError{"user \"" + options.name + "\" exists"};
  }
  const std::string hash = HashFor(table, dir, ReadPassword());
  long long next_id = 1;
  for (table.First(); !table.Eof(); table.Next()) {
    try {
      next_id = std::max(next_id, std::stoll(table.FieldByName(kIdField)->AsString()) + 1);
    } catch (const std::exception&) {
      // A non-numeric id does not take part in numbering.
    }
  }
  table.Append();
  table.FieldByName(kIdField)->SetAsString(std::to_string(next_id));
  table.FieldByName(kUserNameField)->SetAsString(name);
  table.FieldByName(kPasswordField)->SetAsString(hash);
  table.FieldByName(kFullNameField)->SetAsString(full_name);
  table.FieldByName(kHomeDirField)->SetAsString(home);
  for (size_t i = 0; i < kRights.size(); ++i) {
    table.FieldByName(RightField(kRights[i]))->SetAsBoolean((options.rights >> i) & 1u);
  }
  table.Post();
  table.Close();
  std::cout << "added user " << options.name << " (id " << next_id << ")\n";
  return 0;
}

int Passwd(const std::string& dir, const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError{"passwd takes one user name"};
  DbfTable table;
  OpenTable(table, dir);
  LocateUser(table, args[0]);
  // Hashed before the record is locked: a slow hash never holds the lock.
  const std::string hash = HashFor(table, dir, ReadPassword());
  LocateUser(table, args[0]);
  table.Edit();
  table.FieldByName(kPasswordField)->SetAsString(hash);
  table.Post();
  std::cout << "password of " << args[0] << " changed\n";
  return 0;
}

int Set(const std::string& dir, const std::vector<std::string>& args) {
  const UserOptions options = ParseUserOptions(args, true);
  if (options.has_home) CheckHome(options.home);
  DbfTable table;
  OpenTable(table, dir);
  // A home directory is a path: its bytes are the server's to open, never converted.
  const std::string home = Fitting(table, kHomeDirField, options.home);
  const std::string full_name = TableText(table, kFullNameField, options.full_name);
  LocateUser(table, options.name);
  table.Edit();
  if (options.has_home) table.FieldByName(kHomeDirField)->SetAsString(home);
  if (options.has_full_name) table.FieldByName(kFullNameField)->SetAsString(full_name);
  for (size_t i = 0; i < kRights.size(); ++i) {
    quillbox::dbf::Field* field = table.FieldByName(RightField(kRights[i]));
    bool granted = field->AsString() == "True";
    if (options.has_rights) granted = (options.rights >> i) & 1u;
    if ((options.grant >> i) & 1u) granted = true;
    if ((options.revoke >> i) & 1u) granted = false;
    field->SetAsBoolean(granted);
  }
  table.Post();
  std::cout << "user " << options.name << " changed\n";
  return 0;
}

int Del(const std::string& dir, const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError{"del takes one user name"};
  DbfTable table;
  OpenTable(table, dir);
  LocateUser(table, args[0]);
  table.Delete();
  std::cout << "user " << args[0] << " deleted\n";
  return 0;
}

int List(const std::string& dir) {
  DbfTable table;
  OpenTable(table, dir);
  std::cout << std::left << std::setw(6) << "ID" << std::setw(21) << "USER" << std::setw(7)
            << "RIGHTS"
            << "  " << std::setw(25) << "NAME"
            << "HOME\n";
  for (table.First(); !table.Eof(); table.Next()) {
    std::string flags;
    const char letters[] = "dfmuwc";  // delete dir/file, mkdir, upload, download, chdir
    for (size_t i = 0; i < kRights.size(); ++i) {
      flags += table.FieldByName(RightField(kRights[i]))->AsString() == "True" ? letters[i] : '-';
    }
    std::cout << std::setw(6) << table.FieldByName(kIdField)->AsString() << std::setw(21)
              << table.FieldByName(kUserNameField)->AsString() << std::setw(7) << flags << "  "
              << std::setw(25) << table.FieldByName(kFullNameField)->AsString()
              << table.FieldByName(kHomeDirField)->AsString() << "\n";
  }
  std::cout << "rights: d=candeldir f=candelfile m=cancreadir u=canupload w=candownl "
               "c=canchgdir\n";
  return 0;
}

int Run(const std::vector<std::string>& args) {
  std::string dir;
  size_t i = 0;
  if (i < args.size() && args[i] == "--dir") {
    if (i + 1 >= args.size()) throw UsageError{"--dir needs a value"};
    dir = args[i + 1];
    i += 2;
  }
  dir = Absolute(dir.empty() ? quillbox::app::ExecutableDir().string() : dir);
  if (i >= args.size()) throw UsageError{"no command"};
  const std::string command = args[i++];
  const std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());
  if (command == "init") {
    if (!rest.empty()) throw UsageError{"init takes no arguments"};
    quillbox::dbf::CreateUserTable(dir);
    std::cout << "created " << dir << "/" << quillbox::dbf::kUserTableName << "\n";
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
  if (command == "--help" || command == "help") {
    std::cout << kUsage;
    return 0;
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
  } catch (const std::exception& e) {
    std::cerr << "quillbox-users: " << e.what() << "\n";
    return 1;
  }
}
