#pragma once

#include <string_view>

namespace quillbox::ftp {

// What a connection's client has said about the text it sends. Names travel as
// bytes in both directions whatever the choice: the bytes a client sends are
// the bytes of the name on disk, and listings send a name's bytes as they are
// on disk. A client that asked for UTF-8 (OPTS UTF8 ON) must then send UTF-8
// names; one that did not may use any 8-bit encoding.
enum class TextEncoding { EightBit, Utf8 };

// Whether every byte of `text` belongs to a well-formed UTF-8 sequence.
bool IsValidUtf8(std::string_view text);

}  // namespace quillbox::ftp
