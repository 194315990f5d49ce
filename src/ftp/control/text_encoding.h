#pragma once

#include <string>
#include <string_view>

namespace quillbox::ftp {

// A connection's text encoding. Text inside the server is UTF-8; bytes that are
// not valid UTF-8 pass through unchanged, so a file name in any encoding still
// reaches the disk exactly as the client sent it.
enum class TextEncoding { EightBit, Utf8, Ascii };

// Whether every byte of `text` belongs to a well-formed UTF-8 sequence.
bool IsValidUtf8(std::string_view text);

// Bytes received from the client → internal text.
std::string DecodeText(std::string_view bytes, TextEncoding encoding);
// Internal text → bytes to send. In 8-bit mode a character above U+00FF is
// sent as "?"; in ASCII every character above 127 is.
std::string EncodeText(std::string_view text, TextEncoding encoding);

}  // namespace quillbox::ftp
