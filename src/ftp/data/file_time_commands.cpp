#include <cstdio>
#include <optional>
#include <string>

#include "ftp/control/ftp_server.h"
#include "ftp/data/file_time.h"

namespace quillbox::ftp {

namespace {

bool AllDigits(std::string_view text) {
  return text.find_first_not_of("0123456789") == std::string_view::npos;
}

int DecimalValue(std::string_view digits) {
  int value = 0;
  for (const char c : digits) value = value * 10 + (c - '0');
  return value;
}

}  // namespace

std::string FormatFileTime(std::chrono::sys_seconds time) {
  using namespace std::chrono;
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss<seconds> clock(time - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02u%02u%02d%02d%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

std::optional<std::chrono::sys_seconds> ParseFileTime(std::string_view text) {
  using namespace std::chrono;
  constexpr size_t kDigits = 14;
  if (text.size() > kDigits) {
    const std::string_view fraction = text.substr(kDigits);
    if (fraction.size() < 2 || fraction.front() != '.' || !AllDigits(fraction.substr(1))) {
      return std::nullopt;
    }
    text = text.substr(0, kDigits);
  }
  if (text.size() != kDigits || !AllDigits(text)) return std::nullopt;
  const year_month_day date{year(DecimalValue(text.substr(0, 4))),
                            month(static_cast<unsigned>(DecimalValue(text.substr(4, 2)))),
                            day(static_cast<unsigned>(DecimalValue(text.substr(6, 2))))};
  const int hour = DecimalValue(text.substr(8, 2));
  const int minute = DecimalValue(text.substr(10, 2));
  const int second = DecimalValue(text.substr(12, 2));
  if (!date.ok() || date.year() < year(1) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  return sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
}

void FtpServer::CommandMDTM(Command& command) {
  FtpSession& context = command.Context();
  if (command.UnparsedParams().empty()) return CmdInvalidParamNum(command);
  std::chrono::sys_seconds modified{};
  OnGetFileDate(context, DoProcessPath(context, command.UnparsedParams()), modified);
  command.Reply().SetReply(213, FormatFileTime(modified));
}

void FtpServer::CommandMFMT(Command& command) {
  FtpSession& context = command.Context();
  const std::string& params = command.UnparsedParams();
  const size_t blank = params.find(' ');
  if (blank == std::string::npos || blank + 1 == params.size()) {
    return CmdInvalidParamNum(command);
  }
  const std::optional<std::chrono::sys_seconds> modified = ParseFileTime(params.substr(0, blank));
  if (!modified) {
    command.Reply().SetReply(501, kInvalidFileTimeText);
    return;
  }
  const std::string path = params.substr(blank + 1);
  OnSetModifiedTime(context, DoProcessPath(context, path), *modified);
  command.Reply().SetReply(213, "Modify=" + FormatFileTime(*modified) + "; " + path);
}

}  // namespace quillbox::ftp
