#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillbox::ftp {

// XAUT carries a user name and password in one parameter, scrambled with the
// connection's key: "METHOD SCRAMBLED". Each byte travels as two characters
// (its high and low four bits over two base characters), is combined with the
// key's bytes, and for method 2 once more with a fixed value. The password
// ends with a fixed marker.

// What a parameter decodes to. The texts are the raw bytes, before the
// connection's text decoding.
struct XautCredentials {
  std::string user_name;
  enum class Password { Given, Unchanged, Empty } password_kind = Password::Empty;
  std::string password;  // when Password::Given
};

// A fresh connection key from the system's secure random source: 31 bits,
// never 0 and never the fixed method-2 value.
uint32_t DrawXAUTKey();

XautCredentials DecodeXAUT(std::string_view parameter, uint32_t key);

// The parameter a client holding the key would send (the inverse of DecodeXAUT).
std::string EncodeXAUT(int method, std::string_view user_name, std::string_view password,
                       uint32_t key);

}  // namespace quillbox::ftp
