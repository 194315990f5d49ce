#include "ftp/control/ftp_server.h"
#include "ftp/control/text_util.h"
#include "ftp/data/data_transfer.h"

namespace quillbox::ftp {

std::string ControlChannelSafe(std::string line) {
  for (char& c : line) {
    if (c == '\r' || c == '\n') c = '?';
  }
  return line;
}

void FtpServer::ListDirectory(FtpSession& context, std::string path,
                              std::vector<std::string>& lines, bool details,
                              const std::string& command, const std::string& switches) {
  ListOutput listing;
  listing.switches_ = FormatterSwitches(switches);
  listing.export_total_line_ = true;
  if (path.empty() || path.back() != '/') path += '/';
  if (OnListDirectory) OnListDirectory(context, path, listing, command, switches);
  if (command == "MLSD" || command == "MLST") {
    listing.MLISTOutputDir(lines, context.mls_opts_);
  } else if (details) {
    listing.LISTOutputDir(lines);
  } else {
    listing.NLISTOutputDir(lines);
  }
}

void FtpServer::CommandLIST(Command& command) {
  FtpSession& context = command.Context();
  if (!RequireDataConnection(command)) return;
  const std::string& word = command.Handler().command_;
  const ListArgument argument = SplitListArgument(command.UnparsedParams());
  const std::string path = DoProcessPath(context, argument.path_);
  const bool details = EqualsNoCase(word, "LIST");
  std::vector<std::string> lines;
  try {
    ListDirectory(context, path, lines, details, details ? "LIST" : "NLST", argument.switches_);
  } catch (...) {
    context.KillDataChannel();
    throw;
  }
  StartTransfer(command, {FtpOperation::Retrieve, nullptr, std::move(lines)}, 125,
                details || !argument.switches_.empty()
                    ? "Opening ASCII mode data connection for /bin/ls."
                    : "Opening ASCII mode data connection for file list.");
}

void FtpServer::CommandMLSD(Command& command) {
  FtpSession& context = command.Context();
  if (!RequireDataConnection(command)) return;
  const std::string path = DoProcessPath(context, command.UnparsedParams());
  std::vector<std::string> lines;
  try {
    ListDirectory(context, path, lines, false, "MLSD", "");
  } catch (...) {
    context.KillDataChannel();
    throw;
  }
  StartTransfer(command, {FtpOperation::Retrieve, nullptr, std::move(lines)}, 125,
                "File status okay; about to open data connection.");
}

void FtpServer::CommandMLST(Command& command) {
  FtpSession& context = command.Context();
  const std::string path = DoProcessPath(context, command.UnparsedParams());
  std::vector<std::string> lines;
  ListDirectory(context, path, lines, true, "MLST", "");
  std::vector<std::string> text{"Begin"};
  for (const std::string& line : lines) text.push_back(ControlChannelSafe(line));
  text.emplace_back("End");
  command.Reply().SetNumericCode(250);
  command.Reply().SetFormat(ReplyFormat::IndentMidLines);
  command.Reply().Text() = std::move(text);
}

}  // namespace quillbox::ftp
