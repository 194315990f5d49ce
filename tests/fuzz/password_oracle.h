#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillbox::fuzz {

// Decides whether the server runs a complete control line (as its line reader gives
// it) as PASS; when it does, *password receives the password the server takes.
using PassLineTest = std::function<bool(const std::string& line, std::string* password)>;

// The received bytes as a traffic log file shows them: the data of every "Recv" entry,
// entries kept apart by a byte no entry holds.
std::string LoggedReceived(const std::string& log);

// Every password the client gave with a line the server runs as PASS that the log
// shows: each run of at least four bytes of a password that the log writes as they
// are and that its own marks ("<EOL>", "<CUT>", "***", "?") cannot make up, unless the
// client sent the same text outside its PASS lines. One text per leak.
std::vector<std::string> LeakedPasswords(std::string_view sent, const std::string& logged,
                                         const PassLineTest& is_pass);

}  // namespace quillbox::fuzz
