#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

#include "ftp/control/ftp_server.h"

namespace quillbox::ftp {

namespace {

// An octal mode of one to four digits, as 644 or 0755.
std::optional<uint32_t> ParseOctalMode(std::string_view text) {
  if (text.empty() || text.size() > 4 ||
      text.find_first_not_of("01234567") != std::string_view::npos) {
    return std::nullopt;
  }
  uint32_t mode = 0;
  for (const char c : text) mode = mode * 8 + static_cast<uint32_t>(c - '0');
  return mode;
}

}  // namespace

void FtpServer::CommandSITE(Command& command) {
  command.Reply().Clear();
  command.perform_reply_ = false;
  if (site_commands_.HandleCommand(command.Session(), command.UnparsedParams())) return;
  ReplySyntaxError(command.Session(), command.Handler().command_ + " " + command.UnparsedParams());
}

void FtpServer::CommandSiteHELP(Command& command) {
  if (!IsAuthenticated(command)) return;
  std::vector<std::string> names;
  if (OnSetATTRIB) names.emplace_back("ATTRIB");
  if (OnSiteCHMOD) names.emplace_back("CHMOD");
  if (dir_format_ == DirFormat::DOS) names.emplace_back("DIRSTYLE");
  if (OnSiteUMASK) names.emplace_back("UMASK");
  if (OnSetModifiedTime) names.emplace_back("UTIME");
  names.emplace_back("ZONE");
  command.Reply().SetReply(214, "The following SITE commands are supported:\r\n" + HelpText(names));
}

void FtpServer::CommandSiteZONE(Command& command) {
  // The offset of local time from UTC now, daylight saving included.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  const long minutes = local.tm_gmtoff / 60;
  command.Reply().SetReply(210, (minutes < 0 ? "UTC" : "UTC+") + std::to_string(minutes));
}

void FtpServer::CommandSiteCHMOD(Command& command) {
  if (!IsAuthenticated(command)) return;
  if (!OnSiteCHMOD) return command.Reply().Assign(reply_unknown_site_command_);
  const std::string& params = command.UnparsedParams();
  const size_t blank = params.find(' ');
  if (blank == std::string::npos || blank + 1 == params.size())
    return ReplyWrongArgumentCount(command);
  const std::optional<uint32_t> mode = ParseOctalMode(std::string_view(params).substr(0, blank));
  if (!mode) {
    command.Reply().SetReply(501, "Invalid mode: permission numbers are octal, as 644 or 0755.");
    return;
  }
  FtpSession& session = command.Session();
  OnSiteCHMOD(session, ResolvePath(session, params.substr(blank + 1)), *mode);
  command.Reply().SetReply(200, "SITE CHMOD command successful.");
}

}  // namespace quillbox::ftp
