#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "ftp/control/ftp_server.h"
#include "ftp/control/text_util.h"
#include "ftp/data/file_time.h"

namespace quillbox::ftp {

namespace {

// Characters from..from+1 (1-based) of a time stamp as a number; non-digits
// and missing characters count as 0.
int TwoDigits(const std::string& stamp, size_t from) {
  int value = 0;
  for (size_t i = from - 1; i < from + 1; ++i) {
    const char c = i < stamp.size() ? stamp[i] : '0';
    value = value * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
  }
  return value;
}

bool IsTimeStamp(const std::string& stamp) {
  const int month = TwoDigits(stamp, 5), day = TwoDigits(stamp, 7), hour = TwoDigits(stamp, 9),
            minute = TwoDigits(stamp, 11), second = TwoDigits(stamp, 13);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 24 && minute <= 59 &&
         second <= 59;
}

// The two things SITE UTIME needs, whichever form the client sent.
struct UtimeRequest {
  std::string modified;  // the time stamp as sent
  std::string path;
};

// ncftp's form "path atime mtime ctime UTC": the text ends in three 14-digit
// stamps and "UTC", and everything before them, blanks included, is the path.
std::optional<UtimeRequest> ParseLongUtime(std::string_view params) {
  std::array<std::string_view, 4> tail;  // atime, mtime, ctime, "UTC"
  for (auto word = tail.rbegin(); word != tail.rend(); ++word) {
    const size_t blank = params.rfind(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    *word = params.substr(blank + 1);
    params = params.substr(0, blank);
  }
  if (params.empty() || !EqualsNoCase(tail[3], "UTC")) return std::nullopt;
  for (size_t i = 0; i < 3; ++i) {
    if (tail[i].size() != 14 || tail[i].find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
  }
  return UtimeRequest{std::string(tail[1]), std::string(params)};
}

// An octal mode of one to four digits, as 644 or 0755.
std::optional<uint32_t> ParseOctalMode(std::string_view text) {
  if (text.empty() || text.size() > 4 || text.find_first_not_of("01234567") != std::string::npos) {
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
  if (site_commands_.HandleCommand(command.Context(), command.UnparsedParams())) return;
  CmdSyntaxError(command.Context(), command.Handler().command_ + " " + command.UnparsedParams());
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

void FtpServer::CommandSiteUTIME(Command& command) {
  if (!IsAuthenticated(command)) return;
  const std::string& params = command.UnparsedParams();
  std::optional<UtimeRequest> request;
  if (OnSetModifiedTime) request = ParseLongUtime(params);
  if (!request) {
    // The short form "YYYYMMDDhhmmss path", the time in UTC.
    if (command.Params().empty() || !IsTimeStamp(command.Params().front())) {
      return CmdSyntaxError(command);
    }
    if (!OnSetModifiedTime) return command.Reply().Assign(reply_unknown_site_command_);
    const size_t blank = params.find(' ');
    if (blank == std::string::npos || blank + 1 == params.size()) {
      return CmdInvalidParamNum(command);
    }
    request = UtimeRequest{params.substr(0, blank), params.substr(blank + 1)};
  }
  const std::optional<std::chrono::sys_seconds> modified = ParseFileTime(request->modified);
  if (!modified) return command.Reply().SetReply(501, kInvalidFileTimeText);
  FtpSession& context = command.Context();
  OnSetModifiedTime(context, DoProcessPath(context, request->path), *modified);
}

void FtpServer::CommandSiteCHMOD(Command& command) {
  if (!IsAuthenticated(command)) return;
  if (!OnSiteCHMOD) return command.Reply().Assign(reply_unknown_site_command_);
  const std::string& params = command.UnparsedParams();
  const size_t blank = params.find(' ');
  if (blank == std::string::npos || blank + 1 == params.size()) return CmdInvalidParamNum(command);
  const std::optional<uint32_t> mode = ParseOctalMode(std::string_view(params).substr(0, blank));
  if (!mode) {
    command.Reply().SetReply(501, "Invalid mode: permission numbers are octal, as 644 or 0755.");
    return;
  }
  FtpSession& context = command.Context();
  OnSiteCHMOD(context, DoProcessPath(context, params.substr(blank + 1)), *mode);
  command.Reply().SetReply(200, "SITE CHMOD command successful.");
}

}  // namespace quillbox::ftp
