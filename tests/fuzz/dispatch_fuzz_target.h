#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillbox::fuzz {

// Feeds the bytes to a fresh control connection of the real server (the application
// core with its handlers, a user table and a home directory in a scratch directory),
// after a login as a user that holds every right, then closes the sending side and
// reads the replies to the end. PASV and EPSV replies are followed by a data connection
// that sends nothing and reads everything. One server serves every input of the
// process; it runs in a network namespace of its own when the process may make one.
//
// Returns what went wrong, one text per finding: the session did not end, a reply or a
// transfer named a path outside the home, something appeared outside the home, the
// traffic log kept a password given with PASS, or a descriptor (a data port) outlived
// the session. A crash or a sanitizer report is a finding as well.
std::vector<std::string> RunDispatchInput(const uint8_t* data, size_t size);

}  // namespace quillbox::fuzz
