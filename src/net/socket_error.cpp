/*
 * Joins a call's name and the system's reason, as in "poll: Bad address".
 */
#include "net/socket_error.h"

#include <cstring>

namespace quillbox::net {

std::string SocketErrorText(const std::string& what, int error_number) {
  return what + ": " + std::strerror(error_number);
}

}  // namespace quillbox::net
