#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "ftp/control/command_replies.h"
#include "ftp/control/ftp_server.h"
#include "ftp/control/text_util.h"
#include "ftp/data/data_commands.h"
#include "ftp/data/file_time.h"

namespace quillbox::ftp {

namespace {

constexpr char kInvalidFileTimeText[] = "Invalid time stamp: expected YYYYMMDDHHMMSS (UTC).";

bool AllDigits(std::string_view text) {
  return text.find_first_not_of("0123456789") == std::string_view::npos;
}

int DecimalValue(std::string_view digits) {
  int value = 0;
  for (const char c : digits) value = value * 10 + (c - '0');
  return value;
}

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

// The loose check SITE UTIME makes of its short form's stamp before anything
// else: what fails it is a syntax error, what passes it still has to parse.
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
    if (tail[i].size() != 14 || !AllDigits(tail[i])) return std::nullopt;
  }
  return UtimeRequest{std::string(tail[1]), std::string(params)};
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

void DataCommands::CommandMDTM(Command& command) {
  FtpSession& session = command.Session();
  if (command.UnparsedParams().empty()) return ReplyWrongArgumentCount(command);
  const std::chrono::sys_seconds modified =
      events_.FileDate(session, server_.ResolvePath(session, command.UnparsedParams()));
  command.Reply().SetReply(213, FormatFileTime(modified));
}

void DataCommands::CommandMFMT(Command& command) {
  FtpSession& session = command.Session();
  const std::string& params = command.UnparsedParams();
  const size_t blank = params.find(' ');
  if (blank == std::string::npos || blank + 1 == params.size()) {
    return ReplyWrongArgumentCount(command);
  }
  const std::optional<std::chrono::sys_seconds> wanted = ParseFileTime(params.substr(0, blank));
  if (!wanted) {
    command.Reply().SetReply(501, kInvalidFileTimeText);
    return;
  }
  const std::string path = params.substr(blank + 1);
  // The answer is the time the file got, which a client keeping a mirror
  // compares with its own: not the one asked for, when the two differ.
  const std::chrono::sys_seconds modified =
      events_.SetModifiedTime(session, server_.ResolvePath(session, path), *wanted);
  command.Reply().SetReply(213, "Modify=" + FormatFileTime(modified) + "; " + path);
}

void DataCommands::CommandSiteUTIME(Command& command) {
  if (!IsAuthenticated(command)) return;
  const std::string& params = command.UnparsedParams();
  std::optional<UtimeRequest> request = ParseLongUtime(params);
  if (!request) {
    // The short form "YYYYMMDDhhmmss path", the time in UTC.
    if (command.Params().empty() || !IsTimeStamp(command.Params().front())) {
      return ReplySyntaxError(command);
    }
    const size_t blank = params.find(' ');
    if (blank == std::string::npos || blank + 1 == params.size()) {
      return ReplyWrongArgumentCount(command);
    }
    request = UtimeRequest{params.substr(0, blank), params.substr(blank + 1)};
  }
  std::optional<std::chrono::sys_seconds> modified = ParseFileTime(request->modified);
  if (!modified) return command.Reply().SetReply(501, kInvalidFileTimeText);
  FtpSession& session = command.Session();
  events_.SetModifiedTime(session, server_.ResolvePath(session, request->path), *modified);
}

}  // namespace quillbox::ftp
