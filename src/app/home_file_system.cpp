#include "app/home_file_system.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ftp/data/stream.h"
#include "ftp/listing/list_output.h"

namespace quillbox::app {

namespace {

// The status of what a resolved FTP path names inside the home, links
// followed the way every path is; false when it cannot be read.
bool StatInHome(const HomeDirectory& home, const std::string& ftp_path, struct stat& info) {
  const UniqueFd fd = home.Open(ftp_path, O_PATH);
  return fd.Valid() && ::fstat(fd.Get(), &info) == 0;
}

// As StatInHome, and a link that leads nowhere inside the home is described
// as itself: it is an entry of its directory all the same.
bool StatEntryInHome(const HomeDirectory& home, const std::string& ftp_path, struct stat& info) {
  if (StatInHome(home, ftp_path, info)) return true;
  const int error = errno;
  const HomeDirectory::Entry entry = home.OpenParent(ftp_path);
  if (entry.parent.Valid() &&
      ::fstatat(entry.parent.Get(), entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    return true;
  }
  errno = error;
  return false;
}

// Every open for a transfer: O_NONBLOCK so that a FIFO cannot hold the open
// (and with it the server's stop) until someone writes to it; O_NOCTTY so a
// terminal never becomes the server's.
constexpr int kTransferOpenFlags = O_NONBLOCK | O_NOCTTY;

// Takes a file opened with kTransferOpenFlags for a transfer: only a regular
// file will do (a FIFO or device is no file of the user's), and the lock is
// never waited for: a file another transfer holds fails at once. Throws
// "Unable to open file" for `ftp_path` when `fd` is invalid or refused.
UniqueFd LockRegularFile(UniqueFd fd, const std::string& ftp_path, int lock) {
  struct stat info {};
  if (!fd.Valid() || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      ::flock(fd.Get(), lock | LOCK_NB) != 0 ||
      ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    throw std::runtime_error(OpenFileErrorMessage(ftp_path));
  }
  return fd;
}

void AddListItem(ftp::ListOutput& listing, std::string_view name, const struct stat& info) {
  // The moment itself, not the local clock: an hour that repeats when daylight
  // saving ends could not be turned back into it.
  listing.Add(S_ISDIR(info.st_mode) ? ftp::DirItemType::Directory : ftp::DirItemType::File, name,
              info.st_size,
              std::chrono::sys_seconds(std::chrono::seconds(info.st_mtim.tv_sec)) +
                  std::chrono::milliseconds(info.st_mtim.tv_nsec / 1000000));
}

// Adds an item for each entry of the open directory `fd`, the FTP path `path`,
// whose name matches `pattern` (every entry when it is null).
void AddDirectoryEntries(ftp::ListOutput& listing, const HomeDirectory& home, UniqueFd fd,
                         const std::string& path, const char* pattern) {
  // The stream gets its own descriptor: it closes it itself.
  DIR* dir = ::fdopendir(::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 0));
  if (dir == nullptr) throw std::runtime_error(PathErrorMessage(path, errno));
  const std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  const std::string prefix = path.back() == '/' ? path : path + "/";
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // A pattern picks names of the directory, never the directory itself or its parent.
    if (pattern != nullptr &&
        (name == "." || name == ".." || ::fnmatch(pattern, entry->d_name, 0) != 0)) {
      continue;
    }
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A link shows what it leads to, found the way every other path is; a
    // link that leads nowhere inside the home shows as itself.
    if (S_ISLNK(info.st_mode) && name.find_first_of("\r\n") == std::string_view::npos)
      StatInHome(home, prefix + std::string(name), info);
    AddListItem(listing, name, info);
  }
}

// The object a resolved FTP path names, found the way every path is (links
// followed only inside the home), held by an O_PATH descriptor. Throws the
// system error when there is none.
UniqueFd ResolveInHome(const HomeDirectory& home, const std::string& ftp_path) {
  UniqueFd fd = home.Open(ftp_path, O_PATH);
  if (!fd.Valid()) throw std::runtime_error(SystemErrorMessage(errno));
  return fd;
}

// The name under which the calls that take no descriptor (chmod, utimensat)
// reach the object an O_PATH descriptor holds: the object itself, not a name
// looked up again, which a rename or a new link could have changed meanwhile.
std::string DescriptorPath(const UniqueFd& fd) {
  return "/proc/self/fd/" + std::to_string(fd.Get());
}

}  // namespace

HomeFileSystem::HomeFileSystem(std::string_view home_dir) : home_dir_(home_dir), home_(home_dir) {}

const HomeDirectory& HomeFileSystem::Home() {
  if (!home_.Opened()) home_ = HomeDirectory(home_dir_);
  return home_;
}

void HomeFileSystem::CheckDirectory(const std::string& directory) {
  // The engine has resolved the directory; it must be one, or the client
  // would go on working in a directory that is not there.
  const UniqueFd fd = Home().Open(directory, O_PATH | O_DIRECTORY);
  if (fd.Valid()) return;
  const int error = errno;
  if (error == ENOENT) throw std::runtime_error(FtpPathName(directory) + ": No such directory.");
  throw std::runtime_error(PathErrorMessage(directory, error));
}

int64_t HomeFileSystem::FileSize(const std::string& file_name) {
  struct stat info {};
  const int64_t size = StatInHome(Home(), file_name, info) ? info.st_size : -1;
  // A directory has no size a client could transfer.
  if (size >= 0 && S_ISDIR(info.st_mode)) {
    throw std::runtime_error(FtpPathName(file_name) + ": Not a plain file.");
  }
  return size;
}

void HomeFileSystem::DeleteFile(const std::string& path_name) {
  const HomeDirectory::Entry entry = Home().OpenParent(path_name);
  if (!entry.parent.Valid() || ::unlinkat(entry.parent.Get(), entry.name.c_str(), 0) != 0) {
    throw std::runtime_error(SystemErrorMessage(errno));
  }
}

void HomeFileSystem::Rename(const std::string& old_name, const std::string& new_name,
                            Replacing may_replace) {
  const HomeDirectory& home = Home();
  const HomeDirectory::Entry from = home.OpenParent(old_name);
  if (!from.parent.Valid()) throw std::runtime_error(SystemErrorMessage(errno));
  const HomeDirectory::Entry to = home.OpenParent(new_name);
  if (!to.parent.Valid()) throw std::runtime_error(SystemErrorMessage(errno));
  // What a rename may replace is of the kind it moves: a directory only an
  // empty directory, anything else only a non-directory.
  struct stat source {};
  if (::fstatat(from.parent.Get(), from.name.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error(SystemErrorMessage(errno));
  }
  const bool may = S_ISDIR(source.st_mode) ? may_replace.directories : may_replace.files;
  // Without the right to delete what is there, the kernel refuses to replace
  // it, with no window between a check and the rename.
  const unsigned flags = may ? 0 : RENAME_NOREPLACE;
  if (::renameat2(from.parent.Get(), from.name.c_str(), to.parent.Get(), to.name.c_str(), flags) !=
      0) {
    if (errno == EEXIST && flags != 0) throw std::runtime_error(kPermissionDenied);
    throw std::runtime_error(SystemErrorMessage(errno));
  }
}

void HomeFileSystem::MakeDirectory(const std::string& directory) {
  const HomeDirectory::Entry entry = Home().OpenParent(directory);
  if (entry.parent.Valid() && ::mkdirat(entry.parent.Get(), entry.name.c_str(), 0777) == 0) return;
  const int error = errno;
  struct stat existing {};
  if (error == EEXIST &&
      ::fstatat(entry.parent.Get(), entry.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(existing.st_mode)) {
    throw std::runtime_error("Directory already exists.");
  }
  throw std::runtime_error(DirectoryErrorMessage(error));
}

void HomeFileSystem::RemoveDirectory(const std::string& directory) {
  const HomeDirectory::Entry entry = Home().OpenParent(directory);
  // The home itself is the user's root, not one of its directories.
  if (entry.name == ".") throw std::runtime_error(DirectoryErrorMessage(EACCES));
  if (!entry.parent.Valid() ||
      ::unlinkat(entry.parent.Get(), entry.name.c_str(), AT_REMOVEDIR) != 0) {
    throw std::runtime_error(DirectoryErrorMessage(errno));
  }
}

std::unique_ptr<ftp::Stream> HomeFileSystem::OpenForDownload(const std::string& file_name) {
  UniqueFd fd =
      LockRegularFile(Home().Open(file_name, O_RDONLY | kTransferOpenFlags), file_name, LOCK_SH);
  return std::make_unique<ftp::FileStream>(std::move(fd), file_name);
}

std::unique_ptr<ftp::Stream> HomeFileSystem::OpenForUpload(const std::string& file_name,
                                                           bool append, int64_t restart_offset,
                                                           bool may_replace) {
  // A restarted STOR writes over an existing file from its offset on and cuts
  // what follows: a replacement as much as a plain STOR onto the name.
  const bool restart = !append && restart_offset > 0;
  if (restart && !may_replace) throw std::runtime_error(kPermissionDenied);
  int flags = O_WRONLY | kTransferOpenFlags;
  if (!restart) flags |= O_CREAT;
  // Without the right to delete, an existing file must survive: the kernel
  // refuses to open it, with no window between a check and the open.
  if (!append && !may_replace) flags |= O_EXCL;
  UniqueFd opened = Home().Open(file_name, flags, 0666);
  if (!opened.Valid() && errno == EEXIST) throw std::runtime_error(kPermissionDenied);
  // The lock comes before the truncation, so a file another transfer holds
  // keeps its content. A restarted STOR keeps the bytes before its offset.
  UniqueFd fd = LockRegularFile(std::move(opened), file_name, LOCK_EX);
  // A file that is empty already is not cut: on ext4 a cut to zero makes the
  // close write the whole upload out before the transfer's reply.
  struct stat info {};
  const bool empty = ::fstat(fd.Get(), &info) == 0 && info.st_size == 0;
  if (!append && !restart && !empty && ::ftruncate(fd.Get(), 0) != 0) {
    throw std::runtime_error(OpenFileErrorMessage(file_name));
  }
  return std::make_unique<ftp::FileStream>(std::move(fd), file_name);
}

std::unique_ptr<ftp::Stream> HomeFileSystem::OpenNewFile(const std::string& file_name) {
  UniqueFd opened = Home().Open(file_name, O_WRONLY | O_CREAT | O_EXCL | kTransferOpenFlags, 0666);
  if (!opened.Valid() && errno == EEXIST) throw ftp::FileExistsError(file_name);
  return std::make_unique<ftp::FileStream>(LockRegularFile(std::move(opened), file_name, LOCK_EX),
                                           file_name);
}

void HomeFileSystem::List(const std::string& path, ftp::ListOutput& listing,
                          ftp::FtpEvents::Listing what) {
  const HomeDirectory& home = Home();
  if (what == ftp::FtpEvents::Listing::Object) {
    const std::string name = FtpPathName(path);
    struct stat info {};
    if (!StatEntryInHome(home, name, info)) {
      throw std::runtime_error(PathErrorMessage(path, errno));
    }
    AddListItem(listing, name, info);
    return;
  }
  UniqueFd fd = home.Open(path, O_RDONLY | O_DIRECTORY);
  if (fd.Valid()) return AddDirectoryEntries(listing, home, std::move(fd), path, nullptr);
  const int error = errno;
  // LIST and NLST also take the name of a file, or a pattern of names in the
  // last part of the path; MLSD lists directories only.
  if (what == ftp::FtpEvents::Listing::Entries)
    throw std::runtime_error(PathErrorMessage(path, error));
  const std::string name = FtpPathName(path);
  const size_t slash = name.rfind('/');
  const std::string parent = name.substr(0, slash + 1);
  const std::string last = name.substr(slash + 1);
  struct stat info {};
  if ((error == ENOTDIR || error == ENOENT || error == ELOOP) &&
      StatEntryInHome(home, name, info)) {
    listing.lists_named_entries_ = true;
    AddListItem(listing, last, info);
    return;
  }
  if (error != ENOENT || last.find_first_of("*?[") == std::string::npos) {
    throw std::runtime_error(PathErrorMessage(path, error));
  }
  // Only the last name is a pattern: the directory it searches is resolved
  // inside the home as every path is.
  UniqueFd parent_fd = home.Open(parent, O_RDONLY | O_DIRECTORY);
  if (!parent_fd.Valid()) throw std::runtime_error(PathErrorMessage(parent, errno));
  listing.lists_named_entries_ = true;
  AddDirectoryEntries(listing, home, std::move(parent_fd), parent, last.c_str());
  if (listing.Count() == 0) throw std::runtime_error("No files found.");
}

std::chrono::sys_seconds HomeFileSystem::FileDate(const std::string& file_name) {
  struct stat info {};
  if (!StatInHome(Home(), file_name, info) || !S_ISREG(info.st_mode)) {
    throw std::runtime_error("\"" + file_name + "\": no such file.");
  }
  return std::chrono::sys_seconds(std::chrono::seconds(info.st_mtim.tv_sec));
}

std::chrono::sys_seconds HomeFileSystem::SetModifiedTime(const std::string& file_name,
                                                         std::chrono::sys_seconds modified) {
  const UniqueFd target = ResolveInHome(Home(), file_name);
  const timespec times[2] = {{0, UTIME_OMIT}, {modified.time_since_epoch().count(), 0}};
  if (::utimensat(AT_FDCWD, DescriptorPath(target).c_str(), times, 0) != 0) {
    throw std::runtime_error(SystemErrorMessage(errno));
  }
  // The kernel moves a time the file system cannot hold (ext4: after 2446 or
  // before 1902) to the nearest it can, without an error.
  struct stat info {};
  if (::fstat(target.Get(), &info) != 0) throw std::runtime_error(SystemErrorMessage(errno));
  return std::chrono::sys_seconds(std::chrono::seconds(info.st_mtim.tv_sec));
}

void HomeFileSystem::ChangeMode(const std::string& file_name, uint32_t mode) {
  // A set-id bit would let whoever runs the file act as its owner, the server's account.
  if ((mode & ~0777u) != 0) {
    throw std::runtime_error(
        "Only permission bits (at most 777) can be set: no set-id or sticky bits.");
  }
  const UniqueFd target = ResolveInHome(Home(), file_name);
  if (::chmod(DescriptorPath(target).c_str(), static_cast<mode_t>(mode)) != 0) {
    throw std::runtime_error(SystemErrorMessage(errno));
  }
}

}  // namespace quillbox::app
