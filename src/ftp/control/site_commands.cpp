/*
 * Answers SITE by passing the rest of its line to the table of subcommands, and builds the replies
 * of SITE HELP and SITE ZONE.
 */
#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "ftp/control/command_replies.h"
#include "ftp/control/control_commands.h"
#include "ftp/control/ftp_server.h"

namespace quillbox::ftp {

void ControlCommands::CommandSITE(Command& command) {
  command.Reply().Clear();
  // The answer comes from the subcommand or from ReplySyntaxError below, so SITE adds none itself.
  command.perform_reply_ = false;
  if (site_commands_->HandleCommand(command.Session(), command.UnparsedParams())) return;
  ReplySyntaxError(command.Session(), command.Handler().command_ + " " + command.UnparsedParams());
}

void ControlCommands::CommandSiteHELP(Command& command) {
  if (!IsAuthenticated(command)) return;
  std::vector<std::string> names = server_.CollectFeatures(command.Session()).site;
  if (server_.Options().dir_format_ == DirFormat::DOS) names.emplace_back("DIRSTYLE");
  // Sorting comes after DIRSTYLE is appended, so that it lands in its alphabetical place.
  std::sort(names.begin(), names.end());
  command.Reply().SetReply(214, "The following SITE commands are supported:\r\n" + HelpText(names));
}

void ControlCommands::CommandSiteZONE(Command& command) {
  // The offset of local time from UTC now, daylight saving included.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // tm_gmtoff is in seconds east of UTC: 3600 gives "UTC+60", -18000 gives "UTC-300", its minus
  // sign coming from to_string.
  const long minutes = local.tm_gmtoff / 60;
  command.Reply().SetReply(210, (minutes < 0 ? "UTC" : "UTC+") + std::to_string(minutes));
}

}  // namespace quillbox::ftp
