/*
 * Turns an XAUT parameter into a user name and password and back, and draws the key that both
 * directions need. Decoding splits off the method, joins letter pairs into bytes, undoes the
 * mixing and splits the result at its last colon; encoding takes the same steps in reverse. No
 * state is kept between calls, so the caller must give DecodeXAUT the key the parameter was
 * encoded with.
 */
#include "ftp/control/xaut.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <strings.h>
#include <sys/random.h>

#include "base/retry.h"

namespace quillbox::ftp {

namespace {

constexpr char kHighBase = 'A';
constexpr char kLowBase = 'a';
constexpr uint32_t kMethod2Value = 0xC3A5E17Bu;
constexpr std::string_view kMarker = "QBX-END";

// XORs the bytes with the key's four bytes, lowest first and repeating: with key 0x04030201 the
// first five bytes meet 01, 02, 03, 04, 01. XOR undoes itself, so one function both scrambles and
// unscrambles, and two keys may be applied in either order.
void MixKey(std::string& bytes, uint32_t key) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(bytes[i] ^ static_cast<char>((key >> (8 * (i % 4))) & 0xFF));
  }
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && ::strncasecmp(text.data() + text.size() - suffix.size(),
                                                       suffix.data(), suffix.size()) == 0;
}

// The method: the first word, trimmed, as an integer; 0 when it is not one.
int ParseMethod(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  int method = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), method);
  return error == std::errc() && end == text.data() + text.size() ? method : 0;
}

}  // namespace

uint32_t DrawXAUTKey() {
  for (;;) {
    unsigned char bytes[4];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked for, so the loop goes on until all four are
    // filled.
    while (got < sizeof bytes) {
      const ssize_t n =
          RetryOnInterrupt([&] { return ::getrandom(bytes + got, sizeof bytes - got, 0); });
      if (n < 0) throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
      got += static_cast<size_t>(n);
    }
    // The highest byte lies in 0..126, the others in 0..254.
    const uint32_t key = (static_cast<uint32_t>(bytes[3] % 127) << 24) |
                         (static_cast<uint32_t>(bytes[2] % 255) << 16) |
                         (static_cast<uint32_t>(bytes[1] % 255) << 8) | (bytes[0] % 255);
    // A zero key would make MixKey leave the bytes unchanged, so another is drawn.
    if (key != 0 && key != kMethod2Value) return key;
  }
}

XautCredentials DecodeXAUT(std::string_view parameter, uint32_t key) {
  const size_t blank = parameter.find(' ');
  const int method = ParseMethod(parameter.substr(0, blank));
  const std::string_view scrambled =
      blank == std::string_view::npos ? std::string_view() : parameter.substr(blank + 1);

  std::string bytes;
  bytes.reserve(scrambled.size() / 2);
  // Each pair gives one byte: "Eb" is 4 and 1, so 0x41. The masks keep any character within four
  // bits, so a foreign letter yields some byte and not an error; an odd last character is dropped.
  for (size_t i = 0; i + 1 < scrambled.size(); i += 2) {
    const int high = (scrambled[i] - kHighBase) & 0x0F;
    const int low = (scrambled[i + 1] - kLowBase) & 0x0F;
    bytes += static_cast<char>((high << 4) | low);
  }
  MixKey(bytes, key);
  if (method == 2) MixKey(bytes, kMethod2Value);

  XautCredentials credentials;
  const size_t colon = bytes.rfind(':');
  // Without a colon, or with nothing before it, the whole text becomes the user name.
  if (colon == std::string::npos || colon == 0) {
    credentials.user_name = bytes;
    credentials.password_kind = XautCredentials::Password::Empty;
    return credentials;
  }
  credentials.user_name = bytes.substr(0, colon);
  // The marker has to end within these 255 bytes, which leaves at most 248 for the password.
  const std::string rest = bytes.substr(colon + 1, 255);
  if (EndsWithNoCase(rest, kMarker)) {
    credentials.password_kind = XautCredentials::Password::Given;
    credentials.password = rest.substr(0, rest.size() - kMarker.size());
  } else {
    credentials.password_kind = XautCredentials::Password::Unchanged;
  }
  return credentials;
}

std::string EncodeXAUT(int method, std::string_view user_name, std::string_view password,
                       uint32_t key) {
  std::string bytes = std::string(user_name) + ":" + std::string(password) + std::string(kMarker);
  if (method == 2) MixKey(bytes, kMethod2Value);
  MixKey(bytes, key);
  std::string parameter = std::to_string(method) + " ";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    parameter += static_cast<char>(kHighBase + (byte >> 4));
    parameter += static_cast<char>(kLowBase + (byte & 0x0F));
  }
  return parameter;
}

}  // namespace quillbox::ftp
