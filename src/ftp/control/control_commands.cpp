/*
 * Fills the server's three command tables: the main one, that of the SITE subcommands and that of
 * OPTS. The first two are built in two steps: rows give each command its name, help text, login
 * rule and handler, then single entries, looked up by name, get the fixed replies or handlers that
 * the rows leave out. Commands known but not served stand in the same tables. AddFeatures
 * separately adds what this set announces.
 */
#include "ftp/control/control_commands.h"

#include <initializer_list>
#include <string>

#include "ftp/control/command_replies.h"
#include "ftp/control/ftp_server.h"

namespace quillbox::ftp {

// Keeps pointers to the SITE and OPTS tables, while the entries call back into this object; tables
// and object therefore have to stay in place for as long as commands run. Both pointers are null
// until this has been called.
void ControlCommands::Register(CommandTables& tables) {
  AddMainCommands(tables.main);
  AddSiteCommands(tables.site);
  AddOptsCommands(tables.opts);
  site_commands_ = &tables.site;
  opts_commands_ = &tables.opts;
}

// The commands of the control connection. Those of TLS, hashes and the mail
// commands are known but not served: each answers as a server without them.
void ControlCommands::AddMainCommands(CommandHandlers& table) {
  using T = ControlCommands;
  using L = Login;
  using U = Unavailable;
  // A null handler means that no method here answers: the reply is one set below, as for QUIT and
  // NOOP, or follows from the Unavailable value, as for AUTH and PROT. Login::InHandler leaves the
  // login test to the handler, so CommandMFCT, for one, begins with it. The "*" stands on just
  // those rows whose help text says unimplemented, ACCT among them although it has a handler.
  const CommandRow<ControlCommands> rows[] = {
      {"USER", "Syntax: USER <sp> username", L::None, 0, &T::CommandUSER},
      {"PASS", "Syntax: PASS <sp> password", L::None, 0, &T::CommandPASS},
      {"ACCT", "ACCT        (specify account); unimplemented.", L::None, 0, &T::CommandACCT,
       U::Serve, "*"},
      {"SMNT", "SMNT        (structure mount); unimplemented.", L::None, 0, nullptr, U::Serve, "*"},
      {"QUIT", "Syntax: QUIT (terminate service)", L::None, 0, nullptr},
      {"REIN", "Syntax: REIN (reinitialize server state)", L::InHandler, 0, &T::CommandREIN},
      {"SITE", "Syntax: SITE (site-specific commands)", L::None, 501, &T::CommandSITE},
      {"SYST", "Syntax: SYST (get type of operating system)", L::InHandler, 501, &T::CommandSYST},
      {"NOOP", "Syntax: NOOP", L::None, 550, nullptr},
      {"FEAT", "Syntax: FEAT (returns feature list)", L::None, 501, &T::CommandFEAT},
      {"OPTS", "Syntax: OPTS <sp> command [<sp> options]", L::None, 501, &T::CommandOPTS},
      {"AUTH", "Syntax: AUTH <sp> mechanism-name", L::None, 501, nullptr, U::SyntaxError},
      {"PBSZ", "Syntax: PBSZ <sp> protection buffer size", L::None, 501, nullptr, U::SyntaxError},
      {"PROT", "Syntax: PROT <sp> protection code", L::None, 501, nullptr, U::NotImplemented},
      {"CCC", "Syntax: CCC (clear command channel)", L::AfterAvailability, 0, nullptr,
       U::SyntaxError},
      {"MIC", "MIC         (integrity protected command); unimplemented.", L::None, 0, nullptr,
       U::SyntaxError, "*"},
      {"CONF", "CONF        (confidentiality protected command); unimplemented.", L::None, 0,
       nullptr, U::SyntaxError, "*"},
      {"ENC", "ENC         (privacy protected command); unimplemented.", L::None, 0, nullptr,
       U::SyntaxError, "*"},
      {"MFCT", "Syntax: MFCT [ATime] [Path-name]", L::InHandler, 550, &T::CommandMFCT},
      {"MFF", "Syntax: MFF [ mff-facts ] SP path-name", L::AfterAvailability, 550, nullptr,
       U::SyntaxError},
      {"MD5", "Syntax: MD5 [Pathname]", L::First, 504, nullptr, U::SyntaxError},
      {"MMD5", "Syntax: MMD5 [Filepath1], [Filepath2] [...]", L::First, 504, nullptr,
       U::SyntaxError},
      {"XCRC", "Syntax: XCRC \"[file-name]\" [start] [finish]", L::AfterAvailability, 550, nullptr,
       U::SyntaxError},
      {"COMB", "Syntax: COMB \"[file-name]\" [start] [finish]", L::AfterAvailability, 550, nullptr,
       U::NotImplemented},
      {"SSCN", "Syntax: SSCN [ON|OFF]", L::AfterAvailability, 550, nullptr, U::NotImplemented},
      {"CPSV", "Syntax: CPSV (set server in passive mode with SSL Connect)", L::None, 0, nullptr,
       U::SyntaxError},
      {"XMD5", "Syntax: XMD5 \"[filename]\" [start] [finish]", L::AfterAvailability, 550, nullptr,
       U::SyntaxError},
      {"XSHA1", "Syntax: XSHA1 \"[filename]\" [start] [finish]", L::AfterAvailability, 550, nullptr,
       U::SyntaxError},
      {"XSHA256", "Syntax: XSHA256 \"[filename]\" [start] [finish]", L::AfterAvailability, 550,
       nullptr, U::SyntaxError},
      {"XSHA512", "Syntax: XSHA512 \"[filename]\" [start] [finish]", L::AfterAvailability, 550,
       nullptr, U::SyntaxError},
      {"AVBL",
       "Syntax: AVBL [<sp> dirpath] (returns the number of bytes available for uploading in the "
       "directory or current working directory)",
       L::FirstAs550, 500, nullptr, U::NotImplemented},
      {"DSIZ",
       "DSIZ [<sp> dirpath] (returns the number of bytes in the directory or current working "
       "directory, including sub directories)",
       L::FirstAs550, 500, nullptr, U::NotImplemented},
      {"RMDA", "RMDA <sp> pathname (deletes (removes) the specified directory and it s contents)",
       L::FirstAs550, 550, nullptr, U::NotImplemented},
      {"CLNT", "Syntax: CLNT<space><clientname>", L::None, 550, &T::CommandCLNT},
      {"HOST", "Syntax: HOST <sp> domain (select a domain prior to logging in)", L::None, 504,
       nullptr, U::SyntaxError},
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
  // The rows have to be in the table before the code below looks entries up by name. Find's result
  // is used there without a test, so a row renamed or removed above has to be changed there too.
  AddCommandRows<ControlCommands>(table, *this, rows);

  // Fixed replies, visibility and availability rules.
  auto entry = [&table](const char* command) -> CommandHandler& { return *table.Find(command); };
  auto not_implemented_text = [](const char* command) {
    return std::string("\"") + command + "\" Command not implemented.";
  };
  // SMNT is no mail command but gets the same kind of reply. MAIL, for example, answers 502 with
  // the text "MAIL" Command not implemented., quotes included. ACCT is left out because its row
  // names a handler.
  for (const char* mail : {"SMNT", "MLFL", "MAIL", "MSND", "MSOM", "MSAM", "MRSQ", "MRCP"}) {
    entry(mail).normal_reply_.SetReply(502, not_implemented_text(mail));
  }
  entry("QUIT").normal_reply_.SetReply(221, "Goodbye.");
  entry("QUIT").disconnect_ = true;
  entry("NOOP").normal_reply_.SetReply(200, "NOOP Command successful.");
  entry("CLNT").normal_reply_.SetReply(200, "Noted.");
  entry("HELP").normal_reply_.SetNumericCode(214);
  entry("SSCN").normal_reply_.SetNumericCode(200);
  // RFC 2389 has each feature line begin with a space, between an opening and a closing line that
  // do not.
  entry("FEAT").normal_reply_.SetFormat(ReplyFormat::IndentMidLines);

  entry("XAUT").offered_ = [] { return false; };  // no XAUT support is announced
}

// The subcommands of SITE served here; the file commands add theirs.
void ControlCommands::AddSiteCommands(CommandHandlers& table) {
  using T = ControlCommands;
  // The null handlers are filled in below, since those answers are lambdas and not methods of this
  // class.
  const CommandRow<ControlCommands> rows[] = {
      {"HELP", "Syntax: SITE HELP [ <sp> <string> ]", Login::None, 501, &T::CommandSiteHELP},
      {"ATTRIB", "Syntax: SITE ATTRIB<SP>Attribs<SP>Filename", Login::InHandler, 501, nullptr},
      {"UMASK", "Syntax: SITE UMASK", Login::InHandler, 501, nullptr},
      {"CHOWN", "Syntax: SITE CHOWN<SP>Owner[:Group]<SP>Filename<CRLF>", Login::InHandler, 501,
       nullptr},
      {"CHGRP", "Syntax: SITE CHGRP<SP>Group<SP>Filename<CRLF>", Login::InHandler, 501, nullptr},
      {"DIRSTYLE", "Syntax: SITE DIRSTYLE (toggle directory format)", Login::None, 501, nullptr},
      {"ZONE", "Syntax: SITE ZONE (returns the server offset from GMT)", Login::None, 530,
       &T::CommandSiteZONE},
  };
  AddCommandRows<ControlCommands>(table, *this, rows);
  // Holds no state and is copied into each closure that uses it, so nothing refers to this local
  // after the function returns.
  auto refuse = [](Command& command) { ReplyUnknownSiteCommand(command); };
  // These rows are marked Login::InHandler, hence the login test has to be made here. A client
  // that is not logged in is stopped by IsAuthenticated and does not reach the refusal. DIRSTYLE,
  // marked Login::None, is refused without the test.
  for (const char* name : {"ATTRIB", "CHOWN", "CHGRP"}) {
    table.Find(name)->OnCommand = [refuse](Command& command) {
      if (IsAuthenticated(command)) refuse(command);
    };
  }
  table.Find("DIRSTYLE")->OnCommand = refuse;
  table.Find("UMASK")->OnCommand = [](Command& command) {
    if (IsAuthenticated(command)) ReplyNotImplemented(command);
  };
}

// Both spellings get an entry with the same handler, so a client may send either OPTS UTF8 or OPTS
// UTF-8. The help text is empty.
void ControlCommands::AddOptsCommands(CommandHandlers& table) {
  for (const char* name : {"UTF-8", "UTF8"}) {
    AddCommandEntry(table, name, "", 501, "", Login::None, Unavailable::Serve,
                    [this](Command& command) { CommandOptsUTF8(command); });
  }
}

// The session is not looked at, so each connection is told the same. Entries are appended, and
// what other sets have put into the lists stays. ZONE is the one SITE command announced; those
// refused above are left out.
void ControlCommands::AddFeatures(const FtpSession&, Features& features) const {
  for (const char* line : {"CLNT", "TVFS", "UTF8"}) features.lines.emplace_back(line);
  features.opts.emplace_back("UTF8");
  features.site.emplace_back("ZONE");
}

// MFCT is listed by HELP, but nothing here sets a creation time.
void ControlCommands::CommandMFCT(Command& command) {
  // The login test comes first, as the row's Login::InHandler demands; a logged-in client then
  // gets a syntax error whatever the arguments.
  if (IsAuthenticated(command)) ReplySyntaxError(command);
}

}  // namespace quillbox::ftp
