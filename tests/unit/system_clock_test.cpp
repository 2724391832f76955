// The program's clock: the message on the second is timed by it, so it must be finer than a
// millisecond and be the system's UTC time.
#include "system_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace {

std::int64_t systemClockMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A clock that keeps only milliseconds gives multiples of 1000 and nothing else; a microsecond
// clock gives one such reading in a thousand. Read for at least 20 ms, so that even a machine that
// hands the test a slice of a core now and then sees the clock move many times.
TEST(SystemClock, TimeIsFinerThanAMillisecond) {
    const auto start = std::chrono::steady_clock::now();
    int readings = 0;
    int offTheMillisecond = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(20) || readings < 1000) {
        ++readings;
        if (systemTimeMicroseconds() % 1000 != 0) ++offTheMillisecond;
    }
    EXPECT_GT(offTheMillisecond, readings / 2) << offTheMillisecond << " of " << readings << " readings";
}

// The system's UTC time since 1970, as the C++ library reads it; and the millisecond of the minute
// from the same time. 200 ms apart at most: the two are read one after the other.
TEST(SystemClock, IsTheSystemsTime) {
    const std::int64_t before = systemClockMicroseconds();
    const std::int64_t ours = systemTimeMicroseconds();
    const int millisecondOfMinute = systemMillisecondOfMinute();
    const std::int64_t after = systemClockMicroseconds();
    EXPECT_GE(ours, before - 1000);
    EXPECT_LE(ours, after + 1000);
    EXPECT_GE(millisecondOfMinute, 0);
    EXPECT_LT(millisecondOfMinute, 60000);
    // Across the turn of a minute the two differ by nearly 60000.
    const auto expected = static_cast<int>(after / 1000 % 60000);
    const int apart = std::abs(expected - millisecondOfMinute);
    EXPECT_LE(std::min(apart, 60000 - apart), 200) << millisecondOfMinute << ", wanted " << expected;
}

}  // namespace
