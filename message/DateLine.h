// The Date line of a composed message, in the local time zone.
#pragma once

#include <ctime>
#include <string>

namespace mailagent {

// "Date: DD Mon YYYY HH:MM:SS +HHMM\r\n" for `now` in the local time zone, the
// zone settings re-read first. The zone is the written time's true offset
// from UTC (daylight saving time included, half-hour zones as +0530). Empty
// when `now` has no local time or falls before the year 0.
std::string DateLine(std::time_t now);

}  // namespace mailagent
