#pragma once

#include <cstdint>

namespace quillbox::dbf {

enum class TranslationMode { NoneAvailable, NoneNeeded, Simple, Advanced };

// The code page a language driver byte selects; 0 for an unlisted byte.
int LanguageDriverToCodePage(uint8_t language_driver);

// The engine converts no character data, so only tables whose code page is the system
// code page (1252) may be modified; the others open read-only.
constexpr int kSystemCodePage = 1252;
constexpr int kDefaultOpenCodePage = 1252;
TranslationMode TranslationModeFor(int code_page_in_use);

}  // namespace quillbox::dbf
