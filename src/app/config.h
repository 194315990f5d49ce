#pragma once

#include <cstdint>
#include <string>

namespace quillbox::app {

constexpr int kDefaultPort = 1699;

// Reads Porta from section Server of the INI file (names matched without
// regard to case). A missing or unreadable file, section or key, or a value
// that is not an integer, gives 1699. The value is taken modulo 65536.
uint16_t ReadPort(const std::string& ini_path);

}  // namespace quillbox::app
