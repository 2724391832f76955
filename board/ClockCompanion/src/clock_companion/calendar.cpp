#include "calendar.h"

namespace clock_companion {

namespace {

const uint32_t secondsPerDay = 86400;
const uint32_t secondsPerHour = 3600;
const uint32_t secondsPerMinute = 60;

// Two digits with a leading zero.
char* putTwoDigits(char* out, uint8_t value) {
    out[0] = static_cast<char>('0' + value / 10 % 10);
    out[1] = static_cast<char>('0' + value % 10);
    return out + 2;
}

// 0 (Sunday) to 6 (Saturday) of the day `days` after 1 January 2000, a Saturday.
uint8_t dayOfTheWeekOfDay(uint16_t days) { return static_cast<uint8_t>((days + 6) % 7); }

uint16_t daysInYear(uint16_t year) { return isLeapYear(year) ? 366 : 365; }

}  // namespace

bool isLeapYear(uint16_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

uint8_t daysInMonth(uint8_t month, uint16_t year) {
    if (month == 2) return isLeapYear(year) ? 29 : 28;
    // 31 in odd months up to July, in even ones from August: no table in the board's RAM.
    return static_cast<uint8_t>(30 + ((month ^ (month >> 3)) & 1));
}

bool isValidDateTime(const DateTime& time) {
    if (time.year < 2000 || time.year > 2099) return false;
    if (time.hour > 23 || time.minute > 59 || time.second > 59) return false;
    if (time.month < 1 || time.month > 12) return false;
    return time.day >= 1 && time.day <= daysInMonth(time.month, time.year);
}

uint32_t secondsSince2000(const DateTime& time) {
    uint32_t days = 0;
    for (uint16_t year = 2000; year < time.year; ++year) days += daysInYear(year);
    for (uint8_t month = 1; month < time.month; ++month) days += daysInMonth(month, time.year);
    days += time.day - 1U;
    return days * secondsPerDay + time.hour * secondsPerHour + time.minute * secondsPerMinute + time.second;
}

DateTime dateTimeAt(uint32_t seconds) {
    DateTime time;
    uint32_t days = seconds / secondsPerDay;
    uint32_t rest = seconds % secondsPerDay;
    time.dayOfTheWeek = dayOfTheWeekOfDay(static_cast<uint16_t>(days));
    time.hour = static_cast<uint8_t>(rest / secondsPerHour);
    time.minute = static_cast<uint8_t>(rest / secondsPerMinute % 60);
    time.second = static_cast<uint8_t>(rest % secondsPerMinute);
    time.year = 2000;
    while (days >= daysInYear(time.year)) days -= daysInYear(time.year++);
    time.month = 1;
    while (days >= daysInMonth(time.month, time.year)) days -= daysInMonth(time.month++, time.year);
    time.day = static_cast<uint8_t>(days + 1);
    return time;
}

uint8_t dayOfTheWeekOf(const DateTime& time) {
    return dayOfTheWeekOfDay(static_cast<uint16_t>(secondsSince2000(time) / secondsPerDay));
}

void formatDateTime(const DateTime& time, char* text) {
    char* out = putTwoDigits(text, time.hour);
    *out++ = ':';
    out = putTwoDigits(out, time.minute);
    *out++ = ':';
    out = putTwoDigits(out, time.second);
    *out++ = ' ';
    out = putTwoDigits(out, time.day);
    *out++ = '/';
    out = putTwoDigits(out, time.month);
    *out++ = '/';
    out = putTwoDigits(out, static_cast<uint8_t>(time.year / 100));
    out = putTwoDigits(out, static_cast<uint8_t>(time.year % 100));
    *out = '\0';
}

}  // namespace clock_companion
