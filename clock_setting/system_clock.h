// system_clock.h - the program's clock and its pause, one source per system.
//
//   systemMillisecondOfMinute  second * 1000 + milliseconds of the UTC system time (0 to 59999)
//   systemTimeMicroseconds     the UTC system time since 1970, in microseconds, finer than a millisecond
//   localTimeOf                a calendar time broken down into local time
//   sleepMilliseconds          pause the program
#pragma once

#include <cstdint>
#include <ctime>

int systemMillisecondOfMinute();
std::int64_t systemTimeMicroseconds();
std::tm localTimeOf(std::time_t when);
void sleepMilliseconds(int milliseconds);
