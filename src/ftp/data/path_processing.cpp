/*
 * Turns the directory names a client sends into paths, working on text alone without looking at
 * the file system. ProcessPath joins a name to its base and resolves ".." in one pass, and
 * DoProcessPath chooses between it and the custom processor. CWDDirectory and CDUPDirectory build
 * on these for their commands, and the former also tidies doubled separators.
 */
#include "ftp/data/path_processing.h"

namespace quillbox::ftp {

namespace {

// True when work[i] starts a ".." name: two dots followed by the separator or
// the end. Names such as "..." or "..foo" are ordinary names.
bool IsParentName(std::string_view work, size_t i, char path_delim) {
  return work.substr(i, 2) == ".." && (i + 2 == work.size() || work[i + 2] == path_delim);
}

// Replaces every occurrence of `from` by `to` in one left-to-right pass; the
// replaced text is not looked at again.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string result;
  result.reserve(text.size());
  size_t pos = 0;
  // `from` must not be empty: the search would match without moving on and the loop would not end.
  // With "//" replaced by "/", "///" becomes "//", since the pass resumes behind each match.
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos;
       pos = hit + from.size()) {
    result.append(text.substr(pos, hit - pos));
    result.append(to);
  }
  result.append(text.substr(pos));
  return result;
}

}  // namespace

std::string ProcessPath(std::string_view base_path, std::string_view path, char path_delim) {
  const bool absolute = !path.empty() && path.front() == path_delim;
  // An empty path counts as ending in a separator, so base "/a" with an empty path gives "/a/".
  const bool keep_trailing = path.empty() || path.back() == path_delim;
  std::string work;
  if (!absolute) {
    work = base_path;
    // Keeps "/a" and "b" from fusing into "/ab". An empty base gets no separator, which would make
    // a relative path absolute.
    if (!work.empty() && work.back() != path_delim) work += path_delim;
  }
  work += path;

  std::string result;
  for (size_t i = 0; i < work.size(); ++i) {
    const char c = work[i];
    if (c == path_delim) {
      if (i == 0) {
        result.assign(1, path_delim);
      } else if (result.empty() || result.back() != path_delim) {
        result += path_delim;
      }
    } else if (c == '.' && !result.empty() && result.back() == path_delim &&
               IsParentName(work, i, path_delim)) {
      // The root is its own parent: a path can never name anything above it.
      if (result.size() > 1) {
        // Drops the separator, then the name before it: for "/a/b" and "../c", "/a/b/" shrinks to
        // "/a/" and the result is "/a/c".
        result.pop_back();
        while (!result.empty() && result.back() != path_delim) result.pop_back();
      }
      ++i;  // the second dot
    } else {
      result += c;
    }
  }
  // "/a/b" with ".." leaves "/a/", returned as "/a"; the size test keeps the root's own slash.
  if (result.size() > 1 && result.back() == path_delim && !keep_trailing) result.pop_back();
  return result;
}

std::string NormalizeFtpPath(std::string_view path, PathProcessing processing) {
  if (processing == PathProcessing::DOS) return ReplaceAll(path, "\\", "/");
  return std::string(path);
}

std::string IgnoreLastPathDelim(std::string_view path, PathProcessing processing) {
  if (processing == PathProcessing::Custom) return std::string(path);
  if (!path.empty() &&
      (path.back() == '/' || (processing == PathProcessing::DOS && path.back() == '\\'))) {
    path.remove_suffix(1);
  }
  // Both an empty path and a lone separator come out as "/".
  return path.empty() ? std::string("/") : std::string(path);
}

std::string DoProcessPath(std::string_view current_dir, std::string_view path,
                          PathProcessing processing, const CustomPathProcessor& custom) {
  // Custom processing does not use current_dir; without a processor the path is returned
  // unchanged.
  if (processing == PathProcessing::Custom) {
    std::string result(path);
    if (custom) custom(result);
    return result;
  }
  return ProcessPath(current_dir, NormalizeFtpPath(path, processing), '/');
}

std::string CDUPDir(std::string_view current_dir, PathProcessing processing,
                    const CustomPathProcessor& custom) {
  switch (processing) {
    case PathProcessing::DOS:
      return "..\\";
    case PathProcessing::Custom:
      return DoProcessPath(current_dir, "..", processing, custom);
    default:
      return "../";
  }
}

std::string CleanUpCWDSeparators(std::string_view dir) {
  // Equal pairs are halved before mixed ones are merged, so a\\/b becomes a\/b and then a/b.
  std::string result = ReplaceAll(dir, "//", "/");
  result = ReplaceAll(result, "\\\\", "\\");
  result = ReplaceAll(result, "/\\", "/");
  return ReplaceAll(result, "\\/", "/");
}

std::string CWDDirectory(std::string_view current_dir, std::string_view argument,
                         PathProcessing processing, const CustomPathProcessor& custom) {
  // Stripping first lets "../" and "./" match the tests below, except in Custom mode, where the
  // argument stays as sent.
  std::string dir = IgnoreLastPathDelim(argument, processing);
  if (dir == "..") {
    dir = CDUPDir(current_dir, processing, custom);
  } else if (dir == ".") {
    // ProcessPath resolves only "..", so "." from "/a" would come back as "/a/.".
    dir = current_dir;
  } else {
    dir = DoProcessPath(current_dir, dir, processing, custom);
  }
  return CleanUpCWDSeparators(dir);
}

std::string CDUPDirectory(std::string_view current_dir, PathProcessing processing,
                          const CustomPathProcessor& custom) {
  // The trailing slash is kept: "/a/b" gives "/a/", and "/" stays "/".
  return DoProcessPath(current_dir, "../", processing, custom);
}

}  // namespace quillbox::ftp
