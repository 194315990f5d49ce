/*
 * Answers listing requests by having the server's events fill a ListOutput for the resolved path,
 * then printing it in the form the command wants. LIST, NLST and MLSD need a data connection and
 * hand their lines to DataCommands::StartTransfer, while MLST and STAT answer on the control
 * connection, with line breaks in names replaced. The session's mls_opts_ links the fact commands:
 * OPTS MLST replaces it, MLSD and MLST print by it, and AddFeatures stars the facts it holds.
 */
#include "ftp/listing/listing_commands.h"

#include <string>
#include <string_view>
#include <strings.h>
#include <utility>
#include <vector>

#include "ftp/control/command_replies.h"
#include "ftp/control/ftp_server.h"
#include "ftp/control/text_util.h"
#include "ftp/data/data_channel.h"
#include "ftp/data/data_commands.h"
#include "ftp/data/data_transfer.h"
#include "ftp/listing/list_output.h"

namespace quillbox::ftp {

namespace {

struct FactName {
  MlsFact fact;
  const char* word;
};

// In the order OPTS MLST reports them.
constexpr FactName kFacts[] = {
    {MlsFact::Size, "size"},
    {MlsFact::Type, "type"},
    {MlsFact::Perm, "perm"},
    {MlsFact::CreateDate, "create"},
    {MlsFact::ModDate, "modify"},
    {MlsFact::UnixMode, "UNIX.mode"},
    {MlsFact::UnixOwner, "UNIX.owner"},
    {MlsFact::UnixGroup, "UNIX.group"},
    {MlsFact::UniqueID, "unique"},
    {MlsFact::LastAccessTime, "windows.lastaccesstime"},
    {MlsFact::WinAttribs, "win32.ea"},
    {MlsFact::Win32DT, "Win32.dt"},
    {MlsFact::Win32DL, "Win32.dl"},
};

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

ListingCommands::ListingCommands(FtpServer& server, DataCommands& data)
    : server_(server), data_(data) {}

void ListingCommands::Register(CommandTables& tables) {
  using T = ListingCommands;
  using L = Login;
  // LIST and NLST share a handler, which tells them apart by the command_ of the table entry. STAT
  // leaves the login check to its handler because one of its answers comes before that check.
  const CommandRow<ListingCommands> rows[] = {
      {"LIST", "Syntax: LIST [ <sp> path-name ]", L::First, 550, &T::CommandLIST},
      {"NLST", "Syntax: NLST [ <sp> path-name ]", L::First, 550, &T::CommandLIST},
      {"STAT", "Syntax: STAT [ <sp> path-name ]", L::InHandler, 550, &T::CommandSTAT},
      {"MLSD", "Syntax: MLSD [ <sp> path-name ]", L::First, 550, &T::CommandMLSD},
      {"MLST", "Syntax: MLST [ <sp> path-name ]", L::First, 550, &T::CommandMLST},
  };
  // The rows must be in the table before the MLST entry is looked up and changed.
  AddCommandRows<ListingCommands>(tables.main, *this, rows);
  tables.main.Find("MLST")->normal_reply_.SetFormat(ReplyFormat::IndentMidLines);
  // STAT is answered while a transfer runs, with the server's status.
  AddCommandEntry(tables.during_transfer, "STAT", "", 450, "", Login::None, Unavailable::Serve,
                  [this](Command& command) { CommandSTAT(command); });
  AddCommandEntry(tables.opts, "MLST", "", 501, "", Login::None, Unavailable::Serve,
                  [this](Command& command) { CommandOptsMLST(command); });
}

void ListingCommands::AddFeatures(const FtpSession& session, Features& features) const {
  const DirFormat format = server_.Options().dir_format_;
  // The longer -laT is advertised for the Unix and OSDependent formats, and for DOS only while the
  // session's msdos_mode_ is off.
  const bool switches = format == DirFormat::Unix || format == DirFormat::OSDependent ||
                        (format == DirFormat::DOS && !session.msdos_mode_);
  features.lines.emplace_back(switches ? "LIST -laT" : "LIST -l");
  features.lines.emplace_back(switches ? "STAT -laT" : "STAT -l");
  features.lines.emplace_back("MLSD");
  const MlsFacts offered = server_.Options().mlsd_facts_;
  std::string mlst = "MLST ";
  // Adds one fact, starred when the session has it on: with size on and Type off the line starts
  // "MLST size*;Type;".
  auto fact = [&](MlsFact bit, const char* name) {
    mlst += name;
    mlst += (session.mls_opts_ & bit) ? "*;" : ";";
  };
  // Size, Type and Modify are listed whatever mlsd_facts_ holds, matching the set that
  // CommandOptsMLST accepts.
  fact(MlsFact::Size, "size");
  fact(MlsFact::Type, "Type");
  if (offered & MlsFact::Perm) fact(MlsFact::Perm, "Perm");
  if (offered & MlsFact::CreateDate) fact(MlsFact::CreateDate, "Create");
  fact(MlsFact::ModDate, "Modify");
  for (const FactName& extra : kFacts) {
    // The five facts handled above are masked out, so that the walk over kFacts does not name them
    // twice.
    const MlsFacts early =
        MlsFact::Size | MlsFact::Type | MlsFact::Perm | MlsFact::CreateDate | MlsFact::ModDate;
    if (!(early & extra.fact) && (offered & extra.fact)) fact(extra.fact, extra.word);
  }
  mlst.pop_back();
  features.lines.push_back(mlst);
  features.opts.emplace_back("MLST");
}

// Fills in the print settings before the event runs, then returns the listing for the caller to
// print. An exception from the event passes through, so a caller that holds a data channel must
// drop it itself.
ListOutput ListingCommands::ListDirectory(FtpSession& session, std::string path,
                                          FtpEvents::Listing what, const std::string& switches,
                                          std::string_view given_path) {
  ListOutput listing;
  listing.switches_ = FormatterSwitches(switches);
  listing.export_total_line_ = true;
  listing.named_entries_prefix_ = GivenDirectory(given_path, server_.Options().path_processing_);
  // The event gets a path ending in a slash even when it names a file or pattern: "/pub" becomes
  // "/pub/" and an empty path "/".
  if (path.empty() || path.back() != '/') path += '/';
  server_.Events().ListDirectory(session, path, listing, what);
  return listing;
}

void ListingCommands::CommandLIST(Command& command) {
  FtpSession& session = command.Session();
  if (!DataCommands::RequireDataConnection(command)) return;
  const std::string& word = command.Handler().command_;
  const ListArgument argument = SplitListArgument(command.UnparsedParams());
  const std::string path = server_.ResolvePath(session, argument.path_);
  // Only LIST prints long lines. NLST with switches still prints names, though its 125 text takes
  // the /bin/ls wording.
  const bool details = EqualsNoCase(word, "LIST");
  ListOutput listing;
  // A listing that fails (a missing path, say) answers with the table's 550
  // and takes the channel set up for it along.
  try {
    listing = ListDirectory(session, path, FtpEvents::Listing::Matching, argument.switches_,
                            argument.path_);
  } catch (...) {
    KillDataChannel(session);
    throw;
  }
  // The lines are made as the transfer sends them.
  data_.StartTransfer(
      command,
      {FtpOperation::Retrieve, nullptr,
       MakeListLines(std::move(listing), details ? ListForm::Long : ListForm::Names), path},
      125,
      details || !argument.switches_.empty() ? "Opening ASCII mode data connection for /bin/ls."
                                             : "Opening ASCII mode data connection for file list.");
}

// The whole parameter is the path here; unlike LIST, no switches are split off it.
void ListingCommands::CommandMLSD(Command& command) {
  FtpSession& session = command.Session();
  if (!DataCommands::RequireDataConnection(command)) return;
  const std::string path = server_.ResolvePath(session, command.UnparsedParams());
  ListOutput listing;
  try {
    listing = ListDirectory(session, path, FtpEvents::Listing::Entries, "");
  } catch (...) {
    KillDataChannel(session);
    throw;
  }
  data_.StartTransfer(command,
                      {FtpOperation::Retrieve, nullptr,
                       MakeListLines(std::move(listing), ListForm::Facts, session.mls_opts_), path},
                      125, "File status okay; about to open data connection.");
}

void ListingCommands::CommandMLST(Command& command) {
  FtpSession& session = command.Session();
  const std::string path = server_.ResolvePath(session, command.UnparsedParams());
  std::vector<std::string> lines;
  ListDirectory(session, path, FtpEvents::Listing::Object, "")
      .MLISTOutputDir(lines, session.mls_opts_);
  std::vector<std::string> text{"Begin"};
  for (const std::string& line : lines) text.push_back(ControlChannelSafe(line));
  text.emplace_back("End");
  command.Reply().SetNumericCode(250);
  command.Reply().SetFormat(ReplyFormat::IndentMidLines);
  command.Reply().Text() = std::move(text);
}

void ListingCommands::CommandSTAT(Command& command) {
  FtpSession& session = command.Session();
  const bool has_path = !command.Params().empty();
  // Only a STAT with no parameter at all can be switched off. This is tested before the login, so
  // it reads as not implemented even to a client that has not logged in.
  if (!has_path && command.UnparsedParams().empty() &&
      session.user_security_.disable_stat_command_) {
    return ReplyNotImplemented(command);
  }
  if (!IsAuthenticated(command)) return;
  // While a channel is up and not stopped, a STAT with a path gets the status text too, so it
  // starts no listing beside the transfer.
  if (!has_path || (ChannelOf(session) != nullptr && !ChannelOf(session)->stopped_)) {
    command.Reply().SetReply(211, "System status\r\nEnd of Status");
    return;
  }
  const ListArgument argument = SplitListArgument(command.UnparsedParams());
  std::vector<std::string> lines;
  ListDirectory(session, server_.ResolvePath(session, argument.path_), FtpEvents::Listing::Matching,
                argument.switches_)
      .LISTOutputDir(lines);
  // Written straight to the connection, ahead of the final reply set below, so the client sees
  // "213-", the entries and then "213 End of Status". The listing is complete by now, so one that
  // throws cannot leave a 213 half sent.
  std::string bytes = "213-File status okay; about to open data connection.\r\n";
  for (const std::string& line : lines) bytes += ControlChannelSafe(line) + "\r\n";
  session.Connection().Write(bytes);
  command.Reply().SetReply(213, "End of Status");
}

void ListingCommands::CommandOptsMLST(Command& command) {
  FtpSession& session = command.Session();
  const std::string& params = command.UnparsedParams();
  if (params.find(' ') != std::string::npos) {
    command.Reply().SetReply(501, "Invalid MLST options");
    return;
  }
  const MlsFacts available =
      MlsFact::Type | MlsFact::Size | MlsFact::ModDate | server_.Options().mlsd_facts_;
  MlsFacts chosen;
  // Words that are unknown or not available are skipped without an error: "Modify;foo;SIZE;"
  // selects modify and size.
  for (const std::string& word : SplitParams(Trim(params), ';')) {
    for (const FactName& fact : kFacts) {
      if (::strcasecmp(word.c_str(), fact.word) == 0 && (available & fact.fact)) {
        chosen |= fact.fact;
      }
    }
  }
  // Replaces the earlier choice instead of adding to it, so a request that matches nothing turns
  // the facts off.
  session.mls_opts_ = chosen;
  std::string text = "MLST OPTS ";
  // Echoes in kFacts order, not the client's: the example above gives "MLST OPTS size;modify;".
  for (const FactName& fact : kFacts) {
    if (chosen & fact.fact) text += std::string(fact.word) + ";";
  }
  command.Reply().SetReply(200, Trim(text));
}

}  // namespace quillbox::ftp
