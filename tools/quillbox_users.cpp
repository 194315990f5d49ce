// quillbox-users: creates the user table and adds users from the shell.
//
//   quillbox-users [--dir DIR] init
//   quillbox-users [--dir DIR] add NAME --home DIR [--name "Full Name"] [--rights all|none]
//
// The password of `add` is read from standard input (one line), never from the command
// line, where other users could see it in the process list.

#include <iostream>
#include <limits.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "dbf/dbf.h"
#include "dbf/user_table_layout.h"

namespace {

using quillbox::dbf::TDbf;

constexpr const char* kUsage =
    "usage: quillbox-users [--dir DIR] init\n"
    "       quillbox-users [--dir DIR] add NAME --home DIR [--name \"Full Name\"] "
    "[--rights all|none]\n"
    "The password of 'add' is read from standard input (one line).\n"
    "DIR defaults to the directory of this program.\n";

constexpr const char* kRights[] = {"CANDELDIR", "CANDELFILE", "CANCREADIR",
                                   "CANUPLOAD", "CANDOWNL",   "CANCHGDIR"};

struct UsageError {
  std::string message;
};

std::string ExecutableDir() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

std::string Absolute(const std::string& dir) {
  if (!dir.empty() && dir.front() == '/') return dir;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return dir;
  return std::string(cwd) + "/" + dir;
}

// Refuses a value that the field would silently cut.
void CheckWidth(const std::string& what, const std::string& value, size_t width) {
  if (value.size() > width) {
    throw UsageError{what + " is too long (at most " + std::to_string(width) + " bytes)"};
  }
}

int Add(const std::string& dir, const std::vector<std::string>& args) {
  std::string name, home, full_name, rights = "none";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw UsageError{arg + " needs a value"};
      return args[++i];
    };
    if (arg == "--home") {
      home = value();
    } else if (arg == "--name") {
      full_name = value();
    } else if (arg == "--rights") {
      rights = value();
    } else if (!arg.empty() && arg[0] == '-') {
      throw UsageError{"unknown option " + arg};
    } else if (name.empty()) {
      name = arg;
    } else {
      throw UsageError{"unexpected argument " + arg};
    }
  }
  if (name.empty()) throw UsageError{"add needs a user name"};
  if (home.empty()) throw UsageError{"add needs --home DIR"};
  if (rights != "all" && rights != "none") throw UsageError{"--rights is all or none"};
  CheckWidth("user name", name, 20);
  CheckWidth("home directory", home, 254);
  CheckWidth("full name", full_name, 50);

  std::string password;
  if (!std::getline(std::cin, password)) throw UsageError{"no password on standard input"};
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) throw UsageError{"the password must not be empty"};
  CheckWidth("password", password, 100);

  TDbf table;
  quillbox::dbf::ConfigureUserTable(table, dir);
  table.Open();
  // The next free numeric id.
  long long next_id = 1;
  for (table.First(); !table.Eof(); table.Next()) {
    try {
      next_id = std::max(next_id, std::stoll(table.FieldByName("ID")->AsString()) + 1);
    } catch (const std::exception&) {
      // A non-numeric id does not take part in numbering.
    }
  }
  table.Append();
  table.FieldByName("ID")->SetAsString(std::to_string(next_id));
  table.FieldByName("USERNAME")->SetAsString(name);
  table.FieldByName("PASSWORD")->SetAsString(password);
  table.FieldByName("NAME")->SetAsString(full_name);
  table.FieldByName("HOMEDIR")->SetAsString(home);
  for (const char* right : kRights) table.FieldByName(right)->SetAsBoolean(rights == "all");
  table.Post();
  table.Close();
  std::cout << "added user " << name << " (id " << next_id << ")\n";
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
  dir = Absolute(dir.empty() ? ExecutableDir() : dir);
  if (i >= args.size()) throw UsageError{"no command"};
  const std::string command = args[i++];
  const std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());
  if (command == "init") {
    if (!rest.empty()) throw UsageError{"init takes no arguments"};
    quillbox::dbf::CreateUserTable(dir);
    std::cout << "created " << dir << "/" << quillbox::dbf::kUserTableName << "\n";
    return 0;
  }
  if (command == "add") return Add(dir, rest);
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
