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
constexpr int kLeastYearDigits = 4;  // RFC 5322 section 3.3: year = 4*DIGIT

void AppendTwoDigits(std::string& out, long value)
{
    out.push_back(static_cast<char>('0' + value / 10 % 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

void AppendYear(std::string& out, long year)
{
    const std::string digits = std::to_string(year);
    out.append(digits.size() < kLeastYearDigits ? kLeastYearDigits - digits.size() : 0, '0');
    out += digits;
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
    const long year = static_cast<long>(local.tm_year) + kTmYearBase;
    if (year < 0) {
        return {};  // no form for a year before the common era
    }
    std::string line = "Date: ";
    AppendTwoDigits(line, local.tm_mday);
    line += ' ';
    line += kMonths[static_cast<std::size_t>(local.tm_mon)];
    AppendYear(line, year);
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
