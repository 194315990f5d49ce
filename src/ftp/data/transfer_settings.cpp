/*
 * Handles commands that prepare a later transfer by parsing an argument and storing the outcome in
 * the session. CommandRETR and CommandSSAP later read the restart offset, and CommandSSAP the
 * allocation size. CommandTYPE and CommandSTRU set no reply for a word they do not know.
 */
#include <algorithm>
#include <string>
#include <utility>

#include "ftp/control/command_replies.h"
#include "ftp/control/ftp_server.h"
#include "ftp/control/text_util.h"
#include "ftp/data/command_arguments.h"
#include "ftp/data/data_commands.h"

namespace quillbox::ftp {

void DataCommands::CommandREST(Command& command) {
  FtpSession& session = command.Session();
  const std::string offset = TrimWhite(command.UnparsedParams());
  int64_t position = 0;
  // A marker given before this one is gone either way: a transfer after a
  // refused REST starts at the beginning, not where an earlier REST pointed.
  session.rest_pos_ = 0;
  // Decimal digits only: no sign, no exponent, nothing past the largest offset.
  if (offset.find_first_not_of("0123456789") != std::string::npos ||
      !ParseInteger(std::string_view(offset), &position)) {
    command.Reply().SetReply(501, "Invalid REST parameter: a byte offset (0 or more) is needed.");
    return;
  }
  session.rest_pos_ = position;
  command.Reply().SetReply(350, "Requested file action pending further information.");
}

void DataCommands::CommandALLO(Command& command) {
  std::string argument = command.UnparsedParams();
  // Drops a leading R marker, then spaces, and keeps the first word: "R  2048 R 512" leaves
  // "2048".
  if (argument.size() >= 2 && (argument[0] == 'R' || argument[0] == 'r') && argument[1] == ' ') {
    argument.erase(0, 2);
  }
  argument.erase(0, argument.find_first_not_of(' ') == std::string::npos
                        ? argument.size()
                        : argument.find_first_not_of(' '));
  const std::string word = argument.substr(0, argument.find(' '));
  if (word.empty()) {
    command.Reply().SetReply(504, "Command not implemented for that parameter.");
    return;
  }
  int32_t size = 0;
  // A word that does not parse counts as 0 and still gets 200; CommandSSAP resizes the file only
  // for a size above 0.
  if (!ParseInteger(std::string_view(word), &size)) size = 0;
  command.Session().allo_size_ = size;
  ReplyCommandSuccessful(command, 200);
}

void DataCommands::CommandTYPE(Command& command) {
  const std::string word = Upper(FirstWord(command.UnparsedParams()));
  if (word == "A" || word == "I") {
    command.Session().data_type_ = word == "A" ? TransferType::Ascii : TransferType::Binary;
    command.Reply().SetReply(200, "Type set to " + word + ".");
  }
}

void DataCommands::CommandMODE(Command& command) {
  const std::string word = Upper(FirstWord(command.UnparsedParams()));
  if (word.size() != 1) return;
  if (word == "S" || (word == "Z" && options_.has_compressor_)) {
    command.Session().data_mode_ = word == "S" ? TransferMode::Stream : TransferMode::Deflate;
    command.Reply().SetReply(200, "Mode set to " + word + ".");
  } else {
    command.Reply().SetReply(504, "Unimplemented mode.");
  }
}

void DataCommands::CommandSTRU(Command& command) {
  const std::string word = Upper(FirstWord(command.UnparsedParams()));
  static const std::pair<const char*, DataStructure> kStructures[] = {
      {"F", DataStructure::File}, {"R", DataStructure::Record}, {"P", DataStructure::Page}};
  for (const auto& [letter, structure] : kStructures) {
    if (word == letter) {
      command.Session().data_struct_ = structure;
      command.Reply().SetReply(200, "Structure set to " + word + ".");
    }
  }
}

// Reads name and value pairs and needs at least one valid pair, or it answers 501. The session
// changes only after the whole line has been read, so a refused line leaves the settings as they
// were.
void DataCommands::CommandOptsModeZ(Command& command) {
  FtpSession& session = command.Session();
  // These defaults apply to an empty argument and to a valid line without a LEVEL.
  auto reset = [&session] {
    session.zlib_compression_level_ = 7;
    session.zlib_window_bits_ = 15;
    session.zlib_mem_level_ = 8;
    session.zlib_strategy_ = 0;
  };
  auto report = [&] {
    command.Reply().SetReply(200, "MODE Z ENGINE set to ZLIB.\nMODE Z LEVEL set to " +
                                      std::to_string(session.zlib_compression_level_) +
                                      ".\nMODE Z METHOD set to 8.");
  };
  // Quotes the raw line after its first word: "OPTS MODE Z FOO" gives "Invalid MODE Z FOO
  // options".
  auto syntax_error = [&] {
    std::string line = command.RawLine();
    const size_t blank = line.find(' ');
    line = blank == std::string::npos ? "" : line.substr(blank + 1);
    line.erase(0, std::min(line.find_first_not_of(' '), line.size()));
    command.Reply().SetReply(501, "Invalid " + line + " options");
  };

  std::string argument = TrimWhite(command.UnparsedParams());
  if (argument.empty()) {
    reset();
    return report();
  }
  bool level_given = false;
  bool valid_option_seen = false;
  bool first = true;
  int level = session.zlib_compression_level_;
  // Takes the next word off argument: "LEVEL 5 ENGINE ZLIB" returns "LEVEL" and leaves "5 ENGINE
  // ZLIB".
  auto next_word = [&argument] {
    argument.erase(0, std::min(argument.find_first_not_of(' '), argument.size()));
    const size_t blank = argument.find(' ');
    std::string word = argument.substr(0, blank);
    argument = blank == std::string::npos ? "" : TrimWhite(argument.substr(blank + 1));
    return word;
  };
  while (!argument.empty()) {
    const std::string name = Upper(next_word());
    if (argument.empty() && first) return syntax_error();
    const std::string value = next_word();
    // Text after the first pair clears first, so an unknown name is refused at once only when its
    // pair stands alone: "FOO 1" fails here, but "FOO 1 LEVEL 5" skips FOO and takes the level.
    if (!argument.empty()) first = false;
    const bool known = name == "ENGINE" || name == "LEVEL" || name == "METHOD" ||
                       name == "BLOCKSIZE" || name == "EXTRA";
    if (first && !known) return syntax_error();
    first = false;
    int number = 0;
    const bool numeric = ParseInteger(std::string_view(value), &number);
    // LEVEL alone carries a value into the session; the other names only mark the line as valid.
    // "LEVEL 9" matches no branch, so by itself it ends in the syntax error.
    if (name == "ENGINE") {
      valid_option_seen = true;
    } else if (name == "LEVEL" && numeric && number >= 0 && number <= 7) {
      level = number;
      level_given = true;
      valid_option_seen = true;
    } else if ((name == "METHOD" || name == "BLOCKSIZE") && numeric && number != -1) {
      valid_option_seen = true;
    } else if (name == "EXTRA" && (Upper(value) == "ON" || Upper(value) == "OFF")) {
      valid_option_seen = true;
    }
  }
  if (!valid_option_seen) return syntax_error();
  // A given level changes only the level and keeps the other three settings. Without one, all four
  // return to their defaults, so "ENGINE ZLIB" undoes an earlier "LEVEL 5".
  if (level_given) {
    session.zlib_compression_level_ = level;
  } else {
    reset();
  }
  report();
}

}  // namespace quillbox::ftp
