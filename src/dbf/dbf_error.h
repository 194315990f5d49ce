#pragma once

#include <stdexcept>
#include <string>

namespace quillbox::dbf {

// Errors of the dataset framework ("Dataset is read-only.", "Field not found : ...").
class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Errors of the table engine: damaged files, key violations, locks. what() is the
// engine's exact English message.
class DbfError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// A write that stored nothing; the operation was rolled back before this is thrown.
class DbfWriteError : public DbfError {
 public:
  using DbfError::DbfError;
};

// The texts of a failed write to the table, and to an index (which may then disagree
// with the table).
inline constexpr const char* kWriteFailed = "Error while writing occurred. (Disk full?)";
inline constexpr const char* kIndexWriteFailed =
    "Error while writing occurred; indexes probably corrupted. (Disk full?)";

// A table or index file that could not be opened ("Open: file not found: ...").
// Derives from DbfError so that callers need only one catch for the engine.
class FileOpenError : public DbfError {
 public:
  using DbfError::DbfError;
};

// printf-style formatting of the engine's message templates.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quillbox::dbf
