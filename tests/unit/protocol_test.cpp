#include "protocol.h"

#include "block_rule.h"
#include "look_pause.h"
#include "search_pacing.h"
#include "second_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "system_clock.h"

namespace {

using namespace std::string_literals;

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
        char end;
        const char* message;
    } cases[] = {
        {localTime(2014, 3, 21, 8, 5, 9), timeMessageEnd, "T08,05,09,21,03,14*"},
        {localTime(2000, 1, 1, 0, 0, 0), timeMessageEnd, "T00,00,00,01,01,00*"},
        {localTime(2099, 12, 31, 23, 59, 59), timeMessageEnd, "T23,59,59,31,12,99*"},
        {localTime(2100, 1, 1, 0, 0, 0), timeMessageEnd, "T00,00,00,01,01,00*"},
        {localTime(2137, 6, 15, 12, 30, 45), timeMessageEnd, "T12,30,45,15,06,37*"},
        {localTime(1999, 12, 31, 23, 59, 60), timeMessageEnd, "T23,59,60,31,12,99*"},  // a leap second
        // The message on the second: the same fields, its own last byte.
        {localTime(2014, 3, 21, 8, 5, 10), secondMessageEnd, "T08,05,10,21,03,14#"},
        {localTime(2099, 12, 31, 23, 59, 59), secondMessageEnd, "T23,59,59,31,12,99#"},
    };
    for (const auto& c : cases) {
        char message[timeMessageLength + 8];
        std::memset(message, '@', sizeof message);
        if (c.end == timeMessageEnd)
            formatTimeMessage(c.time, message);  // the search's message, as main writes it
        else
            formatTimeMessage(c.time, message, c.end);
        EXPECT_STREQ(message, c.message);
        EXPECT_EQ(message[timeMessageLength + 1], '@') << "wrote past the message's NUL";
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

// After a reset a board's line may begin with a NUL: every byte of the block counts.
TEST(Words, LookedForOverEveryByteOfTheBlock) {
    struct Case {
        std::string block;
        bool identification;
        bool stop;
        bool mark;
    } cases[] = {
        {"\0ARDUINO clock set\r\n"s, true, false, false},
        {"abc\0ARDUINO STOP"s, true, true, false},
        {"\0STOP\r\n"s, false, true, false},
        {"ARDUINO\0 [sync]\r\n"s, true, false, true},
        {"ARDU\0INO ST\0OP"s, false, false, false},  // a NUL inside a word breaks it
        {"\0\0\0"s, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(holdsIdentification(c.block), c.identification) << c.block;
        EXPECT_EQ(holdsStopWord(c.block), c.stop) << c.block;
        EXPECT_EQ(secondMessagesFor(c.block) != SecondMessages::none, c.mark) << c.block;
    }
}

// A read ends wherever the board's bytes are cut: a word begun at the end of the block before and
// ended in this one counts; one wholly in the block before is that block's, not this one's.
TEST(Words, AcrossTheEndOfTheBlockBefore) {
    const std::string full99 = std::string(96, 'x') + "STO";
    struct Case {
        std::string before;
        std::string block;
        bool identification;
        bool stop;
        bool mark;
    } cases[] = {
        {"ST", "OP\r\n", false, true, false},
        {"S", "TOP", false, true, false},
        {full99, "P\r\n", false, true, false},
        {"xxARDUI", "NOxx", true, false, false},
        {"A", "RDUINO", true, false, false},
        {"ARDUINO clock set [sy", "nc]\r\n", false, false, true},
        {"ARDUINO clock set", " [sync]", false, false, true},
        {"STOP", "", false, false, false},
        {"STOP", "x", false, false, false},
        {"ARDUINO", "\r\n", false, false, false},
        {"", "STOP", false, true, false},
        {"ST\r\n", "OP", false, false, false},  // a line end between the halves
        {"ST", "xOP", false, false, false},
        {"S\0T"s, "OP", false, false, false},
        {"ARDUI", "N", false, false, false},
        {"xSTOPST", "OP", false, true, false},  // the end of the block before, not its first STOP
    };
    for (const auto& c : cases) {
        const std::string seen = c.before + "|" + c.block;
        EXPECT_EQ(holdsIdentification(c.block, c.before), c.identification) << seen;
        EXPECT_EQ(holdsStopWord(c.block, c.before), c.stop) << seen;
        // The search joins the reads of its answer, and looks there for the mark.
        EXPECT_EQ(secondMessagesFor(c.before + c.block) != SecondMessages::none, c.mark) << seen;
    }
}

// The line a sketch of the board's library says as it starts, whole or across two reads.
TEST(Words, StartLine) {
    struct Case {
        std::string before;
        std::string block;
        bool started;
    } cases[] = {
        {"", "ClockCompanion started\r\n", true},
        {"\0\0"s, "\0ClockCompanion started\r\n"s, true},
        {"noise ClockComp", "anion started\r\n", true},
        {"ClockCompanion starte", "d", true},
        {"", "ClockCompanion start", false},
        {"", "clockcompanion started", false},
        {"ClockCompanion started", "\r\n", false},  // the block before's, already seen
    };
    for (const auto& c : cases)
        EXPECT_EQ(holdsStartLine(c.block, c.before), c.started) << c.before << "|" << c.block;
}

// Only a full read whose answer line goes on past its end is read on: a quiet board's answer,
// even one without a line end, costs no read more.
TEST(Words, AnswerCutAfterItsWordGoesOn) {
    const std::string n80(80, 'n');
    struct Case {
        std::string answer;
        int readBytes;
        bool goesOn;
    } cases[] = {
        {n80 + "ARDUINO clock set [", 99, true},
        {n80 + "xxxxxxxxxxxxARDUINO", 99, true},
        {n80 + "ARDUINO set\r\n[sync", 99, false},
        {n80 + "ARDUINO set\n", 99, false},
        {"ARDUINO", 7, false},
        {"ARDUINO clock set", 17, false},
        {"nn\r\n" + std::string(90, 'n') + "ARDU", 99, false},  // no word
        {"ARDUINO \r" + n80, 99, false},
    };
    for (const auto& c : cases) EXPECT_EQ(answerGoesOn(c.answer, c.readBytes), c.goesOn) << c.answer;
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
        {"\0abc\0\r\n"s, "\0abc\0"s},  // a NUL is a byte like any other
        {"\r\0"s, "\r\0"s},
    };
    for (const auto& c : cases) {
        char buffer[100];
        std::memset(buffer, '#', sizeof buffer);
        std::copy(c.block.begin(), c.block.end(), buffer);
        const int length = trimLineEnd(buffer, static_cast<int>(c.block.size()));
        EXPECT_EQ(length, static_cast<int>(c.shown.size()));
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(length)), c.shown);
        EXPECT_EQ(buffer[length], '\0');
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

// Before a later read of a port that has not answered: again after a silent read (a second since the
// message went), not after a read that a stray byte ended early, which would put the message into a
// boot loader's wait; at once when the sketch has said that it listens.
TEST(Pacing, TheMessageGoesAgainAfterASecondOrOnceTheSketchListens) {
    struct Case {
        std::int64_t sinceSent;
        bool started;
        bool again;
    } cases[] = {
        {1101, false, true}, {1000, false, true}, {999, false, false}, {150, false, false},
        {0, false, false},   {150, true, true},   {0, true, true},     {5000, true, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sendsAgain(c.sinceSent, c.started), c.again) << c.sinceSent << " ms, started " << c.started;
}

std::int64_t utcMicroseconds(int year, int month, int day, int hour, int minute, int second, int micro) {
    std::tm t = localTime(year, month, day, hour, minute, second);
    return static_cast<std::int64_t>(timegm(&t)) * 1000000 + micro;
}

// The message's 19 bytes at 9600 baud (19.792 ms) and a millisecond for the write to reach the line.
static_assert(secondWriteLeadMicroseconds == 20792, "the message is written 20.792 ms before its second");

TEST(SecondWrite, WrittenItsLeadBeforeTheWholeSecondItNames) {
    setenv("TZ", "UTC0", 1);
    tzset();
    struct Case {
        const char* what;
        std::int64_t now;
        std::int64_t writeAt;
        const char* message;  // the second named, here in UTC
    } cases[] = {
        {"mid-second", utcMicroseconds(2014, 3, 21, 8, 5, 9, 500000),
         utcMicroseconds(2014, 3, 21, 8, 5, 9, 979208), "T08,05,10,21,03,14*"},
        {"just after a whole second", utcMicroseconds(2014, 3, 21, 8, 5, 10, 0),
         utcMicroseconds(2014, 3, 21, 8, 5, 10, 979208), "T08,05,11,21,03,14*"},
        {"a microsecond early", utcMicroseconds(2014, 3, 21, 8, 5, 9, 979207),
         utcMicroseconds(2014, 3, 21, 8, 5, 9, 979208), "T08,05,10,21,03,14*"},
        {"exactly on the moment", utcMicroseconds(2014, 3, 21, 8, 5, 9, 979208),
         utcMicroseconds(2014, 3, 21, 8, 5, 9, 979208), "T08,05,10,21,03,14*"},
        {"2 ms past the moment", utcMicroseconds(2014, 3, 21, 8, 5, 9, 981208),
         utcMicroseconds(2014, 3, 21, 8, 5, 9, 979208), "T08,05,10,21,03,14*"},
        {"3 ms past: the next second", utcMicroseconds(2014, 3, 21, 8, 5, 9, 982208),
         utcMicroseconds(2014, 3, 21, 8, 5, 10, 979208), "T08,05,11,21,03,14*"},
        {"the turn of the minute", utcMicroseconds(2014, 3, 21, 8, 5, 59, 970000),
         utcMicroseconds(2014, 3, 21, 8, 5, 59, 979208), "T08,06,00,21,03,14*"},
        {"its moment already past", utcMicroseconds(2014, 3, 21, 8, 5, 59, 990000),
         utcMicroseconds(2014, 3, 21, 8, 6, 0, 979208), "T08,06,01,21,03,14*"},
        {"the turn of the hour", utcMicroseconds(2014, 3, 21, 8, 59, 59, 100000),
         utcMicroseconds(2014, 3, 21, 8, 59, 59, 979208), "T09,00,00,21,03,14*"},
        {"midnight, new year", utcMicroseconds(2014, 12, 31, 23, 59, 59, 950000),
         utcMicroseconds(2014, 12, 31, 23, 59, 59, 979208), "T00,00,00,01,01,15*"},
        {"midnight, past the moment", utcMicroseconds(2014, 12, 31, 23, 59, 59, 999999),
         utcMicroseconds(2015, 1, 1, 0, 0, 0, 979208), "T00,00,01,01,01,15*"},
        {"before 1970", utcMicroseconds(1969, 12, 31, 23, 59, 58, 500000),
         utcMicroseconds(1969, 12, 31, 23, 59, 58, 979208), "T23,59,59,31,12,69*"},
    };
    for (const auto& c : cases) {
        const SecondWrite plan = planSecondWrite(c.now);
        EXPECT_EQ(plan.writeAtMicroseconds, c.writeAt) << c.what;
        EXPECT_EQ(static_cast<std::int64_t>(plan.second) * 1000000 - secondWriteLeadMicroseconds, c.writeAt)
            << c.what;
        EXPECT_EQ(secondWriteState(plan, c.now),
                  c.now < c.writeAt ? SecondWriteState::early : SecondWriteState::due)
            << c.what;
        char message[timeMessageLength + 1];
        formatTimeMessage(localTimeOf(plan.second), message);
        EXPECT_STREQ(message, c.message) << c.what;
    }
    unsetenv("TZ");
    tzset();
}

TEST(SecondWrite, APollMoreThan2msLateWaitsForTheNextSecond) {
    const std::int64_t second = 1395389110;  // 08:05:10 UTC, 21 March 2014
    const SecondWrite plan{second, second * 1000000 - 20792};
    struct Case {
        std::int64_t sinceMoment;
        SecondWriteState state;
    } cases[] = {
        {-500000, SecondWriteState::early}, {-1, SecondWriteState::early},    {0, SecondWriteState::due},
        {1000, SecondWriteState::due},      {2000, SecondWriteState::due},    {2001, SecondWriteState::late},
        {3000, SecondWriteState::late},     {900000, SecondWriteState::late},
    };
    for (const auto& c : cases) {
        const std::int64_t now = plan.writeAtMicroseconds + c.sinceMoment;
        EXPECT_EQ(secondWriteState(plan, now), c.state) << c.sinceMoment << " us past the moment";
        if (c.state != SecondWriteState::late) continue;
        const SecondWrite next = planSecondWrite(now);
        EXPECT_EQ(next.second, second + 1) << c.sinceMoment;
        EXPECT_EQ(next.writeAtMicroseconds, plan.writeAtMicroseconds + 1000000) << c.sinceMoment;
    }
}

TEST(SecondMark, TheAnswersMarkTellsWhichMessagesGo) {
    struct Case {
        const char* text;
        SecondMessages messages;
    } cases[] = {
        {"ARDUINO clock set to 09:05:01 21/03/2014 [sync2]\r\n", SecondMessages::repeated},
        {"ARDUINO DS3231 set to 09:05:01 21/03/2014 (no RTC answers) [sync2]\r\n", SecondMessages::repeated},
        {"ARDUINO clock set to 09:05:01 21/03/2014 [sync]\r\n", SecondMessages::once},
        {"ARDUINO DS3231 set to 09:05:01 21/03/2014 (no RTC answers) [sync]\r\n", SecondMessages::once},
        {"ARDUINO clock set to 09:05:01 21/03/2014\r\n", SecondMessages::none},
        {"ARDUINO [SYNC]\r\n", SecondMessages::none},
        {"ARDUINO [SYNC2]\r\n", SecondMessages::none},
        {"ARDUINO [sync\r\n", SecondMessages::none},
        {"ARDUINO [sync2\r\n", SecondMessages::none},  // neither mark whole
        {"ARDUINO [sync 2]\r\n", SecondMessages::none},
        {"ARDUINO[sync]\r\n", SecondMessages::none},
        {"ARDUINO[sync2]\r\n", SecondMessages::none},
        {"ARDUINO [sync] [sync2]\r\n", SecondMessages::repeated},  // today's mark wins
        {"", SecondMessages::none},
    };
    for (const auto& c : cases) EXPECT_EQ(secondMessagesFor(c.text), c.messages) << c.text;
}

// 08:05:09 UTC, 21 March 2014.
constexpr std::time_t aSecond = 1395389109;

// The seconds that the messages name, each written at its moment: the first 1 to 2 s after the start,
// one a second for the first minute, then one every 10 s.
TEST(SecondSchedule, RepeatedEverySecondForAMinuteThenEvery10s) {
    struct Case {
        const char* what;
        std::int64_t sinceSecond;  // the monitor starts this long after aSecond
    } starts[] = {{"on a whole second", 0}, {"mid-second", 500000}, {"just before its moment", 979000}};
    for (const auto& start : starts) {
        SecondSchedule schedule =
            startSecondSchedule(SecondMessages::repeated, aSecond * 1000000 + start.sinceSecond);
        std::vector<std::time_t> named;
        std::int64_t now = aSecond * 1000000 + start.sinceSecond;
        while (named.size() < 64) {
            ASSERT_FALSE(schedule.done) << start.what;
            const SecondWrite plan = planSecondWrite(now, schedule.notBefore);
            now = plan.writeAtMicroseconds;
            named.push_back(plan.second);
            noteSecondMessageSent(schedule, plan.second);
        }
        EXPECT_EQ(named[0], aSecond + 2) << start.what;
        const std::int64_t firstAfter =
            (named[0] - aSecond) * 1000000 - secondWriteLeadMicroseconds - start.sinceSecond;
        EXPECT_GE(firstAfter, 1000000 - secondWriteLeadMicroseconds) << start.what;
        EXPECT_LE(firstAfter, 2000000 - secondWriteLeadMicroseconds) << start.what;
        for (std::size_t k = 1; k <= 60; ++k)
            EXPECT_EQ(named[k], named[0] + static_cast<std::time_t>(k)) << k;
        for (std::size_t k = 61; k < named.size(); ++k)
            EXPECT_EQ(named[k], named[k - 1] + 10) << start.what << ", message " << k;
    }
}

TEST(SecondSchedule, OnceAtTheFirstSecondThatCanBeReached) {
    const std::int64_t now = aSecond * 1000000 + 990000;  // past this second's moment
    SecondSchedule schedule = startSecondSchedule(SecondMessages::once, now);
    ASSERT_FALSE(schedule.done);
    EXPECT_TRUE(secondMessageNear(schedule, now));
    const SecondWrite plan = planSecondWrite(now, schedule.notBefore);
    EXPECT_EQ(plan.second, aSecond + 2);
    noteSecondMessageSent(schedule, plan.second);
    EXPECT_TRUE(schedule.done);
    EXPECT_FALSE(secondMessageNear(schedule, plan.writeAtMicroseconds + 500000));

    EXPECT_TRUE(startSecondSchedule(SecondMessages::none, now).done);
    EXPECT_FALSE(secondMessageNear(startSecondSchedule(SecondMessages::none, now), now));
}

// A plain read (up to 1000 ms) may begin only where it ends before the next moment, with 50 ms to spare.
TEST(SecondSchedule, NearWhenAReadCouldPassTheMoment) {
    SecondSchedule schedule = startSecondSchedule(SecondMessages::repeated, aSecond * 1000000);
    noteSecondMessageSent(schedule, aSecond + 70);  // the next one due at aSecond + 80
    ASSERT_EQ(schedule.notBefore, aSecond + 80);
    const std::int64_t moment = (aSecond + 80) * 1000000 - secondWriteLeadMicroseconds;
    struct Case {
        std::int64_t beforeMoment;
        bool near;
    } cases[] = {
        {9000000, false}, {1100000, false}, {1050001, false}, {1050000, false},
        {1049999, true},  {1000000, true},  {1, true},        {0, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(secondMessageNear(schedule, moment - c.beforeMoment), c.near)
            << c.beforeMoment << " us before";
}

TEST(PauseBeforeLook, AFineTimerSleepsToTheMomentACoarseOneSpins) {
    struct Case {
        std::int64_t untilWrite;
        bool coarse;
        std::int64_t pause;
    } cases[] = {
        // A fine timer: a millisecond, or to the moment once that is nearer.
        {BlockRule::readMicroseconds, false, 1000},
        {20000, false, 1000},
        {5000, false, 1000},
        {1001, false, 1000},
        {1000, false, 1000},
        {999, false, 999},
        {300, false, 300},
        {0, false, 0},
        {-500, false, 0},
        // A coarse timer: a sleep that may last a tick, until 17 ms before the moment; then looks only.
        {BlockRule::readMicroseconds, true, 1000},
        {20000, true, 1000},
        {17001, true, 1000},
        {17000, true, 0},
        {5000, true, 0},
        {1000, true, 0},
        {300, true, 0},
        {-500, true, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pauseBeforeLook(c.untilWrite, c.coarse), c.pause)
            << c.untilWrite << " us before the moment, " << (c.coarse ? "coarse" : "fine") << " timer";
}

// Each look at the bytes waiting, at a moment in milliseconds, and what the rule says then.
struct Look {
    int at;
    int waiting;
    int block;
};

TEST(BlockRule, EndsBlocksWhereARead99BytesLongWould) {
    const int empty = BlockRule::emptyRead;
    struct Case {
        const char* what;
        std::vector<Look> looks;
    } cases[] = {
        {"a line, then 50 ms without a byte",
         {{0, 0, 0}, {5, 4, 0}, {6, 11, 0}, {55, 11, 0}, {56, 11, 11}, {57, 0, 0}}},
        {"a byte more starts the 50 ms again", {{10, 5, 0}, {50, 6, 0}, {99, 6, 0}, {100, 6, 6}}},
        {"99 bytes at once, the rest 50 ms later",
         {{10, 60, 0}, {12, 150, 99}, {40, 51, 0}, {61, 51, 0}, {62, 51, 51}}},
        {"exactly 99", {{3, 99, 99}, {4, 0, 0}}},
        // A line is cut by 99 bytes or a pause only, as it came: never by a read's 1000 ms.
        {"a line still coming at the read's 1000 ms ends at its pause",
         {{0, 0, 0},
          {40, 1, 0},
          {80, 2, 0},
          {960, 24, 0},
          {999, 24, 0},
          {1000, 25, 0},
          {1040, 26, 0},
          {1089, 26, 0},
          {1090, 26, 26}}},
        {"bytes that never pause end at 99",
         {{0, 0, 0}, {990, 95, 0}, {1010, 98, 0}, {1014, 99, 99}, {1020, 6, 0}, {1070, 6, 6}}},
        {"nothing for 1000 ms is an empty read, and the next one begins",
         {{999, 0, 0}, {1000, 0, empty}, {1999, 0, 0}, {2000, 0, empty}}},
        {"a byte just before the read's end", {{995, 1, 0}, {1000, 1, 0}, {1044, 1, 0}, {1045, 1, 1}}},
        // A look held up past the read's end finds the line that has begun since the look before.
        {"a line first seen after the read's end comes whole",
         {{999, 0, 0}, {1013, 13, 0}, {1040, 40, 0}, {1089, 40, 0}, {1090, 40, 40}}},
        // Only an arrival starts the 50 ms again, not a count that fell.
        {"a count that fell keeps the last arrival's gap", {{0, 10, 0}, {30, 4, 0}, {49, 4, 0}, {50, 4, 4}}},
        {"and a growth after it starts the gap again",
         {{0, 10, 0}, {30, 4, 0}, {40, 6, 0}, {89, 6, 0}, {90, 6, 6}}},
    };
    for (const auto& c : cases) {
        BlockRule rule(0);
        for (const Look& look : c.looks)
            EXPECT_EQ(rule.look(std::int64_t{look.at} * 1000, look.waiting), look.block)
                << c.what << ", at " << look.at << " ms with " << look.waiting << " waiting";
    }
}

// The PC's clock set back or on while the monitor runs: the messages on the second follow it at
// once, as after the answer, and NTP's slewing is no step.
TEST(SecondSchedule, AStepOfThePcsClockStartsTheMessagesAgain) {
    constexpr std::int64_t second = 1000000;
    constexpr std::int64_t start = std::int64_t{1800000000} * second;
    struct Case {
        const char* what;
        std::int64_t movedBy;  // the system time against the monotonic clock, 10 s into the run
        bool followed;
    } cases[] = {
        {"set back an hour", -3600 * second, true},
        {"set back a minute", -60 * second, true},
        {"set on a day", 86400 * second, true},
        {"set back by more than a tenth of a second", -100001, true},
        {"slewed, half a millisecond a second", 5000, false},
        {"unmoved", 0, false},
        {"on by just a tenth of a second", 100000, false},
    };
    for (const auto& c : cases) {
        SecondSchedule schedule = startSecondSchedule(SecondMessages::repeated, start);
        EXPECT_FALSE(followClockStep(schedule, start, 0)) << c.what << ": the first look";
        // Forty messages have gone, the last naming 10 s after the start.
        for (std::time_t k = 0; k < 40; ++k) noteSecondMessageSent(schedule, schedule.notBefore);
        const std::int64_t now = start + 10 * second + c.movedBy;
        EXPECT_EQ(followClockStep(schedule, now, 10 * second), c.followed) << c.what;
        EXPECT_FALSE(followClockStep(schedule, now + second, 11 * second)) << c.what << ": a look later";
        if (c.followed) {
            // The next message goes 1 to 2 s on, every second for a minute from there.
            const std::time_t nowSecond = static_cast<std::time_t>(now / second);
            EXPECT_EQ(schedule.notBefore, nowSecond + 2) << c.what;
            EXPECT_EQ(schedule.first, nowSecond + 2) << c.what;
            EXPECT_TRUE(secondMessageNear(schedule, now + second)) << c.what;
        } else {
            EXPECT_EQ(schedule.notBefore, static_cast<std::time_t>(start / second) + 2 + 40) << c.what;
        }
    }
    // A single message, already gone: nothing more to send after a step.
    SecondSchedule once = startSecondSchedule(SecondMessages::once, start);
    followClockStep(once, start, 0);
    noteSecondMessageSent(once, static_cast<std::time_t>(start / second) + 1);
    EXPECT_FALSE(followClockStep(once, start - 3600 * second, second));
    EXPECT_TRUE(once.done);
}

}  // namespace
