#include <initializer_list>

#include "ftp/control/server.h"

namespace quillbox::ftp {

namespace {

// How an entry treats the login-required check.
enum class Login {
  kNone,               // no check
  kFirst,              // 530 before anything else
  kAfterAvailability,  // the availability answer first, then the check
  kInHandler,          // the handler checks at its own moment
  kFirstAs550,         // as kFirst, but 550 "Requested file action not taken."
};

// What an entry answers while the event or option it needs is missing.
enum class Unavailable { kServe, kSyntaxError, kNotImplemented };

using Handler = void (TIdFTPServer::*)(TIdCommand&);

struct Row {
  const char* command;
  const char* help;
  Login login;
  int exception_code;
  Handler handler;
  Unavailable unavailable = Unavailable::kServe;
  const char* mark = "";
};

}  // namespace

void TIdFTPServer::InitializeCommandHandlers() {
  const char* acct_help = OnUserAccount ? "Syntax: ACCT <SP> <account-information> <CRLF>"
                                        : "ACCT        (specify account); unimplemented.";
  const char* acct_mark = OnUserAccount ? "" : "*";
  // Commands that only a TLS layer, a file-system component or an unassigned event
  // could serve; their availability check answers first, so this is never reached here.
  const Handler unserved = &TIdFTPServer::CommandWithoutEngine;
  using T = TIdFTPServer;
  using L = Login;
  using U = Unavailable;

  const Row rows[] = {
      {"USER", "Syntax: USER <sp> username", L::kNone, 0, &T::CommandUSER},
      {"PASS", "Syntax: PASS <sp> password", L::kNone, 0, &T::CommandPASS},
      {"ACCT", acct_help, L::kNone, 0, &T::CommandACCT, U::kServe, acct_mark},
      {"CWD", "Syntax: CWD [ <sp> directory-name ]", L::kFirst, 550, &T::CommandCWD},
      {"CDUP", "Syntax: CDUP (change to parent directory)", L::kFirst, 550, &T::CommandCDUP},
      {"SMNT", "SMNT        (structure mount); unimplemented.", L::kNone, 0, nullptr, U::kServe,
       "*"},
      {"QUIT", "Syntax: QUIT (terminate service)", L::kNone, 0, nullptr},
      {"REIN", "Syntax: REIN (reinitialize server state)", L::kInHandler, 0, &T::CommandREIN},
      {"PORT", "Syntax: PORT <sp> b0, b1, b2, b3, b4", L::kFirst, 0, &T::CommandPORT},
      {"PASV", "Syntax: PASV (set server in passive mode)", L::kFirst, 0, &T::CommandPASV},
      {"P@SW", "", L::kFirst, 0, &T::CommandPASV},
      {"TYPE", "Syntax: TYPE <sp> [ A | E | I | L ]", L::kFirst, 0, &T::CommandTYPE},
      {"STRU", "Syntax: STRU (specify file structure)", L::kFirst, 0, &T::CommandSTRU},
      {"MODE", "Syntax: MODE (specify transfer mode)", L::kFirst, 501, &T::CommandMODE},
      {"RETR", "Syntax: RETR <sp> file-name", L::kFirst, 550, &T::CommandRETR},
      {"STOR", "Syntax: STOR <sp> file-name", L::kFirst, 551, &T::CommandSSAP},
      {"STOU", "Syntax: STOU <sp> file-name", L::kFirst, 551, &T::CommandSSAP},
      {"APPE", "Syntax: APPE <sp> file-name", L::kFirst, 550, &T::CommandSSAP},
      {"ALLO", "Syntax: ALLO allocate storage (vacuously)", L::kFirst, 550, &T::CommandALLO},
      {"REST", "Syntax: REST (restart command)", L::kFirst, 550, &T::CommandREST},
      {"RNFR", "Syntax: RNFR <sp> file-name", L::kFirst, 550, &T::CommandRNFR},
      {"RNTO", "Syntax: RNTO <sp> file-name", L::kFirst, 550, &T::CommandRNTO},
      {"ABOR", "Syntax: ABOR (abort operation)", L::kFirst, 550, &T::CommandABOR},
      {"DELE", "Syntax: DELE <sp> file-name", L::kInHandler, 550, &T::CommandDELE},
      {"RMD", "Syntax: RMD <sp> path-name", L::kFirst, 550, &T::CommandRMD},
      {"MKD", "Syntax: MKD <sp> path-name", L::kFirst, 550, &T::CommandMKD},
      {"PWD", "Syntax: PWD (return current directory)", L::kFirst, 550, &T::CommandPWD},
      {"LIST", "Syntax: LIST [ <sp> path-name ]", L::kFirst, 450, &T::CommandLIST},
      {"NLST", "Syntax: NLST [ <sp> path-name ]", L::kFirst, 450, &T::CommandLIST},
      {"SITE", "Syntax: SITE (site-specific commands)", L::kNone, 501, &T::CommandSITE},
      {"SYST", "Syntax: SYST (get type of operating system)", L::kInHandler, 501, &T::CommandSYST},
      {"STAT", "Syntax: STAT [ <sp> path-name ]", L::kInHandler, 450, &T::CommandSTAT},
      {"NOOP", "Syntax: NOOP", L::kNone, 550, nullptr},
      {"XMKD", "Syntax: XMKD <sp> path-name", L::kFirst, 551, &T::CommandMKD},
      {"XCWD", "Syntax: XCWD [ <sp> directory-name ]", L::kFirst, 550, &T::CommandCWD},
      {"XRMD", "Syntax: XRMD <sp> path-name", L::kFirst, 551, &T::CommandRMD},
      {"XPWD", "Syntax: PWD (return current directory)", L::kFirst, 502, &T::CommandPWD},
      {"XCUP", "Syntax: XCUP (change to parent directory)", L::kFirst, 551, &T::CommandCDUP},
      {"FEAT", "Syntax: FEAT (returns feature list)", L::kNone, 501, &T::CommandFEAT},
      {"OPTS", "Syntax: OPTS <sp> command [<sp> options]", L::kNone, 501, &T::CommandOPTS},
      {"SIZE", "Syntax: SIZE <sp> path-name", L::kFirst, 550, &T::CommandSIZE},
      {"EPSV", "Syntax: EPSV (returns port |||port|)", L::kFirst, 501, &T::CommandEPSV},
      {"EPRT", "Syntax: EPRT <sp> |proto|addr|port|", L::kFirst, 501, &T::CommandEPRT},
      {"MDTM", "Syntax: MDTM <sp> path-name", L::kAfterAvailability, 550, unserved,
       U::kSyntaxError},
      {"AUTH", "Syntax: AUTH <sp> mechanism-name", L::kNone, 501, unserved, U::kSyntaxError},
      {"PBSZ", "Syntax: PBSZ <sp> protection buffer size", L::kNone, 501, unserved,
       U::kSyntaxError},
      {"PROT", "Syntax: PROT <sp> protection code", L::kNone, 501, unserved, U::kNotImplemented},
      {"CCC", "Syntax: CCC (clear command channel)", L::kAfterAvailability, 0, unserved,
       U::kSyntaxError},
      {"MIC", "MIC         (integrity protected command); unimplemented.", L::kNone, 0, unserved,
       U::kSyntaxError, "*"},
      {"CONF", "CONF        (confidentiality protected command); unimplemented.", L::kNone, 0,
       unserved, U::kSyntaxError, "*"},
      {"ENC", "ENC         (privacy protected command); unimplemented.", L::kNone, 0, unserved,
       U::kSyntaxError, "*"},
      {"MLSD", "Syntax: MLSD [ <sp> path-name ]", L::kFirst, 550, &T::CommandMLSD},
      {"MLST", "Syntax: MLST [ <sp> path-name ]", L::kFirst, 550, &T::CommandMLST},
      {"MFMT", "Syntax: MFMT [ATime] [Path-name]<CRLF>", L::kFirst, 550, unserved, U::kSyntaxError},
      {"MFCT", "Syntax: MFCT [ATime] [Path-name]", L::kFirst, 550, unserved, U::kSyntaxError},
      {"MFF", "Syntax: MFF [ mff-facts ] SP path-name", L::kAfterAvailability, 550, unserved,
       U::kSyntaxError},
      {"MD5", "Syntax: MD5 [Pathname]", L::kFirst, 504, unserved, U::kSyntaxError},
      {"MMD5", "Syntax: MMD5 [Filepath1], [Filepath2] [...]", L::kFirst, 504, unserved,
       U::kSyntaxError},
      {"XCRC", "Syntax: XCRC \"[file-name]\" [start] [finish]", L::kAfterAvailability, 550,
       unserved, U::kSyntaxError},
      {"COMB", "Syntax: COMB \"[file-name]\" [start] [finish]", L::kAfterAvailability, 550,
       unserved, U::kNotImplemented},
      {"SSCN", "Syntax: SSCN [ON|OFF]", L::kAfterAvailability, 550, unserved, U::kNotImplemented},
      {"CPSV", "Syntax: CPSV (set server in passive mode with SSL Connect)", L::kNone, 0, unserved,
       U::kSyntaxError},
      {"XMD5", "Syntax: XMD5 \"[filename]\" [start] [finish]", L::kAfterAvailability, 550, unserved,
       U::kSyntaxError},
      {"XSHA1", "Syntax: XSHA1 \"[filename]\" [start] [finish]", L::kAfterAvailability, 550,
       unserved, U::kSyntaxError},
      {"XSHA256", "Syntax: XSHA256 \"[filename]\" [start] [finish]", L::kAfterAvailability, 550,
       unserved, U::kSyntaxError},
      {"XSHA512", "Syntax: XSHA512 \"[filename]\" [start] [finish]", L::kAfterAvailability, 550,
       unserved, U::kSyntaxError},
      {"AVBL",
       "Syntax: AVBL [<sp> dirpath] (returns the number of bytes available for uploading in the "
       "directory or current working directory)",
       L::kFirstAs550, 500, unserved, U::kNotImplemented},
      {"DSIZ",
       "DSIZ [<sp> dirpath] (returns the number of bytes in the directory or current working "
       "directory, including sub directories)",
       L::kFirstAs550, 500, unserved, U::kNotImplemented},
      {"RMDA", "RMDA <sp> pathname (deletes (removes) the specified directory and it s contents)",
       L::kFirstAs550, 550, unserved, U::kNotImplemented},
      {"CLNT", "Syntax: CLNT<space><clientname>", L::kNone, 550, &T::CommandCLNT},
      {"SPSV", "Syntax: SPSV (set server in passive mode)", L::kFirst, 0, &T::CommandSPSV},
      {"HOST", "Syntax: HOST <sp> domain (select a domain prior to logging in)", L::kNone, 504,
       unserved, U::kSyntaxError},
      {"MLFL", "MLFL        (mail file); unimplemented.", L::kNone, 0, nullptr, U::kServe, "*"},
      {"MAIL", "MAIL        (mail to user); unimplemented.", L::kNone, 0, nullptr, U::kServe, "*"},
      {"MSND", "MSND        (mail send to terminal); unimplemented.", L::kNone, 0, nullptr,
       U::kServe, "*"},
      {"MSOM", "MSOM        (mail send to terminal or mailbox); unimplemented.", L::kNone, 0,
       nullptr, U::kServe, "*"},
      {"MSAM", "MSAM        (mail send to terminal and mailbox); unimplemented.", L::kNone, 0,
       nullptr, U::kServe, "*"},
      {"MRSQ", "MRSQ        (mail recipient scheme question); unimplemented.", L::kNone, 0, nullptr,
       U::kServe, "*"},
      {"MRCP", "MRCP        (mail recipient); unimplemented.", L::kNone, 0, nullptr, U::kServe,
       "*"},
      {"HELP", "Syntax: HELP [ <sp> <string> ]", L::kNone, 0, &T::CommandHELP},
      {"XAUT", "Syntax: XAUT <sp> 2 <sp> <encrypted username and password>", L::kNone, 0,
       &T::CommandXAUT},
  };

  for (const Row& row : rows) {
    TIdCommandHandler& entry = CommandHandlers.Add();
    entry.Command = row.command;
    if (*row.help != '\0') entry.Description = SplitLines(row.help);
    entry.HelpSuperScript = row.mark;
    if (row.exception_code != 0) entry.ExceptionReply.SetNumericCode(row.exception_code);
    const Handler handler = row.handler;
    const Login login = row.login;
    const Unavailable unavailable = row.unavailable;
    if (handler == nullptr) continue;
    entry.OnCommand = [this, handler, login, unavailable, &entry](TIdCommand& command) {
      if (login == Login::kFirst && !IsAuthenticated(command)) return;
      if (login == Login::kFirstAs550 && !command.Context().FAuthenticated) {
        command.Reply().SetReply(550, "Requested file action not taken.");
        return;
      }
      if (unavailable != Unavailable::kServe && !entry.IsOffered()) {
        if (unavailable == Unavailable::kSyntaxError)
          CmdSyntaxError(command);
        else
          CmdNotImplemented(command);
        return;
      }
      if (login == Login::kAfterAvailability && !IsAuthenticated(command)) return;
      (this->*handler)(command);
    };
  }

  // Fixed replies, visibility and availability rules.
  auto entry = [this](const char* command) -> TIdCommandHandler& {
    return *CommandHandlers.Find(command);
  };
  auto not_implemented_text = [](const char* command) {
    return std::string("\"") + command + "\" Command not implemented.";
  };
  for (const char* mail : {"SMNT", "MLFL", "MAIL", "MSND", "MSOM", "MSAM", "MRSQ", "MRCP"}) {
    entry(mail).NormalReply.SetReply(502, not_implemented_text(mail));
  }
  entry("QUIT").NormalReply.SetReply(221, "Goodbye.");
  entry("QUIT").Disconnect = true;
  entry("NOOP").NormalReply.SetReply(200, "NOOP Command successful.");
  entry("CLNT").NormalReply.SetReply(200, "Noted.");
  entry("HELP").NormalReply.SetNumericCode(214);
  entry("SSCN").NormalReply.SetNumericCode(200);
  entry("FEAT").NormalReply.SetReplyFormat(rfIndentMidLines);
  entry("MLST").NormalReply.SetReplyFormat(rfIndentMidLines);
  entry("P@SW").HelpVisible = false;

  const bool fips = false;
  auto tls = [this] { return IsTLSSupported(); };
  entry("SIZE").Offered = [this] { return static_cast<bool>(OnGetFileSize); };
  entry("MDTM").Offered = [this] { return static_cast<bool>(OnGetFileDate); };
  for (const char* name : {"AUTH", "PBSZ", "PROT", "CCC", "MIC", "CONF", "ENC", "SSCN", "CPSV"}) {
    entry(name).Offered = tls;
  }
  entry("MFMT").Offered = [this] { return static_cast<bool>(OnSetModifiedTime); };
  entry("MFF").Offered = entry("MFMT").Offered;
  entry("MFCT").Offered = nullptr;  // always listed; served only with its event
  for (const char* name : {"MD5", "MMD5", "XCRC", "XMD5"}) {
    entry(name).Offered = [this, fips] { return !fips && static_cast<bool>(OnCRCFile); };
  }
  for (const char* name : {"XSHA1", "XSHA256", "XSHA512"}) {
    entry(name).Offered = [this] { return static_cast<bool>(OnCRCFile); };
  }
  entry("COMB").Offered = [this] { return static_cast<bool>(OnCombineFiles); };
  entry("AVBL").Offered = [this] { return static_cast<bool>(OnAvailDiskSpace); };
  entry("DSIZ").Offered = [this] { return static_cast<bool>(OnCompleteDirSize); };
  entry("RMDA").Offered = [this] { return static_cast<bool>(OnRemoveDirectoryAll); };
  entry("HOST").Offered = [this] { return static_cast<bool>(OnHostCheck); };
  entry("XAUT").Offered = [] { return false; };  // no XAUT support is announced

  // MFCT is listed by HELP but served only with its event.
  TIdCommandHandler& mfct = entry("MFCT");
  mfct.OnCommand = [this](TIdCommand& command) {
    if (!IsAuthenticated(command)) return;
    if (!OnSetCreationTime) return CmdSyntaxError(command);
    CommandWithoutEngine(command);
  };

  // The data-channel table.
  TIdCommandHandler& abor = DataChannelCommands.Add();
  abor.Command = "ABOR";
  abor.ExceptionReply.SetNumericCode(550);
  abor.OnCommand = [this](TIdCommand& command) { CommandABOR(command); };
  TIdCommandHandler& stat = DataChannelCommands.Add();
  stat.Command = "STAT";
  stat.ExceptionReply.SetNumericCode(450);
  stat.OnCommand = [this](TIdCommand& command) { CommandSTAT(command); };

  // The SITE table.
  struct SiteRow {
    const char* command;
    const char* help;
    int exception_code;
    Handler handler;
  };
  const SiteRow site_rows[] = {
      {"HELP", "Syntax: SITE HELP [ <sp> <string> ]", 501, &T::CommandSiteHELP},
      {"ATTRIB", "Syntax: SITE ATTRIB<SP>Attribs<SP>Filename", 501, nullptr},
      {"UMASK", "Syntax: SITE UMASK", 501, nullptr},
      {"CHMOD", "Syntax: SITE CHMOD<SP>Permission numbers<SP>Filename", 501, nullptr},
      {"CHOWN", "Syntax: SITE CHOWN<SP>Owner[:Group]<SP>Filename<CRLF>", 501, nullptr},
      {"CHGRP", "Syntax: SITE CHGRP<SP>Group<SP>Filename<CRLF>", 501, nullptr},
      {"DIRSTYLE", "Syntax: SITE DIRSTYLE (toggle directory format)", 501, nullptr},
      {"ZONE", "Syntax: SITE ZONE (returns the server offset from GMT)", 530, &T::CommandSiteZONE},
      {"UTIME",
       "Syntax:  SITE UTIME <file> <access-time> <modification-time> <creation time>\n"
       "         Each timestamp must be in the format YYYYMMDDhhmmss",
       530, &T::CommandSiteUTIME},
  };
  for (const SiteRow& row : site_rows) {
    TIdCommandHandler& sub = SITECommands.Add();
    sub.Command = row.command;
    sub.Description = SplitLines(row.help);
    sub.ExceptionReply.SetNumericCode(row.exception_code);
    if (row.handler != nullptr) {
      const Handler handler = row.handler;
      sub.OnCommand = [this, handler](TIdCommand& command) { (this->*handler)(command); };
    }
  }
  SITECommands.Find("UTIME")->NormalReply.SetReply(200, "Date/time changed okay.");
  auto site_refusal = [this](bool needs_login) {
    return [this, needs_login](TIdCommand& command) {
      if (needs_login && !IsAuthenticated(command)) return;
      command.Reply().Assign(ReplyUnknownSITCommand);
    };
  };
  for (const char* name : {"ATTRIB", "CHMOD", "CHOWN", "CHGRP"}) {
    SITECommands.Find(name)->OnCommand = site_refusal(true);
  }
  SITECommands.Find("DIRSTYLE")->OnCommand = site_refusal(false);
  SITECommands.Find("UMASK")->OnCommand = [](TIdCommand& command) {
    if (!IsAuthenticated(command)) return;
    CmdNotImplemented(command);
  };

  // The OPTS table.
  for (const char* name : {"MLST", "MODE Z", "UTF-8", "UTF8"}) {
    TIdCommandHandler& sub = OPTSCommands.Add();
    sub.Command = name;
    sub.ExceptionReply.SetNumericCode(501);
  }
  OPTSCommands.Find("MLST")->OnCommand = [this](TIdCommand& command) { CommandOptsMLST(command); };
  OPTSCommands.Find("MODE Z")->OnCommand = [this](TIdCommand& command) {
    CommandOptsModeZ(command);
  };
  for (const char* name : {"UTF-8", "UTF8"}) {
    OPTSCommands.Find(name)->OnCommand = [this](TIdCommand& command) { CommandOptsUTF8(command); };
  }
}

void TIdFTPServer::CommandWithoutEngine(TIdCommand& command) { CmdNotImplemented(command); }

}  // namespace quillbox::ftp
