#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

#include "ftp/control/text_util.h"

namespace quillbox::ftp {

// The arguments of the data-port and transfer-setting commands may carry tabs
// around their words too.
inline std::string TrimWhite(std::string_view text) { return Trim(text, " \t"); }

inline std::string FirstWord(std::string_view text) {
  const std::string trimmed = TrimWhite(text);
  return trimmed.substr(0, trimmed.find(' '));
}

// The whole text as a decimal integer of type T; false for anything else
// (empty, blanks around it, out of range).
template <typename T>
bool ParseInteger(std::string_view text, T* value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

}  // namespace quillbox::ftp
