#include "protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "serial_port.h"

namespace {

std::tm localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

TEST(TimeMessage, FieldsAreTwoDigitsOfLocalTime) {
    struct Case {
        std::tm time;
        const char* message;
    } cases[] = {
        {localTime(2014, 3, 21, 8, 5, 9), "T08,05,09,21,03,14*"},
        {localTime(2000, 1, 1, 0, 0, 0), "T00,00,00,01,01,00*"},
        {localTime(2099, 12, 31, 23, 59, 59), "T23,59,59,31,12,99*"},
        {localTime(2100, 1, 1, 0, 0, 0), "T00,00,00,01,01,00*"},
        {localTime(2137, 6, 15, 12, 30, 45), "T12,30,45,15,06,37*"},
        {localTime(1999, 12, 31, 23, 59, 60), "T23,59,60,31,12,99*"},  // a leap second
    };
    for (const auto& c : cases) {
        char message[timeMessageLength + 8];
        std::memset(message, '#', sizeof message);
        formatTimeMessage(c.time, message);
        EXPECT_STREQ(message, c.message);
        EXPECT_EQ(message[timeMessageLength + 1], '#') << "wrote past the message's NUL";
    }
}

// The clock as the program reads it (a calendar time broken down by localTimeOf) past 19 January
// 2038, on every build: a 32-bit time_t, the default on 32-bit ARM, would read 2040 as 1904.
TEST(TimeMessage, RightAfterJanuary2038) {
    static_assert(sizeof(std::time_t) >= 8, "a 32-bit time_t ends in January 2038");
    setenv("TZ", "UTC0", 1);
    tzset();
    struct Case {
        std::time_t when;
        const char* message;
        const char* stamp;  // as the monitor prints it
    } cases[] = {
        {2147483647, "T03,14,07,19,01,38*", " 3:14:07"},  // the last second of a 32-bit time_t
        {2147483648, "T03,14,08,19,01,38*", " 3:14:08"},
        {2214119103, "T09,05,03,29,02,40*", " 9:05:03"},
        {4102444799, "T23,59,59,31,12,99*", "23:59:59"},
    };
    for (const auto& c : cases) {
        const std::tm local = localTimeOf(c.when);
        char message[timeMessageLength + 1];
        formatTimeMessage(local, message);
        EXPECT_STREQ(message, c.message);
        char stamp[16];
        std::snprintf(stamp, sizeof stamp, "%2u:%02u:%02u", static_cast<unsigned>(local.tm_hour),
                      static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec));
        EXPECT_STREQ(stamp, c.stamp);
    }
    unsetenv("TZ");
    tzset();
}

TEST(Words, MatchedByteForByteWithinOneBlock) {
    struct Case {
        const char* text;
        bool identification;
        bool stop;
    } cases[] = {
        {"ARDUINO", true, false},
        {"Hello from ARDUINO UNO\r\n", true, false},
        {"arduino", false, false},
        {"Arduino", false, false},
        {"xxARDUI", false, false},          // the first half of a word split over two blocks
        {"NOxx", false, false},             // and its second half
        {"ARDUIN0 ARDUINo", false, false},  // all seven letters, none else
        {"STOP", false, true},
        {"STOPPED\r\n", false, true},
        {"NONSTOP run", false, true},
        {"stop", false, false},
        {"Stop", false, false},
        {"STO", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(holdsIdentification(c.text), c.identification) << c.text;
        EXPECT_EQ(holdsStopWord(c.text), c.stop) << c.text;
    }
}

TEST(Words, TextEndsAtItsFirstNul) {
    const char block[] = "abc\0ARDUINO STOP";
    EXPECT_FALSE(holdsIdentification(block));
    EXPECT_FALSE(holdsStopWord(block));
}

TEST(LineEnd, OnlyTheEndingCrOrLfGo) {
    struct Case {
        std::string block;
        std::string shown;
    } cases[] = {
        {"Temp 21.5\r\n", "Temp 21.5"},
        {"\r\n", ""},
        {"\n\r", ""},
        {"\n", ""},
        {"\r", ""},
        {"x", "x"},
        {"abc", "abc"},
        {"abc\n", "abc"},
        {"abc\n\n", "abc"},
        {"abc\r\n\r\n", "abc\r\n"},
        {"one\r\ntwo\r\n", "one\r\ntwo"},
        {"a\nX", "a\nX"},  // a line end before the last byte keeps the byte after it
        {"a\rX", "a\rX"},
        {std::string(99, 'z'), std::string(99, 'z')},
    };
    for (const auto& c : cases) {
        char buffer[100];
        std::memset(buffer, '#', sizeof buffer);
        std::copy(c.block.begin(), c.block.end(), buffer);
        const int length = trimLineEnd(buffer, static_cast<int>(c.block.size()));
        EXPECT_EQ(length, static_cast<int>(c.shown.size()));
        EXPECT_EQ(std::string(buffer), c.shown);
    }
}

TEST(Pacing, AReadFallsDueMoreThan100msAfterItsReference) {
    struct Case {
        int reference;
        int clock;
        bool due;
    } cases[] = {
        {0, 0, false},
        {0, 100, false},
        {0, 101, true},
        {5000, 5100, false},
        {5000, 5101, true},
        {5000, 6000, true},
        // References at the end of the minute: due a little more than 100 ms later, next minute.
        {59899, 59999, false},
        {59899, 0, true},
        {59900, 0, false},
        {59900, 1, true},
        {59950, 50, false},
        {59950, 51, true},
        {59999, 99, false},
        {59999, 100, true},
        // A read due late in one minute that returns in the next: the next one is due at once.
        {59500, 500, true},
        {59000, 59999, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readIsDue(c.clock, nextDueValue(c.reference)), c.due)
            << "reference " << c.reference << ", clock " << c.clock;
    }
}

}  // namespace
