#include "DateLine.h"

#include <array>
#include <cstdlib>
#include <mutex>

namespace mailagent {

namespace {

constexpr std::array<const char*, 12> kMonths = {"Jan ", "Feb ", "Mar ", "Apr ", "May ", "Jun ",
                                                 "Jul ", "Aug ", "Sep ", "Oct ", "Nov ", "Dec "};
constexpr long kSecondsPerHour = 3600;
constexpr long kSecondsPerMinute = 60;
constexpr int kTmYearBase = 1900;
constexpr int kYearDigitsKept = 100;  // the year is written with its last two digits

void AppendTwoDigits(std::string& out, long value)
{
    out.push_back(static_cast<char>('0' + value / 10 % 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

void AppendZone(std::string& out, long secondsEast)
{
    out += secondsEast < 0 ? " -" : " +";
    const long magnitude = std::labs(secondsEast);
    AppendTwoDigits(out, magnitude / kSecondsPerHour);
    AppendTwoDigits(out, magnitude % kSecondsPerHour / kSecondsPerMinute);
}

// glibc guards its zone state with a lock of its own that sanitizers cannot
// see; taking ours as well keeps two threads composing at once visibly apart.
std::mutex zoneMutex;

// The zone is read afresh for every message, so a changed TZ or zone file
// takes effect without a restart.
bool ToLocalTime(std::time_t now, std::tm& local)
{
    const std::lock_guard lock(zoneMutex);
    tzset();
    return localtime_r(&now, &local) != nullptr;
}

}  // namespace

std::string DateLine(std::time_t now)
{
    std::tm local{};
    if (!ToLocalTime(now, local)) {
        return {};
    }
    const int year = (local.tm_year + kTmYearBase) % kYearDigitsKept;
    std::string line = "Date: ";
    AppendTwoDigits(line, local.tm_mday);
    line += ' ';
    line += kMonths[static_cast<std::size_t>(local.tm_mon)];
    AppendTwoDigits(line, year < 0 ? -year : year);
    line += ' ';
    AppendTwoDigits(line, local.tm_hour);
    line += ':';
    AppendTwoDigits(line, local.tm_min);
    line += ':';
    AppendTwoDigits(line, local.tm_sec);
    AppendZone(line, local.tm_gmtoff);
    line += "\r\n";
    return line;
}

}  // namespace mailagent
