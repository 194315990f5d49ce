#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace quillbox::app {

constexpr int kDefaultPort = 1699;

// Reads Porta from section Server of the INI file (names matched without
// regard to case). A missing or unreadable file, section or key, or a value
// that is not an integer, gives 1699. The value is taken modulo 65536.
uint16_t ReadPort(const std::string& ini_path);

// The folder of the running executable, where quillbox.ini and the user table
// live unless --dir names another; the working directory when it cannot be told.
std::filesystem::path ExecutableDir();

}  // namespace quillbox::app
