/*
 * Settles which folder holds the program's data, creates it on request, and quotes text for a
 * shell. CurrentSurroundings gathers what the process can learn about itself, and ChooseDataDir
 * decides from that struct, with one look at the disk for a user table. Choosing creates nothing:
 * a caller that wants the folder to exist passes the result to MakeDataDir.
 */
#include "app/data_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/user_table_schema.h"

namespace quillbox::app {

namespace {

// A variable set to nothing comes back as an empty string, not as nullopt; IsAbsolute refuses
// both.
std::optional<std::string> Environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The account's home from the password database, for a process started without HOME.
std::optional<std::string> AccountHome() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with `found` null when the account has no entry, so the return value
  // alone does not prove a home.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  // pw_dir points into `buffer`, so the text is copied before the buffer goes.
  return std::string(found->pw_dir);
}

// Without "." or ".." and without a trailing slash, which would double in the paths
// made from it.
std::filesystem::path Tidy(const std::filesystem::path& path) {
  std::filesystem::path tidy = path.lexically_normal();
  // "/a/b/" has an empty last name and becomes "/a/b"; "/" has no relative part and stays whole.
  if (!tidy.has_filename() && tidy.has_relative_path()) tidy = tidy.parent_path();
  return tidy;
}

bool IsAbsolute(const std::optional<std::string>& path) {
  return path && !path->empty() && path->front() == '/';
}

}  // namespace

std::filesystem::path ExecutableDir() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : exe.parent_path();
}

DataDirSurroundings CurrentSurroundings() {
  DataDirSurroundings surroundings;
  surroundings.executable_dir = ExecutableDir();
  surroundings.xdg_data_home = Environment("XDG_DATA_HOME");
  surroundings.home = Environment("HOME");
  // An empty or relative HOME is replaced too, not only an unset one.
  if (!IsAbsolute(surroundings.home)) surroundings.home = AccountHome();
  std::error_code error;
  surroundings.working_dir = std::filesystem::current_path(error);
  return surroundings;
}

std::filesystem::path ChooseDataDir(const std::optional<std::filesystem::path>& dir_option,
                                    const DataDirSurroundings& surroundings) {
  // An absolute right side replaces the left: from "/work", "../d" gives "/d" and "/data" stays
  // "/data".
  if (dir_option) return Tidy(surroundings.working_dir / *dir_option);
  std::error_code error;
  // An empty folder would turn the lookup into one relative to the working directory.
  if (!surroundings.executable_dir.empty() &&
      std::filesystem::exists(surroundings.executable_dir / kUserTableName, error)) {
    return Tidy(surroundings.executable_dir);
  }
  if (IsAbsolute(surroundings.xdg_data_home)) {
    return Tidy(std::filesystem::path(*surroundings.xdg_data_home) / "quillbox");
  }
  if (IsAbsolute(surroundings.home)) {
    return Tidy(std::filesystem::path(*surroundings.home) / ".local/share/quillbox");
  }
  throw std::runtime_error(
      "Non so dove tenere i dati: HOME non è impostata e l'account non ha una cartella home. "
      "Indica la cartella dei dati con --dir CARTELLA.");
}

std::filesystem::path ChooseDataDir(const std::optional<std::filesystem::path>& dir_option) {
  return ChooseDataDir(dir_option, CurrentSurroundings());
}

std::vector<std::filesystem::path> MakeDataDir(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> made;
  std::filesystem::path folder;
  for (const auto& part : dir) {
    folder /= part;
    // For "/a/b" this tries "/", "/a" and "/a/b" in turn; those already there fail with EEXIST and
    // stay out of `made`.
    if (::mkdir(folder.c_str(), 0700) == 0) {
      made.push_back(folder);
    } else if (errno != EEXIST) {
      throw std::runtime_error("cannot create " + folder.string() + ": " + std::strerror(errno));
    }
  }
  struct stat info {};
  // EEXIST is also what a plain file of that name gives, so the end result must prove to be a
  // directory; stat accepts a link to one.
  if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw std::runtime_error("cannot create " + dir.string() + ": " + std::strerror(ENOTDIR));
  }
  return made;
}

std::string ShellWord(const std::string& text) {
  constexpr std::string_view kPlain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_/.,:+@%=-";
  // Empty text must be quoted, or the word would vanish from the command line.
  if (!text.empty() && text.find_first_not_of(kPlain) == std::string::npos) return text;
  std::string word = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      word += "'\\''";
    } else {
      word += c;
    }
  }
  return word + "'";
}

}  // namespace quillbox::app
