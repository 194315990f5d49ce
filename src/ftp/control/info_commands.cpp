/*
 * Answers queries about the server's commands, system type and extensions, and takes the client's
 * options. HELP and FEAT build their text from the server's command table and collected features
 * at the time of the call, so what they list depends on what is offered then. OPTS passes its
 * parameters on to a command table of its own. The name encoding a client chooses is kept in the
 * session, where CheckNameEncoding() goes by it.
 */
#include <algorithm>
#include <cstdio>
#include <strings.h>

#include "ftp/control/command_replies.h"
#include "ftp/control/control_commands.h"
#include "ftp/control/ftp_server.h"
#include "ftp/control/text_util.h"

namespace quillbox::ftp {

std::string ControlCommands::HelpText(const std::vector<std::string>& names) {
  // Columns of ten; a name as wide as that still gets a blank, or it would
  // read as one word with the next (GETUSERRIGHT did).
  constexpr size_t kColumn = 10;
  auto cell = [](const std::string& name) {
    std::string text = name;
    // QUIT gets six blanks to fill the ten; a name of ten characters or more gets one.
    text.append(name.size() < kColumn ? kColumn - name.size() : 1, ' ');
    return text;
  };
  std::string out;
  const size_t n = names.size();
  // Fewer than six names would make rows zero below and print nothing, so they go on a single
  // line.
  if (n < 6) {
    out = "    ";
    for (const std::string& name : names) out += cell(name);
    return out + "\r";
  }
  const size_t rows = n / 6;
  const size_t extra = n % 6;
  for (size_t i = 0; i < rows; ++i) {
    out += "    ";
    // Names run down the columns: with 14 names rows is 2, so the first line takes indexes 0, 2,
    // 4, 6, 8 and 10 here, and the second 1, 3, 5, 7, 9 and 11.
    for (size_t column = 0; column < 6; ++column) out += cell(names[i + column * rows]);
    if (i < extra) out += cell(names[i + 6 * rows]);
    out += "\r";
  }
  return out;
}

void ControlCommands::CommandHELP(Command& command) {
  if (!command.Params().empty()) {
    const std::string& wanted = command.Params().front();
    const CommandHandler* entry = server_.MainCommands().Find(wanted);
    // A command that is hidden or not offered gets the same 502 as one that does not exist.
    if (entry != nullptr && entry->help_visible_ && entry->IsOffered()) {
      command.Reply().SetNumericCode(214);
      command.Reply().Text() = entry->description_;
    } else {
      command.Reply().SetReply(502, "Unknown command " + Upper(wanted) + ".");
    }
    return;
  }
  std::vector<std::string> names;
  for (const auto& entry : server_.MainCommands().Items()) {
    if (entry->help_visible_ && entry->IsOffered()) {
      names.push_back(entry->command_ + entry->help_super_script_);
    }
  }
  // HelpText() keeps the order it is given, so the sorting has to happen here; case is ignored.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
  });
  command.Reply().SetReply(
      214, "The following commands are recognized (* => unimplemented, + => extension).\r\n" +
               HelpText(names) + "\r\n");
}

void ControlCommands::CommandSYST(Command& command) {
  // Tested before the login, so a disabled SYST is answered as not implemented even to a client
  // that has not logged in.
  if (command.Session().user_security_.disable_syst_command_) return ReplyNotImplemented(command);
  if (!IsAuthenticated(command)) return;
  const char* system =
      server_.Options().dir_format_ == DirFormat::DOS ? "Windows_NT" : "UNIX Type: L8";
  command.Reply().SetReply(215, system);
}

void ControlCommands::CommandFEAT(Command& command) {
  const FtpSession& session = command.Session();
  Features features = server_.CollectFeatures(session);
  std::vector<std::string> lines = std::move(features.lines);
  std::sort(features.opts.begin(), features.opts.end());
  std::string opts = "OPTS";
  // Options UTF8 and MLST give the line "OPTS MLST;UTF8"; without any options the line is the bare
  // word.
  for (size_t i = 0; i < features.opts.size(); ++i) opts += (i == 0 ? " " : ";") + features.opts[i];
  lines.push_back(opts);
  std::string site = "SITE";
  // Unlike the options, the SITE names keep the order in which they were collected.
  for (size_t i = 0; i < features.site.size(); ++i) site += (i == 0 ? " " : ";") + features.site[i];
  lines.push_back(site);
  // Sorted before the heading, the RFC line and the closing line are added, since those must keep
  // their places at the top and bottom.
  std::sort(lines.begin(), lines.end());
  lines.insert(lines.begin(), "Extensions supported:");
  std::string rfc = "RFC 959 2389 ";
  if (session.user_security_.invalid_pass_delay_ != 0) rfc += "2577 ";
  rfc += "3659";
  lines.push_back(rfc);
  lines.push_back("End of extentions.");

  command.Reply().SetNumericCode(211);
  command.Reply().Text() = std::move(lines);
}

void ControlCommands::CommandOPTS(Command& command) {
  command.Reply().Clear();
  // The automatic reply is switched off before the nested dispatch, so when that returns false the
  // 501 has to be sent by hand.
  command.perform_reply_ = false;
  if (opts_commands_->HandleCommand(command.Session(), command.UnparsedParams())) return;
  command.Reply().SetReply(501, "Option not recognized.");
  command.SendReply();
}

void ControlCommands::CommandOptsUTF8(Command& command) {
  FtpSession& session = command.Session();
  const std::string value = Upper(Trim(command.UnparsedParams()));
  const bool dashed = command.Handler().command_ == "UTF-8";
  // The dashed spelling takes nothing or NLST; the other one needs ON or OFF. The value is already
  // trimmed and in upper case, so "on" passes as well.
  const bool valid = dashed ? value.empty() || value == "NLST" : value == "ON" || value == "OFF";
  if (!valid) {
    const std::string& line = command.RawLine();
    const size_t blank = line.find(' ');
    std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
    // Further blanks before the argument are dropped, and a rest made only of blanks is erased
    // whole. A raw line of "UTF8  maybe" gives "Invalid maybe options".
    rest.erase(0, rest.find_first_not_of(' ') == std::string::npos ? rest.size()
                                                                   : rest.find_first_not_of(' '));
    command.Reply().SetReply(501, "Invalid " + rest + " options");
    return;
  }
  // The dashed form has no OFF, so once valid it selects UTF-8; only OFF in the other form goes
  // back to eight-bit names.
  const bool utf8 = dashed || value == "ON";
  session.SetEncoding(utf8 ? TextEncoding::Utf8 : TextEncoding::EightBit);
  command.Reply().SetNumericCode(200);
}

void ControlCommands::CommandCLNT(Command& command) {
  server_.Events().ClientIdentified(command.Session(), command.UnparsedParams());
}

}  // namespace quillbox::ftp
