// calendar.h - dates and the PC's time message, plain C++ for the board and for tests on the PC.
//
//   DateTime            a local date and time, 2000-01-01 00:00:00 onwards; from a brace list,
//                       (year, month, day, hour, minute, second) as RTC libraries take it, or
//                       seconds since 1970; compared with == and <; 2000-01-01 by default
//   secondsSince2000    and dateTimeAt: the calendar (leap years, month ends, weekdays) as a count
//                       of seconds
//   isValidDateTime     whether every field is in range, the day within its month
//   formatDateTime      "08:05:09 21/03/2014", or "--:--:-- --/--/----" for a time not set
//   toBcd, fromBcd      two decimal digits in a byte, as the RTC's registers hold them
#ifndef CLOCK_COMPANION_CALENDAR_H
#define CLOCK_COMPANION_CALENDAR_H

#include <stdint.h>
#include <string.h>

// A sketch links many libraries into one global scope: all but the class ClockCompanion lives here.
namespace clock_companion {

const uint32_t secondsFrom1970To2000 = 946684800UL;

// For the library's own DateTimes, which it fills before it reads them: no sketch needs it.
struct LeftBlank {};

struct DateTime {
    // 2000-01-01 00:00:00, a Saturday, as RTClib's DateTime() starts.
    DateTime() : year(2000), month(1), day(1), hour(0), minute(0), second(0), dayOfTheWeek(6) {}
    // {2024, 3, 21, 8, 5, 9} too: the day of the week is worked out from the date.
    DateTime(uint16_t year_, uint8_t month_, uint8_t day_, uint8_t hour_ = 0, uint8_t minute_ = 0,
             uint8_t second_ = 0);
    // `unixTime` seconds after 1970 (as ClockCompanion::unixTime() gives them); before 2000, no
    // time: year 0.
    explicit DateTime(uint32_t unixTime);
    explicit DateTime(LeftBlank) {}

    // Seconds since 1970; 0 for no time (a year before 2000).
    uint32_t unixTime() const;

    // What dayOfTheWeek holds for no time (year 0): no day. A table of day names may end with it.
    static const uint8_t noDay = 7;

    uint16_t year;  // 2000 to 2099; 0 for no time, all its other fields 0
    uint8_t month;  // 1 to 12
    uint8_t day;    // 1 to 31
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    // 0 (Sunday) to 6 (Saturday), as C's tm_wday counts, worked out from the date; noDay for no
    // time.
    uint8_t dayOfTheWeek;
};

// Earlier and later by their fields from the year to the second; no time (year 0) comes before
// every date.
bool operator==(const DateTime& a, const DateTime& b);
bool operator<(const DateTime& a, const DateTime& b);
inline bool operator!=(const DateTime& a, const DateTime& b) { return !(a == b); }
inline bool operator>(const DateTime& a, const DateTime& b) { return b < a; }
inline bool operator<=(const DateTime& a, const DateTime& b) { return !(b < a); }
inline bool operator>=(const DateTime& a, const DateTime& b) { return !(a < b); }

bool isLeapYear(uint16_t year);
uint8_t daysInMonth(uint8_t month, uint16_t year);
bool isValidDateTime(const DateTime& time);
uint32_t secondsSince2000(const DateTime& time);
// Days from 1 January 2000 to the date.
uint16_t daysSince2000(const DateTime& time);
// Into `time`, every field: no copy of a returned DateTime on the board.
void dateTimeAt(uint32_t seconds, DateTime& time);
inline DateTime dateTimeAt(uint32_t seconds) {
    DateTime time{LeftBlank()};
    dateTimeAt(seconds, time);
    return time;
}
// No time into `time`: year 0, every field 0, and no day.
inline void setNoTime(DateTime& time) {
    memset(static_cast<void*>(&time), 0, sizeof time);  // the fields alone: the shortest code
    time.dayOfTheWeek = DateTime::noDay;
}
// 0 (Sunday) to 6 (Saturday).
uint8_t dayOfTheWeekOf(const DateTime& time);

// "08:05:09 21/03/2014": 19 characters and a NUL; before 2000 (a time not set, year 0) the same with
// a dash for each digit, which no log takes for a date.
void formatDateTime(const DateTime& time, char* text);

// A value up to 99 and its two digits, tens in the high four bits.
uint8_t toBcd(uint8_t value);
uint8_t fromBcd(uint8_t bcd);

}  // namespace clock_companion

#endif
