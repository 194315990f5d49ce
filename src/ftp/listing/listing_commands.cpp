#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ftp/control/ftp_server.h"
#include "ftp/control/text_util.h"
#include "ftp/data/data_channel.h"
#include "ftp/data/data_transfer.h"
#include "ftp/listing/list_output.h"

namespace quillbox::ftp {

namespace {

// A listing line as it may go out on the control connection: a file name's
// CR or LF would end the line there and let the name forge reply lines, so
// each becomes "?".
std::string ControlChannelSafe(std::string line) {
  for (char& c : line) {
    if (c == '\r' || c == '\n') c = '?';
  }
  return line;
}

// The directory part of a path as the client wrote it, separator included.
std::string GivenDirectory(std::string_view given_path, PathProcessing processing) {
  const std::string path = NormalizeFtpPath(given_path, processing);
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

void FtpServer::ListDirectory(FtpSession& session, std::string path,
                              std::vector<std::string>& lines, bool details,
                              const std::string& command, const std::string& switches,
                              std::string_view given_path) {
  ListOutput listing;
  listing.switches_ = FormatterSwitches(switches);
  listing.export_total_line_ = true;
  listing.named_entries_prefix_ = GivenDirectory(given_path, path_processing_);
  if (path.empty() || path.back() != '/') path += '/';
  if (OnListDirectory) OnListDirectory(session, path, listing, command, switches);
  if (command == "MLSD" || command == "MLST") {
    listing.MLISTOutputDir(lines, session.mls_opts_);
  } else if (details) {
    listing.LISTOutputDir(lines);
  } else {
    listing.NLISTOutputDir(lines);
  }
}

void FtpServer::CommandLIST(Command& command) {
  FtpSession& session = command.Session();
  if (!RequireDataConnection(command)) return;
  const std::string& word = command.Handler().command_;
  const ListArgument argument = SplitListArgument(command.UnparsedParams());
  const std::string path = ResolvePath(session, argument.path_);
  const bool details = EqualsNoCase(word, "LIST");
  std::vector<std::string> lines;
  // A listing that fails (a missing path, say) answers with the table's 550
  // and takes the channel set up for it along.
  try {
    ListDirectory(session, path, lines, details, details ? "LIST" : "NLST", argument.switches_,
                  argument.path_);
  } catch (...) {
    session.KillDataChannel();
    throw;
  }
  StartTransfer(command, {FtpOperation::Retrieve, nullptr, std::move(lines)}, 125,
                details || !argument.switches_.empty()
                    ? "Opening ASCII mode data connection for /bin/ls."
                    : "Opening ASCII mode data connection for file list.");
}

void FtpServer::CommandMLSD(Command& command) {
  FtpSession& session = command.Session();
  if (!RequireDataConnection(command)) return;
  const std::string path = ResolvePath(session, command.UnparsedParams());
  std::vector<std::string> lines;
  try {
    ListDirectory(session, path, lines, false, "MLSD", "");
  } catch (...) {
    session.KillDataChannel();
    throw;
  }
  StartTransfer(command, {FtpOperation::Retrieve, nullptr, std::move(lines)}, 125,
                "File status okay; about to open data connection.");
}

void FtpServer::CommandMLST(Command& command) {
  FtpSession& session = command.Session();
  const std::string path = ResolvePath(session, command.UnparsedParams());
  std::vector<std::string> lines;
  ListDirectory(session, path, lines, true, "MLST", "");
  std::vector<std::string> text{"Begin"};
  for (const std::string& line : lines) text.push_back(ControlChannelSafe(line));
  text.emplace_back("End");
  command.Reply().SetNumericCode(250);
  command.Reply().SetFormat(ReplyFormat::IndentMidLines);
  command.Reply().Text() = std::move(text);
}

void FtpServer::CommandSTAT(Command& command) {
  FtpSession& session = command.Session();
  const bool has_path = !command.Params().empty();
  if (!has_path && command.UnparsedParams().empty() &&
      session.user_security_.disable_stat_command_) {
    return ReplyNotImplemented(command);
  }
  if (!IsAuthenticated(command)) return;
  if (!has_path || (session.data_channel_ && !session.data_channel_->stopped_)) {
    command.Reply().SetReply(211, "System status\r\nEnd of Status");
    return;
  }
  const ListArgument argument = SplitListArgument(command.UnparsedParams());
  std::vector<std::string> lines;
  ListDirectory(session, ResolvePath(session, argument.path_), lines, true, "LIST",
                argument.switches_);
  std::string bytes = "213-File status okay; about to open data connection.\r\n";
  for (const std::string& line : lines) bytes += ControlChannelSafe(line) + "\r\n";
  session.Connection().Write(bytes);
  command.Reply().SetReply(213, "End of Status");
}

}  // namespace quillbox::ftp
