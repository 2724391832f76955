// A stand-in for the most used RTC library's declarations: a global class DateTime with accessor
// methods, chip classes and address macros.
#pragma once
#include <stdint.h>

#define DS1307_ADDRESS 0x68
#define SECONDS_PER_DAY 86400L

class DateTime {
public:
    DateTime() : year_(2000), month_(1), day_(1), hour_(0), minute_(0), second_(0) {}
    DateTime(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second)
        : year_(year), month_(month), day_(day), hour_(hour), minute_(minute), second_(second) {}
    uint16_t year() const { return year_; }
    uint8_t month() const { return month_; }
    uint8_t day() const { return day_; }
    uint8_t hour() const { return hour_; }
    uint8_t minute() const { return minute_; }
    uint8_t second() const { return second_; }
    uint32_t unixtime() const { return 946684800UL + second_; }

private:
    uint16_t year_;
    uint8_t month_, day_, hour_, minute_, second_;
};

class RTC_DS1307 {
public:
    bool begin() { return true; }
    DateTime now() { return DateTime(); }
};
