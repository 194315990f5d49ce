#pragma once

#include <stdexcept>
#include <string>

namespace quillbox::dbf {

// Errors of the dataset framework ("Dataset is read-only.", "Field not found : ...").
class EDatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Errors of the table engine: damaged files, key violations, locks. what() is the
// engine's exact English message.
class EDbfError : public EDatabaseError {
 public:
  using EDatabaseError::EDatabaseError;
};

// A write that stored nothing; the operation was rolled back before this is thrown.
class EDbfWriteError : public EDbfError {
 public:
  using EDbfError::EDbfError;
};

// A table or index file that could not be opened ("Open: file not found: ...").
// Derives from EDbfError so that callers need only one catch for the engine.
class EFOpenError : public EDbfError {
 public:
  using EDbfError::EDbfError;
};

// printf-style formatting of the engine's message templates.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quillbox::dbf
