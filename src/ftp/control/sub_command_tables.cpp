/*
 * Fills the server's tables of commands allowed during a transfer, of SITE subcommands and of OPTS
 * options. Each entry gets its name, the code of its exception reply and an OnCommand closure.
 * Those closures hold the server's this pointer, so they must not run after the server is gone.
 */
#include "ftp/control/ftp_server.h"

namespace quillbox::ftp {

// The commands answered while a transfer runs; every other line waits for its end.
void FtpServer::AddDataChannelCommands() {
  CommandHandler& abor = data_channel_commands_.Add();
  abor.command_ = "ABOR";
  abor.exception_reply_.SetNumericCode(550);
  abor.OnCommand = [this](Command& command) { CommandABOR(command); };
  CommandHandler& stat = data_channel_commands_.Add();
  stat.command_ = "STAT";
  stat.exception_reply_.SetNumericCode(450);
  stat.OnCommand = [this](Command& command) { CommandSTAT(command); };
}

// The subcommands of SITE.
void FtpServer::AddSiteCommands() {
  using Handler = void (FtpServer::*)(Command&);
  using T = FtpServer;
  // One SITE subcommand. A null handler means that OnCommand is assigned by name after the loop; a
  // new row needs one or the other.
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
      // 550: what the handler refuses is a file it may not change, not a syntax error.
      {"CHMOD", "Syntax: SITE CHMOD<SP>Permission numbers<SP>Filename", 550, &T::CommandSiteCHMOD},
      {"CHOWN", "Syntax: SITE CHOWN<SP>Owner[:Group]<SP>Filename<CRLF>", 501, nullptr},
      {"CHGRP", "Syntax: SITE CHGRP<SP>Group<SP>Filename<CRLF>", 501, nullptr},
      {"DIRSTYLE", "Syntax: SITE DIRSTYLE (toggle directory format)", 501, nullptr},
      {"ZONE", "Syntax: SITE ZONE (returns the server offset from GMT)", 530, &T::CommandSiteZONE},
      // 550 as for CHMOD.
      {"UTIME",
       "Syntax:  SITE UTIME <file> <access-time> <modification-time> <creation time>\n"
       "         Each timestamp must be in the format YYYYMMDDhhmmss",
       550, &T::CommandSiteUTIME},
  };
  for (const SiteRow& row : site_rows) {
    CommandHandler& sub = site_commands_.Add();
    sub.command_ = row.command;
    // SplitLines turns the line break in UTIME's help into two description lines.
    sub.description_ = SplitLines(row.help);
    sub.exception_reply_.SetNumericCode(row.exception_code);
    if (row.handler != nullptr) {
      // The closure outlives site_rows, which ends with this function, so it copies the member
      // pointer instead of referring to the row.
      const Handler handler = row.handler;
      sub.OnCommand = [this, handler](Command& command) { (this->*handler)(command); };
    }
  }
  // Find's result is used unchecked here and below, so renaming a row means changing its lookup as
  // well.
  site_commands_.Find("UTIME")->normal_reply_.SetReply(200, "Date/time changed okay.");
  // Builds a handler that refuses the subcommand. The inner closure copies needs_login and this,
  // so it stays usable once site_refusal is gone. The reply is copied from
  // reply_unknown_site_command_ when the command runs, not when the table is built.
  auto site_refusal = [this](bool needs_login) {
    return [this, needs_login](Command& command) {
      if (needs_login && !IsAuthenticated(command)) return;
      command.Reply().Assign(reply_unknown_site_command_);
    };
  };
  for (const char* name : {"ATTRIB", "CHOWN", "CHGRP"}) {
    site_commands_.Find(name)->OnCommand = site_refusal(true);
  }
  // DIRSTYLE gets the same refusal as the three above, but without the login check.
  site_commands_.Find("DIRSTYLE")->OnCommand = site_refusal(false);
  site_commands_.Find("UMASK")->OnCommand = [](Command& command) {
    if (!IsAuthenticated(command)) return;
    ReplyNotImplemented(command);
  };
}

// The options of OPTS.
void FtpServer::AddOptsCommands() {
  // The names are added first, as the lookups below depend on them. "MODE Z" is a single entry
  // with a space in its name, and both spellings of UTF-8 lead to the same handler.
  for (const char* name : {"MLST", "MODE Z", "UTF-8", "UTF8"}) {
    CommandHandler& sub = opts_commands_.Add();
    sub.command_ = name;
    sub.exception_reply_.SetNumericCode(501);
  }
  opts_commands_.Find("MLST")->OnCommand = [this](Command& command) { CommandOptsMLST(command); };
  opts_commands_.Find("MODE Z")->OnCommand = [this](Command& command) {
    CommandOptsModeZ(command);
  };
  for (const char* name : {"UTF-8", "UTF8"}) {
    opts_commands_.Find(name)->OnCommand = [this](Command& command) { CommandOptsUTF8(command); };
  }
}

}  // namespace quillbox::ftp
