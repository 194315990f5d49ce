#pragma once

#include <ctime>
#include <string>

namespace quillbox::log {

// The local date and time as the status log and the traffic log show it:
// day-month-two-digit-year without leading zeros on day and month, then a blank
// and hh:mm:ss unless the time is exactly midnight ("5-3-26 09:07:02", "5-3-26").
std::string DateTimeText(const std::tm& local_time);
std::string DateTimeTextNow();

}  // namespace quillbox::log
