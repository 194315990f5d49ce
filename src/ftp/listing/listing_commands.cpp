#include "ftp/control/server.h"
#include "ftp/control/text_util.h"
#include "ftp/data/data_channel.h"

namespace quillbox::ftp {

std::string ControlChannelSafe(std::string line) {
  for (char& c : line) {
    if (c == '\r' || c == '\n') c = '?';
  }
  return line;
}

void TIdFTPServer::ListDirectory(TIdFTPServerContext& context, std::string path,
                                 std::vector<std::string>& lines, bool details,
                                 const std::string& command, const std::string& switches) {
  TIdFTPListOutput listing;
  listing.Switches = FormatterSwitches(switches);
  listing.ExportTotalLine = true;
  if (path.empty() || path.back() != '/') path += '/';
  if (OnListDirectory) OnListDirectory(context, path, listing, command, switches);
  if (command == "MLSD" || command == "MLST") {
    listing.MLISTOutputDir(lines, context.FMLSOpts);
  } else if (details) {
    listing.LISTOutputDir(lines);
  } else {
    listing.NLISTOutputDir(lines);
  }
}

void TIdFTPServer::SendListing(TIdCommand& command, std::vector<std::string> lines,
                               const char* preliminary) {
  TIdDataChannel& channel = *command.Context().FDataChannel;
  channel.FFtpOperation = ftpRetr;
  channel.FDataLines = std::move(lines);
  channel.FHasLines = true;
  channel.FOKReply.SetReply(226, "Closing data connection.");
  channel.FErrorReply.SetReply(426, "Data connection closed abnormally.");
  command.Reply().SetReply(125, preliminary);
  command.SendReply();
  DoDataChannelOperation(command);
}

void TIdFTPServer::CommandLIST(TIdCommand& command) {
  TIdFTPServerContext& context = command.Context();
  if (!context.FDataChannel || context.FDataPortDenied) {
    command.Reply().SetReply(425, "Can't open data connection.");
    return;
  }
  const std::string& word = command.CommandHandler().Command;
  const TIdListArgument argument = SplitListArgument(command.UnparsedParams());
  const std::string path = DoProcessPath(context, argument.Path);
  const bool details = EqualsNoCase(word, "LIST");
  std::vector<std::string> lines;
  try {
    ListDirectory(context, path, lines, details, details ? "LIST" : "NLST", argument.Switches);
  } catch (...) {
    context.KillDataChannel();
    throw;
  }
  SendListing(command, std::move(lines),
              details || !argument.Switches.empty()
                  ? "Opening ASCII mode data connection for /bin/ls."
                  : "Opening ASCII mode data connection for file list.");
}

void TIdFTPServer::CommandMLSD(TIdCommand& command) {
  TIdFTPServerContext& context = command.Context();
  if (!context.FDataChannel || context.FDataPortDenied) {
    command.Reply().SetReply(425, "Can't open data connection.");
    return;
  }
  const std::string path = DoProcessPath(context, command.UnparsedParams());
  std::vector<std::string> lines;
  try {
    ListDirectory(context, path, lines, false, "MLSD", "");
  } catch (...) {
    context.KillDataChannel();
    throw;
  }
  SendListing(command, std::move(lines), "File status okay; about to open data connection.");
}

void TIdFTPServer::CommandMLST(TIdCommand& command) {
  TIdFTPServerContext& context = command.Context();
  const std::string path = DoProcessPath(context, command.UnparsedParams());
  std::vector<std::string> lines;
  ListDirectory(context, path, lines, true, "MLST", "");
  std::vector<std::string> text{"Begin"};
  for (const std::string& line : lines) text.push_back(ControlChannelSafe(line));
  text.emplace_back("End");
  command.Reply().SetNumericCode(250);
  command.Reply().SetReplyFormat(rfIndentMidLines);
  command.Reply().Text() = std::move(text);
}

}  // namespace quillbox::ftp
