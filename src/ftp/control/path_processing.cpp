/*
 * Turns the paths clients send into absolute ones separated by "/", working on the text alone
 * without looking at the disk. CWDDirectory() and CDUPDirectory() rely on ResolvePath(), which
 * unifies the separators or calls the custom processor. ProcessPath() then joins the result to the
 * current directory and resolves "." and "..", so a custom rewrite meets the same limit at the
 * root.
 */
#include "ftp/control/path_processing.h"

#include <algorithm>
#include <vector>

namespace quillbox::ftp {

namespace {

bool BackslashSeparates(PathProcessing processing) {
  return processing == PathProcessing::DOS || processing == PathProcessing::OSDependent;
}

// Applies the names of `path` ("/"-separated) to `kept`.
void ApplyNames(std::string_view path, std::vector<std::string_view>& kept) {
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view name = path.substr(start, end - start);
    if (name == "..") {
      // The root is its own parent: a path can never name anything above it.
      if (!kept.empty()) kept.pop_back();
    } else if (!name.empty() && name != ".") {
      kept.push_back(name);
    }
    start = end + 1;
  }
}

}  // namespace

std::string ProcessPath(std::string_view base_path, std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  const bool keep_trailing = path.empty() || path.back() == '/';
  // Holds views into base_path and path, so neither may change or go away before the result is
  // built.
  std::vector<std::string_view> kept;
  // Base "/a/b" with path "../c/" first keeps a and b, then drops b and adds c, which gives
  // "/a/c/".
  if (!absolute) ApplyNames(base_path, kept);
  ApplyNames(path, kept);

  std::string result;
  for (std::string_view name : kept) {
    result += '/';
    result += name;
  }
  // Only a slash at the end of path counts, not one in base_path. An empty path is treated as
  // having one, so base "/a" gives "/a/".
  if (result.empty() || keep_trailing) result += '/';
  return result;
}

std::string NormalizeFtpPath(std::string_view path, PathProcessing processing) {
  std::string result(path);
  if (BackslashSeparates(processing)) std::replace(result.begin(), result.end(), '\\', '/');
  return result;
}

std::string IgnoreLastPathDelim(std::string_view path, PathProcessing processing) {
  if (processing == PathProcessing::Custom) return std::string(path);
  if (!path.empty() &&
      (path.back() == '/' || (BackslashSeparates(processing) && path.back() == '\\'))) {
    // Takes off a single separator: "/a//" becomes "/a/", while "/" becomes empty and is turned
    // back into "/" below.
    path.remove_suffix(1);
  }
  return path.empty() ? std::string("/") : std::string(path);
}

std::string ResolvePath(std::string_view current_dir, std::string_view path,
                        PathProcessing processing, const CustomPathProcessor& custom) {
  if (processing == PathProcessing::Custom) {
    std::string rewritten(path);
    // The processor is optional; without one the path goes on as it was sent, backslashes
    // included.
    if (custom) custom(rewritten);
    return ProcessPath(current_dir, rewritten);
  }
  return ProcessPath(current_dir, NormalizeFtpPath(path, processing));
}

std::string CWDDirectory(std::string_view current_dir, std::string_view argument,
                         PathProcessing processing, const CustomPathProcessor& custom) {
  // Except in Custom mode, an empty argument becomes "/" here and so leads to the root, and "../"
  // becomes ".." for the test below.
  const std::string dir = IgnoreLastPathDelim(argument, processing);
  if (dir == "..") return CDUPDirectory(current_dir, processing, custom);
  if (dir == ".") return std::string(current_dir);
  return IgnoreLastPathDelim(ResolvePath(current_dir, dir, processing, custom));
}

std::string CDUPDirectory(std::string_view current_dir, PathProcessing processing,
                          const CustomPathProcessor& custom) {
  // The slash after the dots carries over into the result: unless a custom processor rewrites it,
  // "/a/b" gives "/a/", and "/" stays "/".
  return ResolvePath(current_dir, "../", processing, custom);
}

}  // namespace quillbox::ftp
