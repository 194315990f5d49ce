#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/home_paths.h"
#include "ftp/control/ftp_events.h"

namespace quillbox::ftp {
class ListOutput;
class Stream;
}  // namespace quillbox::ftp

namespace quillbox::app {

// The file operations of one logged-in session, inside its user's home
// directory, which is opened once, at login. Paths are resolved FTP paths;
// every one is resolved through the home as a change of root would (see
// HomeDirectory). Each operation throws, with the text of the client's reply,
// when it fails. Rights are the caller's: what an operation may replace is
// given to it. Used by the session's thread only.
class HomeFileSystem {
 public:
  // Throws HomePathError with kNoHomeDirectory when `home_dir` is empty. A
  // home that cannot be opened is no error here: each operation fails with
  // the reason (and tries the home again, in case it has come since).
  explicit HomeFileSystem(std::string_view home_dir);

  // Refuses unless `directory` is a directory: the client would go on working
  // in one that is not there.
  void CheckDirectory(const std::string& directory);
  // The size of the file, or -1 when there is none; refuses a directory.
  int64_t FileSize(const std::string& file_name);
  void DeleteFile(const std::string& path_name);
  // A directory may replace only an empty directory, anything else only a
  // non-directory; whether either may be replaced at all is the caller's.
  struct Replacing {
    bool files = false;
    bool directories = false;
  };
  void Rename(const std::string& old_name, const std::string& new_name, Replacing may_replace);
  void MakeDirectory(const std::string& directory);
  void RemoveDirectory(const std::string& directory);

  // Streams for transfers, each file locked for the transfer's length: shared
  // for a download, exclusive for an upload; a file another transfer holds
  // fails at once. Only a regular file will do.
  std::unique_ptr<ftp::Stream> OpenForDownload(const std::string& file_name);
  // APPE appends; a restart (`restart_offset` > 0) writes over the file from
  // there. Without `may_replace` an existing file survives (no truncation, no
  // restart over it).
  std::unique_ptr<ftp::Stream> OpenForUpload(const std::string& file_name, bool append,
                                             int64_t restart_offset, bool may_replace);
  // A new file, or ftp::FileExistsError when the name is taken.
  std::unique_ptr<ftp::Stream> OpenNewFile(const std::string& file_name);

  void List(const std::string& path, ftp::ListOutput& listing, ftp::FtpEvents::Listing what);

  std::chrono::sys_seconds FileDate(const std::string& file_name);
  // The time the file holds afterwards.
  std::chrono::sys_seconds SetModifiedTime(const std::string& file_name,
                                           std::chrono::sys_seconds modified);
  // Permission bits only: a set-id or sticky bit is refused.
  void ChangeMode(const std::string& file_name, uint32_t mode);

 private:
  // The home, opened again when it could not be opened before.
  const HomeDirectory& Home();

  std::string home_dir_;
  HomeDirectory home_;
};

}  // namespace quillbox::app
