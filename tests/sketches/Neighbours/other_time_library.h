// A stand-in for the most used time library's declarations: function-like macros on a time value,
// constants as macros, and global functions named as the fields of a date.
#pragma once
#include <stdint.h>

#define SECS_PER_DAY (86400UL)
#define DAYS_PER_WEEK (7UL)
#define dayOfWeek(_time_) ((((_time_) / SECS_PER_DAY + 4) % DAYS_PER_WEEK) + 1)
#define numberOfSeconds(_time_) ((_time_) % 60UL)
#define elapsedDays(_time_) ((_time_) / SECS_PER_DAY)
#define LEAP_YEAR(Y) (((1970 + (Y)) > 0) && !((1970 + (Y)) % 4))

inline int hour() { return 0; }
inline int minute() { return 0; }
inline int second() { return 0; }
inline int year() { return 1970; }
