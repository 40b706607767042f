/*
 * Checks the Date header line for given moments in given time zones, from UTC offsets and daylight
 * saving to unusual years. Each case sets its zone before the line is written, since DateLine
 * works in local time.
 */
#include <gtest/gtest.h>

#include <limits>

#include "DateLine.h"
#include "test_message_zone.h"

namespace mailagent {
namespace {

struct DateCase {
    const char* zone;  // POSIX TZ rules, so no time zone database is needed
    std::time_t now;
    const char* line;
};

// POSIX offsets count westward, so "EST5" gives -0500 and "IST-5:30" gives +0530. In the latter,
// 20:00 UTC on 31 December is 01:30 the next day, which moves day, month and year together. The
// rule with two dates has summer time from March to October, hence +0100 in January and +0200 in
// July.
TEST(MessageDateTest, WritesLocalTimeWithItsTrueOffset)
{
    const DateCase cases[] = {
        {"UTC0", UtcTime(2008, 3, 5, 9, 5, 7), "Date: 05 Mar 2008 09:05:07 +0000\r\n"},
        {"UTC0", UtcTime(2000, 12, 31, 0, 0, 0), "Date: 31 Dec 2000 00:00:00 +0000\r\n"},
        {"EST5", UtcTime(2008, 1, 10, 5, 0, 0), "Date: 10 Jan 2008 00:00:00 -0500\r\n"},
        {"IST-5:30", UtcTime(2008, 12, 31, 20, 0, 0), "Date: 01 Jan 2009 01:30:00 +0530\r\n"},
        {"NST3:30", UtcTime(2008, 6, 1, 12, 0, 0), "Date: 01 Jun 2008 08:30:00 -0330\r\n"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", UtcTime(2008, 1, 15, 12, 0, 0), "Date: 15 Jan 2008 13:00:00 +0100\r\n"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", UtcTime(2008, 7, 15, 12, 0, 0), "Date: 15 Jul 2008 14:00:00 +0200\r\n"},
        {"CET-1", UtcTime(2008, 3, 5, 13, 3, 9), "Date: 05 Mar 2008 14:03:09 +0100\r\n"},
        // The year keeps all its digits, and at least four.
        {"UTC0", UtcTime(1999, 12, 31, 23, 59, 59), "Date: 31 Dec 1999 23:59:59 +0000\r\n"},
        {"UTC0", UtcTime(2100, 1, 1, 0, 0, 0), "Date: 01 Jan 2100 00:00:00 +0000\r\n"},
        {"UTC0", UtcTime(999, 6, 1, 0, 0, 0), "Date: 01 Jun 0999 00:00:00 +0000\r\n"},
        {"UTC0", UtcTime(12345, 6, 1, 0, 0, 0), "Date: 01 Jun 12345 00:00:00 +0000\r\n"},
    };
    for (const DateCase& c : cases) {
        const ScopedTimeZone zone(c.zone);
        EXPECT_EQ(DateLine(c.now), c.line) << c.zone;
    }
}

// A time that cannot be broken down into a date gives an empty string, which lets a caller append
// the result unchecked.
TEST(MessageDateTest, NoLineForATimeWithoutLocalTime)
{
    const ScopedTimeZone zone("UTC0");
    EXPECT_EQ(DateLine(std::numeric_limits<std::time_t>::max()), "");
}

}  // namespace
}  // namespace mailagent
