// calendar.h - dates and the PC's time message, plain C++ for the board and for tests on the PC.
//
//   DateTime            a local date and time, 2000-01-01 00:00:00 onwards
//   secondsSince2000    and dateTimeAt: the calendar (leap years, month ends, weekdays) as a count
//                       of seconds
//   isValidDateTime     whether every field is in range, the day within its month
//   formatDateTime      "08:05:09 21/03/2014"
//   TimeMessageParser   finds the time message "Thh,mm,ss,DD,MM,YY*" in the bytes received,
//                       skipping garbage and refusing fields out of range
#ifndef CLOCK_COMPANION_CALENDAR_H
#define CLOCK_COMPANION_CALENDAR_H

#include <stdint.h>

// A sketch links many libraries into one global scope: all but the class ClockCompanion lives here.
namespace clock_companion {

struct DateTime {
    uint16_t year;  // 2000 to 2099
    uint8_t month;  // 1 to 12
    uint8_t day;    // 1 to 31
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t weekday;  // 1 (Monday) to 7 (Sunday), set by dateTimeAt() (so in ClockCompanion::now())
};

bool isLeapYear(uint16_t year);
uint8_t daysInMonth(uint8_t month, uint16_t year);
bool isValidDateTime(const DateTime& time);
uint32_t secondsSince2000(const DateTime& time);
DateTime dateTimeAt(uint32_t seconds);
// 1 (Monday) to 7 (Sunday).
uint8_t weekdayOf(const DateTime& time);

// "08:05:09 21/03/2014": 19 characters and a NUL.
void formatDateTime(const DateTime& time, char* text);

class TimeMessageParser {
public:
    TimeMessageParser() : length_(0), time_() {}
    // Takes one received byte; true when it completed a valid message, whose time is then time().
    bool feed(char c);
    const DateTime& time() const { return time_; }

private:
    bool decode();

    char message_[19];
    uint8_t length_;
    DateTime time_;
};

}  // namespace clock_companion

#endif
