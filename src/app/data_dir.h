#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillbox::app {

// The folder of the running executable; the working directory when it cannot be told.
std::filesystem::path ExecutableDir();

// What the data directory is chosen from, as the process finds it.
struct DataDirSurroundings {
  std::filesystem::path executable_dir;
  std::optional<std::string> xdg_data_home;  // $XDG_DATA_HOME, when set
  std::optional<std::string> home;           // $HOME, else the account's home
  std::filesystem::path working_dir;         // for a relative --dir
};

// The surroundings of this process.
DataDirSurroundings CurrentSurroundings();

// The folder that holds quillbox.ini, the user table and the traffic log, for
// quillbox and quillbox-users alike, so that the menu's program and the tool find the
// same table:
//   - `dir_option` (--dir) when given, relative to the working directory;
//   - else the executable's folder when a user table is there, so that a copy
//     carried around with its data keeps working;
//   - else $XDG_DATA_HOME/quillbox, or ~/.local/share/quillbox when XDG_DATA_HOME is
//     unset, empty or relative (a relative one is no base directory).
// Always absolute. Looks, creates nothing. Throws std::runtime_error (in Italian)
// when neither --dir, nor a table beside the executable, nor a home tells a folder.
std::filesystem::path ChooseDataDir(const std::optional<std::filesystem::path>& dir_option,
                                    const DataDirSurroundings& surroundings);
std::filesystem::path ChooseDataDir(const std::optional<std::filesystem::path>& dir_option);

// Creates `dir` and any missing folder above it, each readable by its owner only (it
// will hold password hashes); an existing folder is left as it is. Gives the folders
// it made, outermost first. Throws std::runtime_error naming the folder that could not
// be made.
std::vector<std::filesystem::path> MakeDataDir(const std::filesystem::path& dir);

// `text` as one word of a POSIX shell command line: unchanged when it holds only
// characters no shell treats specially, else in single quotes.
std::string ShellWord(const std::string& text);

}  // namespace quillbox::app
