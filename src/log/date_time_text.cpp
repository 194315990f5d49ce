/*
 * Formats a broken-down time in one buffer, the date first and the clock part appended at offset
 * n.
 */
#include "log/date_time_text.h"

#include <cstdio>

namespace quillbox::log {

std::string DateTimeText(const std::tm& t) {
  char text[64];
  // tm_mon counts from 0 and tm_year from 1900, so 126 prints as 26.
  int n = std::snprintf(text, sizeof text, "%d-%d-%02d", t.tm_mday, t.tm_mon + 1,
                        (t.tm_year + 1900) % 100);
  if (t.tm_hour != 0 || t.tm_min != 0 || t.tm_sec != 0) {
    std::snprintf(text + n, sizeof text - n, " %02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  }
  return text;
}

std::string DateTimeTextNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return DateTimeText(local);
}

}  // namespace quillbox::log
