#include "calendar.h"

namespace clock_companion {

namespace {

// 0 (Sunday) to 6 (Saturday) of the day `days` after 1 January 2000, a Saturday.
uint8_t dayOfTheWeekOfDay(uint16_t days) { return static_cast<uint8_t>((days + 6) % 7); }

uint16_t daysInYear(uint16_t year) { return static_cast<uint16_t>(365 + isLeapYear(year)); }

// One call site each for the 32-bit division and multiplication, which the compiler would
// otherwise repeat with other constants.
__attribute__((noinline)) uint32_t divideBy(uint32_t value, uint8_t size, uint8_t& rest) {
    rest = static_cast<uint8_t>(value % size);
    return value / size;
}
__attribute__((noinline)) uint32_t multiplyBy(uint32_t value, uint8_t size, uint8_t add) {
    return value * size + add;
}

// Two digits with a leading zero.
char* putTwoDigits(char* out, uint8_t value) {
    const uint8_t bcd = toBcd(value);
    out[0] = static_cast<char>('0' + (bcd >> 4));
    out[1] = static_cast<char>('0' + (bcd & 0x0F));
    return out + 2;
}

// The same and the separator after them: one call site for each field.
__attribute__((noinline)) char* putField(char* out, uint8_t value, char after) {
    out = putTwoDigits(out, value);
    *out = after;
    return out + 1;
}

}  // namespace

DateTime::DateTime(uint16_t year_, uint8_t month_, uint8_t day_, uint8_t hour_, uint8_t minute_,
                   uint8_t second_)
    : year(year_),
      month(month_),
      day(day_),
      hour(hour_),
      minute(minute_),
      second(second_),
      dayOfTheWeek(year_ < 2000 ? static_cast<uint8_t>(noDay) : dayOfTheWeekOf(*this)) {}

DateTime::DateTime(uint32_t unixTime) {
    if (unixTime < secondsFrom1970To2000)
        setNoTime(*this);
    else
        dateTimeAt(unixTime - secondsFrom1970To2000, *this);
}

uint32_t DateTime::unixTime() const {
    return year < 2000 ? 0 : secondsSince2000(*this) + secondsFrom1970To2000;
}

const uint8_t DateTime::noDay;

bool operator==(const DateTime& a, const DateTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second;
}

bool operator<(const DateTime& a, const DateTime& b) {
    if (a.year != b.year) return a.year < b.year;
    if (a.month != b.month) return a.month < b.month;
    if (a.day != b.day) return a.day < b.day;
    if (a.hour != b.hour) return a.hour < b.hour;
    if (a.minute != b.minute) return a.minute < b.minute;
    return a.second < b.second;
}

// Every year that a count of seconds from 2000 reaches (up to 2136): 2100 is the one year divisible
// by 4 that is no leap year. One copy for the years and for February.
__attribute__((noinline)) bool isLeapYear(uint16_t year) { return (year & 3) == 0 && year != 2100; }

uint8_t daysInMonth(uint8_t month, uint16_t year) {
    if (month == 2) return static_cast<uint8_t>(28 + isLeapYear(year));
    // 31 in odd months up to July, in even ones from August: no table in the board's RAM.
    return static_cast<uint8_t>(30 + ((month ^ (month >> 3)) & 1));
}

bool isValidDateTime(const DateTime& time) {
    if (time.year < 2000 || time.year > 2099) return false;
    if (time.hour > 23 || time.minute > 59 || time.second > 59) return false;
    if (time.month < 1 || time.month > 12) return false;
    return time.day >= 1 && time.day <= daysInMonth(time.month, time.year);
}

// Divisions by loops where the count is small: the board has no divider, and one call site each.
uint8_t toBcd(uint8_t value) {
    uint8_t tens = 0;
    while (value >= 10) {
        value = static_cast<uint8_t>(value - 10);
        tens = static_cast<uint8_t>(tens + 0x10);
    }
    return static_cast<uint8_t>(tens | value);
}

uint8_t fromBcd(uint8_t bcd) { return static_cast<uint8_t>((bcd >> 4) * 10 + (bcd & 0x0F)); }

uint16_t daysSince2000(const DateTime& time) {
    uint16_t days = static_cast<uint16_t>(time.day - 1U);
    for (uint16_t year = 2000; year < time.year; ++year)
        days = static_cast<uint16_t>(days + daysInYear(year));
    for (uint8_t month = 1; month < time.month; ++month)
        days = static_cast<uint16_t>(days + daysInMonth(month, time.year));
    return days;
}

uint32_t secondsSince2000(const DateTime& time) {
    const uint32_t hours = multiplyBy(daysSince2000(time), 24, time.hour);
    return multiplyBy(multiplyBy(hours, 60, time.minute), 60, time.second);
}

void dateTimeAt(uint32_t seconds, DateTime& time) {
    const uint32_t minutes = divideBy(seconds, 60, time.second);
    const uint32_t hours = divideBy(minutes, 60, time.minute);
    uint16_t days = static_cast<uint16_t>(divideBy(hours, 24, time.hour));
    time.dayOfTheWeek = dayOfTheWeekOfDay(days);
    time.year = 2000;
    while (days >= daysInYear(time.year)) days = static_cast<uint16_t>(days - daysInYear(time.year++));
    time.month = 1;
    while (days >= daysInMonth(time.month, time.year))
        days = static_cast<uint16_t>(days - daysInMonth(time.month++, time.year));
    time.day = static_cast<uint8_t>(days + 1);
}

uint8_t dayOfTheWeekOf(const DateTime& time) { return dayOfTheWeekOfDay(daysSince2000(time)); }

void formatDateTime(const DateTime& time, char* text) {
    char* out = putField(text, time.hour, ':');
    out = putField(out, time.minute, ':');
    out = putField(out, time.second, ' ');
    out = putField(out, time.day, '/');
    out = putField(out, time.month, '/');
    uint8_t year = static_cast<uint8_t>(time.year - 2000);  // up to 136
    uint8_t century = 20;
    if (year >= 100) {
        year = static_cast<uint8_t>(year - 100);
        ++century;
    }
    out = putTwoDigits(out, century);
    out = putTwoDigits(out, year);
    *out = '\0';
    // Every digit, and whatever a year before 2000 made of them: the separators are ':', ' ' and '/'.
    if (time.year < 2000)
        for (char* place = out - 19; place != out; ++place)
            if (*place >= '0' && *place != ':') *place = '-';
}

}  // namespace clock_companion
