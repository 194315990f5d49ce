#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quillbox::ftp {

// The lines of a text transfer (a listing), made one at a time as the
// transfer asks for them: a big directory's text never has to be held whole.
// Used by the session's thread only.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // Appends the next line, without a terminator, to `out`; false, with `out`
  // unchanged, when every line has been given.
  virtual bool AppendNext(std::string& out) = 0;
};

// Lines made beforehand.
class LineList : public LineSource {
 public:
  explicit LineList(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  bool AppendNext(std::string& out) override {
    if (next_ == lines_.size()) return false;
    out += lines_[next_++];
    return true;
  }

 private:
  std::vector<std::string> lines_;
  size_t next_ = 0;
};

}  // namespace quillbox::ftp
