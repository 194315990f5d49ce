/*
 * Enters the data-port, transfer and file commands in the server's command tables, lists the
 * matching features, and carries out SITE CHMOD. Register fills the tables for ordinary commands,
 * for commands during a transfer, and for SITE and OPTS; after that a command reaches its handler
 * through its table entry. A handler reads its parameters from the Command, leaves its answer in
 * the command's reply, and passes file changes on to the server's events.
 */
#include "ftp/data/data_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ftp/control/command_replies.h"
#include "ftp/control/ftp_server.h"
#include "ftp/data/data_channel.h"

namespace quillbox::ftp {

namespace {

// An octal mode of one to four digits, as 644 or 0755.
std::optional<uint32_t> ParseOctalMode(std::string_view text) {
  // Checking the digits first keeps each c - '0' below in 0..7, and four digits cap the result at
  // 07777. "644" runs 6, 6*8+4 = 52, 52*8+4 = 420.
  if (text.empty() || text.size() > 4 ||
      text.find_first_not_of("01234567") != std::string_view::npos) {
    return std::nullopt;
  }
  uint32_t mode = 0;
  for (const char c : text) mode = mode * 8 + static_cast<uint32_t>(c - '0');
  return mode;
}

}  // namespace

// The three members are references into the server and what it hands out, so the server must
// outlive this object.
DataCommands::DataCommands(FtpServer& server)
    : server_(server), options_(server.Options()), events_(server.Events()) {}

// The entries call back into this object through the captured pointer, so it must live as long as
// the tables are used. ABOR is entered twice with the same handler: here for a running transfer,
// and in the main table for the time between transfers.
void DataCommands::Register(CommandTables& tables) {
  AddMainCommands(tables.main);
  using T = DataCommands;
  // ABOR is answered while a transfer runs: it is how a client stops one.
  AddCommandEntry(tables.during_transfer, "ABOR", "", 550, "", Login::None, Unavailable::Serve,
                  [this](Command& command) { CommandABOR(command); });
  // 550: what the handlers refuse is a file the user may not change, not a syntax error.
  const CommandRow<DataCommands> site_rows[] = {
      {"CHMOD", "Syntax: SITE CHMOD<SP>Permission numbers<SP>Filename", Login::InHandler, 550,
       &T::CommandSiteCHMOD},
      {"UTIME",
       "Syntax:  SITE UTIME <file> <access-time> <modification-time> <creation time>\n"
       "         Each timestamp must be in the format YYYYMMDDhhmmss",
       Login::InHandler, 550, &T::CommandSiteUTIME},
  };
  AddCommandRows<DataCommands>(tables.site, *this, site_rows);
  // Find's result is used without a null check, so this must come after the rows are added, and
  // the name must match the row's exactly.
  tables.site.Find("UTIME")->normal_reply_.SetReply(200, "Date/time changed okay.");
  AddCommandEntry(tables.opts, "MODE Z", "", 501, "", Login::None, Unavailable::Serve,
                  [this](Command& command) { CommandOptsModeZ(command); });
}

void DataCommands::AddMainCommands(CommandHandlers& table) {
  using T = DataCommands;
  using L = Login;
  // Several names share a handler: STOR, STOU and APPE run CommandSSAP, the X forms run the same
  // handlers as their plain names, and P@SW runs PASV. A change to such a handler reaches all its
  // names, while the reply code belongs to the row and can differ, as 550 for MKD and 551 for
  // XMKD. Login::InHandler leaves the login check to the handler, so DELE's must make it itself.
  const CommandRow<DataCommands> rows[] = {
      {"CWD", "Syntax: CWD [ <sp> directory-name ]", L::First, 550, &T::CommandCWD},
      {"CDUP", "Syntax: CDUP (change to parent directory)", L::First, 550, &T::CommandCDUP},
      {"PORT", "Syntax: PORT <sp> b0, b1, b2, b3, b4", L::First, 0, &T::CommandPORT},
      {"PASV", "Syntax: PASV (set server in passive mode)", L::First, 0, &T::CommandPASV},
      {"P@SW", "", L::First, 0, &T::CommandPASV},
      {"TYPE", "Syntax: TYPE <sp> [ A | E | I | L ]", L::First, 0, &T::CommandTYPE},
      {"STRU", "Syntax: STRU (specify file structure)", L::First, 0, &T::CommandSTRU},
      {"MODE", "Syntax: MODE (specify transfer mode)", L::First, 501, &T::CommandMODE},
      {"RETR", "Syntax: RETR <sp> file-name", L::First, 550, &T::CommandRETR},
      {"STOR", "Syntax: STOR <sp> file-name", L::First, 551, &T::CommandSSAP},
      {"STOU", "Syntax: STOU <sp> file-name", L::First, 551, &T::CommandSSAP},
      {"APPE", "Syntax: APPE <sp> file-name", L::First, 550, &T::CommandSSAP},
      {"ALLO", "Syntax: ALLO allocate storage (vacuously)", L::First, 550, &T::CommandALLO},
      {"REST", "Syntax: REST (restart command)", L::First, 550, &T::CommandREST},
      {"RNFR", "Syntax: RNFR <sp> file-name", L::First, 550, &T::CommandRNFR},
      {"RNTO", "Syntax: RNTO <sp> file-name", L::First, 550, &T::CommandRNTO},
      {"ABOR", "Syntax: ABOR (abort operation)", L::First, 550, &T::CommandABOR},
      {"DELE", "Syntax: DELE <sp> file-name", L::InHandler, 550, &T::CommandDELE},
      {"RMD", "Syntax: RMD <sp> path-name", L::First, 550, &T::CommandRMD},
      {"MKD", "Syntax: MKD <sp> path-name", L::First, 550, &T::CommandMKD},
      {"PWD", "Syntax: PWD (return current directory)", L::First, 550, &T::CommandPWD},
      {"XMKD", "Syntax: XMKD <sp> path-name", L::First, 551, &T::CommandMKD},
      {"XCWD", "Syntax: XCWD [ <sp> directory-name ]", L::First, 550, &T::CommandCWD},
      {"XRMD", "Syntax: XRMD <sp> path-name", L::First, 551, &T::CommandRMD},
      {"XPWD", "Syntax: PWD (return current directory)", L::First, 502, &T::CommandPWD},
      {"XCUP", "Syntax: XCUP (change to parent directory)", L::First, 551, &T::CommandCDUP},
      {"SIZE", "Syntax: SIZE <sp> path-name", L::First, 550, &T::CommandSIZE},
      {"EPSV", "Syntax: EPSV (returns port |||port|)", L::First, 501, &T::CommandEPSV},
      {"EPRT", "Syntax: EPRT <sp> |proto|addr|port|", L::First, 501, &T::CommandEPRT},
      {"MDTM", "Syntax: MDTM <sp> path-name", L::First, 550, &T::CommandMDTM},
      {"MFMT", "Syntax: MFMT [ATime] [Path-name]<CRLF>", L::First, 550, &T::CommandMFMT},
      {"SPSV", "Syntax: SPSV (set server in passive mode)", L::First, 0, &T::CommandSPSV},
  };
  AddCommandRows<DataCommands>(table, *this, rows);
  // P@SW has no help text of its own, so it is left out of the help but can still be called.
  table.Find("P@SW")->help_visible_ = false;
  // Clients send REST right before RETR or STOR, after PASV, EPSV, PORT or
  // EPRT (lftp, curl, wget, ftplib, ncftp, tnftp), so no other command needs to
  // keep the marker.
  table.Find("REST")->keeps_restart_marker_ = true;
}

void DataCommands::AddFeatures(const FtpSession&, Features& features) const {
  for (const char* line : {"EPRT", "EPSV", "MDTM", "MFMT", "REST STREAM", "SIZE", "SPSV"}) {
    features.lines.emplace_back(line);
  }
  // MODE Z is announced only when a compressor exists and the options offer it. Register adds the
  // OPTS MODE Z entry in either case, so this condition governs the announcement, not whether the
  // command is known.
  if (options_.has_compressor_ && options_.offer_mode_z_) {
    features.lines.emplace_back("MODE Z");
    features.opts.emplace_back("MODE");
  }
  features.site.emplace_back("CHMOD");
  features.site.emplace_back("UTIME");
}

// Splits at the first blank only, so a file name may contain blanks itself: "644 my file.txt"
// gives the mode 644 and the name "my file.txt".
void DataCommands::CommandSiteCHMOD(Command& command) {
  // The table entry is marked Login::InHandler, so this check has to stand before anything looks
  // at the parameters or the file.
  if (!IsAuthenticated(command)) return;
  const std::string& params = command.UnparsedParams();
  const size_t blank = params.find(' ');
  // Covers a missing blank as well as a blank with no name after it. A leading blank passes here,
  // but leaves an empty mode that ParseOctalMode refuses with 501.
  if (blank == std::string::npos || blank + 1 == params.size())
    return ReplyWrongArgumentCount(command);
  const std::optional<uint32_t> mode = ParseOctalMode(std::string_view(params).substr(0, blank));
  if (!mode) {
    command.Reply().SetReply(501, "Invalid mode: permission numbers are octal, as 644 or 0755.");
    return;
  }
  FtpSession& session = command.Session();
  // The name is resolved for this session before the change is made. An exception from either call
  // leaves the handler before the 200 is set, so success is reported only after ChangeMode has
  // returned.
  events_.ChangeMode(session, server_.ResolvePath(session, params.substr(blank + 1)), *mode);
  command.Reply().SetReply(200, "SITE CHMOD command successful.");
}

}  // namespace quillbox::ftp
