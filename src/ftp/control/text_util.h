#pragma once

#include <string>
#include <string_view>

namespace quillbox::ftp {

// Command words and option names are ASCII and compared without regard to case.

inline std::string_view TrimView(std::string_view text, std::string_view blanks = " ") {
  while (!text.empty() && blanks.find(text.front()) != std::string_view::npos) {
    text.remove_prefix(1);
  }
  while (!text.empty() && blanks.find(text.back()) != std::string_view::npos) {
    text.remove_suffix(1);
  }
  return text;
}

inline std::string Trim(std::string_view text, std::string_view blanks = " ") {
  return std::string(TrimView(text, blanks));
}

// Upper-cases ASCII letters only; other bytes stay as they are.
inline std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
    const char y = b[i] >= 'a' && b[i] <= 'z' ? static_cast<char>(b[i] - 'a' + 'A') : b[i];
    if (x != y) return false;
  }
  return true;
}

}  // namespace quillbox::ftp
