#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quillbox::ftp {

// File times as MDTM and MFMT carry them (RFC 3659 time-val): "YYYYMMDDHHMMSS"
// in UTC, optionally followed by "." and fractions of a second.

// The 14-digit form; fractions are never sent, which every client reads.
std::string FormatFileTime(std::chrono::sys_seconds time);

// The time a time-val names, its fraction dropped; nothing when the text is not
// 14 digits (plus an optional fraction) naming a real date and a time of day
// from 00:00:00 to 23:59:59 in the years 1 to 9999.
std::optional<std::chrono::sys_seconds> ParseFileTime(std::string_view text);

}  // namespace quillbox::ftp
