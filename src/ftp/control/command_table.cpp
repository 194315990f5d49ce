/*
 * Fills the server's main command table and decides, entry by entry, which checks stand in front
 * of a handler. A local array of rows becomes table entries, and a row with a handler gets a
 * lambda that runs the login check, the availability check and then the FtpServer method, in the
 * order its Login value sets. A second pass finds entries by name to set fixed replies, flags and
 * offered_ rules, so it has to follow the first. Rules that depend on an event look at it each
 * time they are asked, so an event assigned later still counts.
 */
#include <initializer_list>

#include "ftp/control/ftp_server.h"

namespace quillbox::ftp {

namespace {

// How an entry treats the login-required check.
enum class Login {
  None,               // no check
  First,              // 530 before anything else
  AfterAvailability,  // the availability answer first, then the check
  InHandler,          // the handler checks at its own moment
  FirstAs550,         // as First, but 550 "Requested file action not taken."
};

// What an entry answers while the event or option it needs is missing.
enum class Unavailable { Serve, SyntaxError, NotImplemented };

using Handler = void (FtpServer::*)(Command&);

// A null handler means the entry answers with its normal reply alone. The two defaulted fields
// come last, so a row spells them out only to differ; one with a mark but no availability check,
// such as SMNT, still has to write U::Serve before the mark.
struct Row {
  const char* command;
  const char* help;
  Login login;
  int exception_code;
  Handler handler;
  Unavailable unavailable = Unavailable::Serve;
  const char* mark = "";
};

}  // namespace

// Has to run just once: Add() appends without looking for an existing name, so a second call would
// put the main commands in the table twice, with matching and Find() stopping at the first copy.
void FtpServer::InitializeCommandHandlers() {
  AddMainCommands();
  AddDataChannelCommands();
  AddSiteCommands();
  AddOptsCommands();
}

// The commands of the control connection, in the order HELP and matching see them.
void FtpServer::AddMainCommands() {
  // ACCT's help and mark are chosen while the table is built, so OnUserAccount has to be assigned
  // before this call. A later assignment would leave the "unimplemented" text and the asterisk in
  // place.
  const char* acct_help = OnUserAccount ? "Syntax: ACCT <SP> <account-information> <CRLF>"
                                        : "ACCT        (specify account); unimplemented.";
  const char* acct_mark = OnUserAccount ? "" : "*";
  // Commands that only a TLS layer, a file-system component or an unassigned event
  // could serve; their availability check answers first, so this is never reached here.
  const Handler unserved = &FtpServer::CommandWithoutEngine;
  using T = FtpServer;
  using L = Login;
  using U = Unavailable;

  // Row order is matching order. Each entry has its own error code even where a handler is shared:
  // MKD and XMKD both run CommandMKD, but an error thrown from it is answered with 550 for MKD and
  // 551 for XMKD. A name looked up with entry() further down must have a row here, because Find()
  // returns null for an unknown one.
  const Row rows[] = {
      {"USER", "Syntax: USER <sp> username", L::None, 0, &T::CommandUSER},
      {"PASS", "Syntax: PASS <sp> password", L::None, 0, &T::CommandPASS},
      {"ACCT", acct_help, L::None, 0, &T::CommandACCT, U::Serve, acct_mark},
      {"CWD", "Syntax: CWD [ <sp> directory-name ]", L::First, 550, &T::CommandCWD},
      {"CDUP", "Syntax: CDUP (change to parent directory)", L::First, 550, &T::CommandCDUP},
      {"SMNT", "SMNT        (structure mount); unimplemented.", L::None, 0, nullptr, U::Serve, "*"},
      {"QUIT", "Syntax: QUIT (terminate service)", L::None, 0, nullptr},
      {"REIN", "Syntax: REIN (reinitialize server state)", L::InHandler, 0, &T::CommandREIN},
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
      {"LIST", "Syntax: LIST [ <sp> path-name ]", L::First, 550, &T::CommandLIST},
      {"NLST", "Syntax: NLST [ <sp> path-name ]", L::First, 550, &T::CommandLIST},
      {"SITE", "Syntax: SITE (site-specific commands)", L::None, 501, &T::CommandSITE},
      {"SYST", "Syntax: SYST (get type of operating system)", L::InHandler, 501, &T::CommandSYST},
      {"STAT", "Syntax: STAT [ <sp> path-name ]", L::InHandler, 550, &T::CommandSTAT},
      {"NOOP", "Syntax: NOOP", L::None, 550, nullptr},
      {"XMKD", "Syntax: XMKD <sp> path-name", L::First, 551, &T::CommandMKD},
      {"XCWD", "Syntax: XCWD [ <sp> directory-name ]", L::First, 550, &T::CommandCWD},
      {"XRMD", "Syntax: XRMD <sp> path-name", L::First, 551, &T::CommandRMD},
      {"XPWD", "Syntax: PWD (return current directory)", L::First, 502, &T::CommandPWD},
      {"XCUP", "Syntax: XCUP (change to parent directory)", L::First, 551, &T::CommandCDUP},
      {"FEAT", "Syntax: FEAT (returns feature list)", L::None, 501, &T::CommandFEAT},
      {"OPTS", "Syntax: OPTS <sp> command [<sp> options]", L::None, 501, &T::CommandOPTS},
      {"SIZE", "Syntax: SIZE <sp> path-name", L::First, 550, &T::CommandSIZE},
      {"EPSV", "Syntax: EPSV (returns port |||port|)", L::First, 501, &T::CommandEPSV},
      {"EPRT", "Syntax: EPRT <sp> |proto|addr|port|", L::First, 501, &T::CommandEPRT},
      {"MDTM", "Syntax: MDTM <sp> path-name", L::AfterAvailability, 550, &T::CommandMDTM,
       U::SyntaxError},
      {"AUTH", "Syntax: AUTH <sp> mechanism-name", L::None, 501, unserved, U::SyntaxError},
      {"PBSZ", "Syntax: PBSZ <sp> protection buffer size", L::None, 501, unserved, U::SyntaxError},
      {"PROT", "Syntax: PROT <sp> protection code", L::None, 501, unserved, U::NotImplemented},
      {"CCC", "Syntax: CCC (clear command channel)", L::AfterAvailability, 0, unserved,
       U::SyntaxError},
      {"MIC", "MIC         (integrity protected command); unimplemented.", L::None, 0, unserved,
       U::SyntaxError, "*"},
      {"CONF", "CONF        (confidentiality protected command); unimplemented.", L::None, 0,
       unserved, U::SyntaxError, "*"},
      {"ENC", "ENC         (privacy protected command); unimplemented.", L::None, 0, unserved,
       U::SyntaxError, "*"},
      {"MLSD", "Syntax: MLSD [ <sp> path-name ]", L::First, 550, &T::CommandMLSD},
      {"MLST", "Syntax: MLST [ <sp> path-name ]", L::First, 550, &T::CommandMLST},
      {"MFMT", "Syntax: MFMT [ATime] [Path-name]<CRLF>", L::First, 550, &T::CommandMFMT,
       U::SyntaxError},
      {"MFCT", "Syntax: MFCT [ATime] [Path-name]", L::First, 550, unserved, U::SyntaxError},
      {"MFF", "Syntax: MFF [ mff-facts ] SP path-name", L::AfterAvailability, 550, unserved,
       U::SyntaxError},
      {"MD5", "Syntax: MD5 [Pathname]", L::First, 504, unserved, U::SyntaxError},
      {"MMD5", "Syntax: MMD5 [Filepath1], [Filepath2] [...]", L::First, 504, unserved,
       U::SyntaxError},
      {"XCRC", "Syntax: XCRC \"[file-name]\" [start] [finish]", L::AfterAvailability, 550, unserved,
       U::SyntaxError},
      {"COMB", "Syntax: COMB \"[file-name]\" [start] [finish]", L::AfterAvailability, 550, unserved,
       U::NotImplemented},
      {"SSCN", "Syntax: SSCN [ON|OFF]", L::AfterAvailability, 550, unserved, U::NotImplemented},
      {"CPSV", "Syntax: CPSV (set server in passive mode with SSL Connect)", L::None, 0, unserved,
       U::SyntaxError},
      {"XMD5", "Syntax: XMD5 \"[filename]\" [start] [finish]", L::AfterAvailability, 550, unserved,
       U::SyntaxError},
      {"XSHA1", "Syntax: XSHA1 \"[filename]\" [start] [finish]", L::AfterAvailability, 550,
       unserved, U::SyntaxError},
      {"XSHA256", "Syntax: XSHA256 \"[filename]\" [start] [finish]", L::AfterAvailability, 550,
       unserved, U::SyntaxError},
      {"XSHA512", "Syntax: XSHA512 \"[filename]\" [start] [finish]", L::AfterAvailability, 550,
       unserved, U::SyntaxError},
      {"AVBL",
       "Syntax: AVBL [<sp> dirpath] (returns the number of bytes available for uploading in the "
       "directory or current working directory)",
       L::FirstAs550, 500, unserved, U::NotImplemented},
      {"DSIZ",
       "DSIZ [<sp> dirpath] (returns the number of bytes in the directory or current working "
       "directory, including sub directories)",
       L::FirstAs550, 500, unserved, U::NotImplemented},
      {"RMDA", "RMDA <sp> pathname (deletes (removes) the specified directory and it s contents)",
       L::FirstAs550, 550, unserved, U::NotImplemented},
      {"CLNT", "Syntax: CLNT<space><clientname>", L::None, 550, &T::CommandCLNT},
      {"SPSV", "Syntax: SPSV (set server in passive mode)", L::First, 0, &T::CommandSPSV},
      {"HOST", "Syntax: HOST <sp> domain (select a domain prior to logging in)", L::None, 504,
       unserved, U::SyntaxError},
      {"MLFL", "MLFL        (mail file); unimplemented.", L::None, 0, nullptr, U::Serve, "*"},
      {"MAIL", "MAIL        (mail to user); unimplemented.", L::None, 0, nullptr, U::Serve, "*"},
      {"MSND", "MSND        (mail send to terminal); unimplemented.", L::None, 0, nullptr, U::Serve,
       "*"},
      {"MSOM", "MSOM        (mail send to terminal or mailbox); unimplemented.", L::None, 0,
       nullptr, U::Serve, "*"},
      {"MSAM", "MSAM        (mail send to terminal and mailbox); unimplemented.", L::None, 0,
       nullptr, U::Serve, "*"},
      {"MRSQ", "MRSQ        (mail recipient scheme question); unimplemented.", L::None, 0, nullptr,
       U::Serve, "*"},
      {"MRCP", "MRCP        (mail recipient); unimplemented.", L::None, 0, nullptr, U::Serve, "*"},
      {"HELP", "Syntax: HELP [ <sp> <string> ]", L::None, 0, &T::CommandHELP},
      {"XAUT", "Syntax: XAUT <sp> 2 <sp> <encrypted username and password>", L::None, 0,
       &T::CommandXAUT},
  };

  for (const Row& row : rows) {
    // Add() allocates each entry separately, so this reference stays valid while later rows make
    // the table grow. The lambda below relies on that.
    CommandHandler& entry = command_handlers_.Add();
    entry.command_ = row.command;
    if (*row.help != '\0') entry.description_ = SplitLines(row.help);
    entry.help_super_script_ = row.mark;
    // With 0, as for USER, the exception reply stays without a code and CommandHandlers::Run uses
    // the table's; for RETR a handler's error is answered with 550.
    if (row.exception_code != 0) entry.exception_reply_.SetNumericCode(row.exception_code);
    const Handler handler = row.handler;
    const Login login = row.login;
    const Unavailable unavailable = row.unavailable;
    // SMNT, QUIT, NOOP and the mail commands stop here. Their OnCommand stays empty, so no login
    // or availability check runs and the client gets the normal reply set further down.
    if (handler == nullptr) continue;
    // The row's values are copied because the array is gone once this function returns. The entry
    // is held by reference because its offered_ rule is set only after the loop. The captured
    // server pointer means that the table's handlers must not run after the server is destroyed.
    entry.OnCommand = [this, handler, login, unavailable, &entry](Command& command) {
      // IsAuthenticated has already put the 530 into the reply, so returning is enough. As this
      // comes before the availability check, a client that has not logged in gets 530 for MFMT
      // whether or not OnSetModifiedTime is assigned.
      if (login == Login::First && !IsAuthenticated(command)) return;
      if (login == Login::FirstAs550 && !command.Session().authenticated_) {
        command.Reply().SetReply(550, "Requested file action not taken.");
        return;
      }
      // Only rows marked SyntaxError or NotImplemented consult offered_ here. SIZE and XAUT have a
      // rule too, but their rows say Serve, so their handlers run whatever the rule returns. The
      // two answers leave by different ways: ReplySyntaxError writes its 500 at once and clears
      // perform_reply_, while ReplyNotImplemented fills in a 550 for Run to send.
      if (unavailable != Unavailable::Serve && !entry.IsOffered()) {
        if (unavailable == Unavailable::SyntaxError)
          ReplySyntaxError(command);
        else
          ReplyNotImplemented(command);
        return;
      }
      // MDTM shows the order: without OnGetFileDate it answers 500 even before login; with the
      // event it answers 530 until the session is authenticated, and only then does CommandMDTM
      // run.
      if (login == Login::AfterAvailability && !IsAuthenticated(command)) return;
      (this->*handler)(command);
    };
  }

  // Fixed replies, visibility and availability rules.
  auto entry = [this](const char* command) -> CommandHandler& {
    return *command_handlers_.Find(command);
  };
  auto not_implemented_text = [](const char* command) {
    return std::string("\"") + command + "\" Command not implemented.";
  };
  for (const char* mail : {"SMNT", "MLFL", "MAIL", "MSND", "MSOM", "MSAM", "MRSQ", "MRCP"}) {
    // Replaces the constructor's plain 200. These rows have no handler to change the reply, so
    // MAIL is answered with 502, not with the 550 that ReplyNotImplemented gives for the same
    // words.
    entry(mail).normal_reply_.SetReply(502, not_implemented_text(mail));
  }
  entry("QUIT").normal_reply_.SetReply(221, "Goodbye.");
  // HandleCommand copies this flag into the Command, and the guard in Run disconnects only after
  // the 221 has been written.
  entry("QUIT").disconnect_ = true;
  entry("NOOP").normal_reply_.SetReply(200, "NOOP Command successful.");
  entry("CLNT").normal_reply_.SetReply(200, "Noted.");
  entry("HELP").normal_reply_.SetNumericCode(214);
  entry("SSCN").normal_reply_.SetNumericCode(200);
  entry("FEAT").normal_reply_.SetFormat(ReplyFormat::IndentMidLines);
  entry("MLST").normal_reply_.SetFormat(ReplyFormat::IndentMidLines);
  entry("P@SW").help_visible_ = false;
  // Clients send REST right before RETR or STOR, after PASV, EPSV, PORT or
  // EPRT (lftp, curl, wget, ftplib, ncftp, tnftp), so no other command needs to
  // keep the marker.
  entry("REST").keeps_restart_marker_ = true;

  const bool fips = false;
  auto tls = [this] { return IsTLSSupported(); };
  entry("SIZE").offered_ = [this] { return static_cast<bool>(OnGetFileSize); };
  entry("MDTM").offered_ = [this] { return static_cast<bool>(OnGetFileDate); };
  for (const char* name : {"AUTH", "PBSZ", "PROT", "CCC", "MIC", "CONF", "ENC", "SSCN", "CPSV"}) {
    entry(name).offered_ = tls;
  }
  entry("MFMT").offered_ = [this] { return static_cast<bool>(OnSetModifiedTime); };
  // MFF has no event of its own to serve it; MFMT sets modification times.
  entry("MFF").offered_ = [] { return false; };
  entry("MFCT").offered_ = nullptr;  // always listed; served only with its event
  for (const char* name : {"MD5", "MMD5", "XCRC", "XMD5"}) {
    entry(name).offered_ = [this, fips] { return !fips && static_cast<bool>(OnCRCFile); };
  }
  for (const char* name : {"XSHA1", "XSHA256", "XSHA512"}) {
    entry(name).offered_ = [this] { return static_cast<bool>(OnCRCFile); };
  }
  // While their events are unset, COMB, AVBL, DSIZ and RMDA answer 550, since their rows say
  // NotImplemented; HOST answers 500.
  entry("COMB").offered_ = [this] { return static_cast<bool>(OnCombineFiles); };
  entry("AVBL").offered_ = [this] { return static_cast<bool>(OnAvailDiskSpace); };
  entry("DSIZ").offered_ = [this] { return static_cast<bool>(OnCompleteDirSize); };
  entry("RMDA").offered_ = [this] { return static_cast<bool>(OnRemoveDirectoryAll); };
  entry("HOST").offered_ = [this] { return static_cast<bool>(OnHostCheck); };
  entry("XAUT").offered_ = [] { return false; };  // no XAUT support is announced

  // MFCT is listed by HELP but served only with its event.
  CommandHandler& mfct = entry("MFCT");
  // Replaces the lambda the loop installed, whose availability check would always pass for MFCT:
  // its offered_ is empty, and IsOffered() is then true. The event is tested directly instead,
  // which gives 530 without login, 500 while OnSetCreationTime is unset and 550 once it is set.
  mfct.OnCommand = [this](Command& command) {
    if (!IsAuthenticated(command)) return;
    if (!OnSetCreationTime) return ReplySyntaxError(command);
    CommandWithoutEngine(command);
  };
}

// Rows given `unserved` end here once their checks pass. With OnHostCheck assigned, for example,
// HOST is answered with 550; the SyntaxError in its row applies only while the event is unset.
void FtpServer::CommandWithoutEngine(Command& command) { ReplyNotImplemented(command); }

}  // namespace quillbox::ftp
