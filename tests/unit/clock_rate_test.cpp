// The board library's rate, learned from the PC's messages on the second: the estimate alone, from
// samples made up with the noise, the outliers and the wraps that a board meets; then the library
// on a board whose oscillator runs off, fed the PC's messages at the moments the PC sends them, with
// a time library set by the README's pattern.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ClockCompanion.h"
#include "time_library_stand_in.h"

using namespace clock_companion;

namespace {
// The board's own time in µs, from its oscillator: millis() and micros() as the core gives them,
// 32 bits wide.
std::uint64_t boardUs = 0;
}  // namespace

unsigned long millis() { return static_cast<std::uint32_t>(boardUs / 1000); }
unsigned long micros() { return static_cast<std::uint32_t>(boardUs); }
void yield() {}

namespace {

// A deterministic noise in [-amplitude, amplitude] µs, different at each k.
std::int32_t noise(int k, std::int32_t amplitude) {
    return amplitude * (static_cast<std::int32_t>((k * 7919 + 13) % 2001) - 1000) / 1000;
}

// micros() on a board `ppm` off when the PC's second `second` begins, the message read `late` µs
// after it, counted from `startUs`.
std::uint32_t boardMicrosAt(std::uint32_t second, std::int32_t ppm, std::int32_t late,
                            std::uint32_t startUs) {
    const std::int64_t us = startUs + static_cast<std::int64_t>(second) * (1000000 + ppm) + late;
    return static_cast<std::uint32_t>(us);
}

struct Samples {
    std::int32_t ppm;
    std::int32_t noiseUs = 0;
    std::uint32_t seconds = 60;  // the samples' span: one every `every` seconds from 0
    std::uint32_t every = 2;
    std::uint32_t startUs = 123456;
};

// Feeds a run's samples; `late` gives extra µs for a sample, by its index.
std::vector<bool> feed(RateLearner& learner, const Samples& run, std::uint32_t firstSecond = 1000,
                       const std::vector<std::pair<int, std::int32_t>>& late = {}) {
    std::vector<bool> taken;
    int k = 0;
    for (std::uint32_t s = 0; s <= run.seconds; s += run.every, ++k) {
        std::int32_t extra = noise(k, run.noiseUs);
        for (const auto& l : late)
            if (l.first == k || (l.first < 0 && k >= -l.first)) extra += l.second;
        taken.push_back(learner.take(firstSecond + s, boardMicrosAt(s, run.ppm, extra, run.startUs)));
    }
    return taken;
}

// From a run's first sample to its last, the rate is good to the noise at its two ends over the
// run's length: 2 × 1 ms over 60 s is 33 ppm; the messages land within about ±0.5 ms, 17 ppm after a
// minute and under 2 after ten.
TEST(RateLearner, LearnsTheRateToTheNoiseOverTheRunsLength) {
    const std::uint32_t nearWrap = 0xFFFFFFFFU - 20000000U;
    struct Case {
        const char* name;
        Samples run;
        std::int32_t boundPpm;
        std::uint32_t firstSecond = 1000;
    } cases[] = {
        {"+2000, exact", {2000}, 1},
        {"-3283, exact", {-3283}, 1},
        {"-1330, ±1 ms, a minute", {-1330, 1000}, 34},
        {"-3283, ±0.5 ms, a minute", {-3283, 500}, 17},
        {"+2000, ±0.5 ms, ten minutes", {2000, 500, 600, 10}, 2},
        {"+19000, ±1 ms, a minute", {19000, 1000}, 34},
        {"-19000, exact", {-19000}, 1},
        {"0, ±1 ms", {0, 1000}, 34},
        {"micros() wraps 20 s in", {2000, 0, 60, 2, nearWrap}, 1},
        {"micros() wraps, -3283, ±0.5 ms", {-3283, 500, 60, 2, nearWrap}, 17},
        // The anchor's eight samples take 210 s here: 195 s from its mean to the last.
        {"a message every 30 s for five minutes", {1258, 500, 300, 30}, 6},
        // The run's seconds are counted in 16 bits: they wrap every 65,536 s (18.2 hours).
        {"second 65,536 passed 30 s in", {2000}, 1, 65506},
        {"second 131,072 passed, -3283, ±0.5 ms", {-3283, 500}, 17, 131040},
        {"second 65,536 passed as micros() wraps", {2000, 0, 60, 2, nearWrap}, 1, 65516},
        {"every 30 s, second 65,536 passed", {1258, 500, 300, 30}, 6, 65400},
    };
    for (const auto& c : cases) {
        RateLearner learner{};
        EXPECT_EQ(learner.ppm(), 0) << c.name;
        const std::vector<bool> taken = feed(learner, c.run, c.firstSecond);
        for (std::size_t k = 0; k < taken.size(); ++k) EXPECT_TRUE(taken[k]) << c.name << ", sample " << k;
        EXPECT_LE(std::abs(learner.ppm() - c.run.ppm), c.boundPpm) << c.name << ": " << learner.ppm();
    }
}

// A message held up on its way (a USB hiccup) is one sample off the line: it is left out, and the
// clock keeps its phase. Two in a row off the same way: the clocks moved, or the run's first
// sample was the one off; a new run starts there.
TEST(RateLearner, LeavesOutOneSampleOffTheLine) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::int32_t>> late;  // sample index (-k: from k on), µs
        std::vector<int> leftOut;                        // indices take() refused
        std::int32_t boundPpm;
    } cases[] = {
        {"30 ms late in the middle", {{15, 30000}}, {15}, 10},
        {"30 ms late, the last one", {{30, 30000}}, {30}, 10},
        {"8 ms early in the middle", {{15, -8000}}, {15}, 10},
        // Each lone one is left out alone, however many were taken since the one before.
        {"30 ms late twice, 30 s apart", {{10, 30000}, {25, 30000}}, {10, 25}, 10},
        {"8 ms early, then 30 ms late 20 s on", {{12, -8000}, {22, 30000}}, {12, 22}, 10},
        // Before the rate has been measured over 8 s there is no line to be off: taken, the first
        // rates off by it, so that the first sample measured against them is left out (10 s);
        // the next agrees, and the rate is right by the end.
        {"30 ms late, the third", {{2, 30000}}, {5}, 10},
        // The first is off: the samples at 10 and 12 s lie off the line it drew; a new run from the
        // one at 12 s, 48 s long.
        {"30 ms late, the first", {{0, 30000}}, {5}, 10},
        // The PC's clock stepped by 50 ms at the 20th (40 s): one left out, then a new run of 18 s.
        {"the PC's clock steps 50 ms", {{-20, 50000}}, {20}, 25},
    };
    for (const auto& c : cases) {
        RateLearner learner{};
        const std::vector<bool> taken = feed(learner, {2000, 200}, 1000, c.late);
        std::vector<int> leftOut;
        for (std::size_t k = 0; k < taken.size(); ++k)
            if (!taken[k]) leftOut.push_back(static_cast<int>(k));
        EXPECT_EQ(leftOut, c.leftOut) << c.name;
        EXPECT_LE(std::abs(learner.ppm() - 2000), c.boundPpm) << c.name << ": " << learner.ppm();
    }
}

// The program never names a second twice, but a board does not count on it: the run's first second
// named again (no seconds between the two) starts the run afresh, and the rate stays as it was.
TEST(RateLearner, TakesNoRateFromASecondNamedAgain) {
    struct Case {
        const char* name;
        std::uint32_t before;  // seconds of a run with a rate, then two samples 50 ms off (0: none)
        std::int32_t againUs;  // how much later the second is named again
    } cases[] = {
        {"at the start, as soon", 0, 0},
        {"at the start, 1 ms later", 0, 1000},
        {"at the start, 30 ms later", 0, 30000},
        {"after the clocks moved, as soon", 60, 0},
        {"after the clocks moved, 1 ms later", 60, 1000},
    };
    for (const auto& c : cases) {
        RateLearner learner{};
        std::uint32_t second = 1000;
        std::int32_t offUs = 0;
        if (c.before != 0) {
            feed(learner, {2000, 200, c.before});
            offUs = 50000;
            second += c.before + 2;
            EXPECT_FALSE(learner.take(second, boardMicrosAt(c.before + 2, 2000, offUs, 123456))) << c.name;
            second += 2;
        }
        const int rate = learner.ppm();
        const std::uint32_t s = second - 1000;
        learner.take(second, boardMicrosAt(s, 2000, offUs, 123456));
        learner.take(second, boardMicrosAt(s, 2000, offUs + c.againUs, 123456));
        EXPECT_EQ(learner.ppm(), rate) << c.name;
        // The run goes on from there.
        const std::vector<bool> taken =
            feed(learner, {2000, 200, 60, 2, 123456 + static_cast<std::uint32_t>(offUs)}, second);
        EXPECT_EQ(std::count(taken.begin(), taken.end(), false), 0) << c.name;
        EXPECT_LE(std::abs(learner.ppm() - 2000), 10) << c.name << ": " << learner.ppm();
    }
}

// A rate measured over a few seconds is worse than none (1 ms over 10 s is 100 ppm): it is used
// once it has been measured over 30 s.
TEST(RateLearner, UsesNoRateFromAShortRun) {
    struct Case {
        std::uint32_t seconds;
        std::int32_t used;
    } cases[] = {{5, 0}, {20, 0}, {28, 0}, {30, 2000}, {60, 2000}};
    for (const auto& c : cases) {
        RateLearner learner{};
        feed(learner, {2000, 0, c.seconds});
        EXPECT_EQ(learner.ppm(), c.used) << c.seconds << " s";
    }
}

// A rate that no resonator has (past ±20,000 ppm) is never taken: the clock stays uncorrected.
TEST(RateLearner, TakesNoRatePastTheLimit) {
    struct Case {
        std::int32_t ppm;
        std::int32_t learned;
    } cases[] = {{25000, 0}, {-25000, 0}, {20500, 0}, {19500, 19500}, {-19500, -19500}};
    for (const auto& c : cases) {
        RateLearner learner{};
        feed(learner, {c.ppm});
        EXPECT_NEAR(learner.ppm(), c.learned, 1) << c.ppm;
    }
}

// A new time starts a new run and keeps the rate (a later run of the program, on a board that did
// not reset). The new run's rate takes over once it has been measured over as long (a quarter at
// each message), or as soon as the new run's samples lie off the old rate's line (a board that
// warmed up by 10 °C, 100 ppm).
TEST(RateLearner, KeepsTheRateUntilALaterRunIsAsLongOrDisagrees) {
    struct Case {
        const char* name;
        std::int32_t ppm;  // of the later run
        std::uint32_t seconds;
        std::int32_t learned;
    } cases[] = {
        {"a shorter run, 50 ppm off", 2050, 58, 2000},
        {"a longer run, 50 ppm off", 2050, 90, 2050},
        {"a shorter run, 300 ppm off", 2300, 40, 2300},
    };
    for (const auto& c : cases) {
        RateLearner learner{};
        feed(learner, {2000, 0, 60});
        ASSERT_EQ(learner.ppm(), 2000);
        learner.restart();
        feed(learner, {c.ppm, 0, c.seconds, 2, 99999}, 5000);
        EXPECT_NEAR(learner.ppm(), c.learned, 3) << c.name;
    }
}

// The library on a board whose oscillator is `ppm` off. The PC's time runs from 10:00:00 on
// 22/12/2026: its search's message names the whole second 1 and lands at 1.4 s; then a message on
// the second every second from 3 s to 59 s, as the program sends them, each within ±0.2 ms of its
// second's start; then the program has gone, until 180 s. The sketch's loop() runs every `loopUs`
// of the board's time and sets a time library by the README's pattern.
struct Board {
    std::int32_t ppm;
    std::uint32_t loopUs;
    std::uint64_t startUs;  // the board's µs at the PC's 0
    std::int32_t boundPpm;  // the rate after the minute: the samples' noise over 56 s
    // A time library counts 1000 ms of millis() a second and is set again at each turn of the
    // board's clock: on a board that gains, it turns early by what the board gains in a second.
    double timeLibraryBoundMs = 5;
};
void PrintTo(const Board& board, std::ostream* out) {
    *out << board.ppm << " ppm, loop() " << board.loopUs << " µs, from " << board.startUs;
}

// 10:00:00 on 22/12/2026, the PC's time as the board starts.
DateTime startOfTheRun() {
    DateTime time;
    time.year = 2026;
    time.month = 12;
    time.day = 22;
    time.hour = 10;
    time.minute = 0;
    time.second = 0;
    time.dayOfTheWeek = 0;
    return time;
}

// The PC's message naming its second `second`, ending in `end`.
std::string message(std::uint32_t second, char end) {
    const DateTime time = dateTimeAt(secondsSince2000(startOfTheRun()) + second);
    char text[32];
    std::snprintf(text, sizeof text, "T%02u,%02u,%02u,%02u,%02u,%02u%c", time.hour, time.minute, time.second,
                  time.day, time.month, time.year % 100, end);
    return text;
}

// What the PC sends besides: a message held up on its way, a step of its clock.
struct Pc {
    std::vector<std::pair<std::uint32_t, std::int32_t>> late;  // µs, by the message's second
    // From the second stepAt on (0: never), the PC's clock is `step` seconds on, and the program
    // sends its messages on the second until lastMessage.
    std::uint32_t stepAt = 0;
    std::int32_t step = 0;
    char stepEnd = '#';  // the first message after the step: '#' on the second, '*' a time message
    std::uint32_t lastMessage = 59;
};

struct Turns {
    double worstClockMs = 0;        // of the board's clock's turns, over the last 10 s
    double worstTimeLibraryMs = 0;  // of the time library's, once the rate is known (from 8 s on)
    int timeLibraryTurns = 0;
    int newTimes = 0;
    int ratePpmAt60 = 0;
    int ratePpmBeforeStep = 0;
    int ratePpmAtEnd = 0;
};

Turns runBoard(const Board& board, const Pc& pc = {}) {
    const std::uint32_t unix0 = secondsSince2000(startOfTheRun()) + 946684800U;
    TestPort port;
    ClockCompanion companion;
    TimeLibraryStandIn timeLibrary;
    Turns turns;
    // The PC's µs at a board's µs, and back.
    const auto pcUsAt = [&](std::uint64_t us) {
        return static_cast<std::int64_t>(us - board.startUs) * 1000000 / (1000000 + board.ppm);
    };
    std::vector<std::pair<std::int64_t, std::string>> messages = {{1400000, message(1, '*')}};
    std::int64_t stepUs = INT64_MAX;  // when the PC's first message after its step came
    for (std::uint32_t s = 3; s <= pc.lastMessage; ++s) {
        std::int64_t at = static_cast<std::int64_t>(s) * 1000000 + noise(static_cast<int>(s), 200);
        for (const auto& l : pc.late)
            if (l.first == s) at += l.second;
        const bool stepped = pc.stepAt != 0 && s >= pc.stepAt;
        if (s == pc.stepAt) stepUs = at;
        messages.push_back({at, message(s + static_cast<std::uint32_t>(stepped ? pc.step : 0),
                                        s == pc.stepAt ? pc.stepEnd : '#')});
    }
    // The PC's time at its µs `pcUs`, to the nearest second, as seconds since 1970; the board
    // knows of the step from the message after it.
    const auto pcTimeAt = [&](std::int64_t pcUs) {
        const auto s = static_cast<std::uint32_t>((pcUs + 500000) / 1000000);
        return unix0 + s + static_cast<std::uint32_t>(pcUs >= stepUs ? pc.step : 0);
    };
    boardUs = board.startUs + 300000;
    companion.begin(port);
    std::size_t next = 0;
    int clockSecond = -1;
    int librarySecond = -1;
    const auto offTheSecond = [](std::int64_t pcUs) {
        const std::int64_t past = pcUs % 1000000;
        return static_cast<double>(past < 500000 ? past : past - 1000000) / 1000.0;
    };
    while (pcUsAt(boardUs) < 180000000) {
        boardUs += board.loopUs;
        const std::int64_t pcUs = pcUsAt(boardUs);
        while (next < messages.size() && messages[next].first <= pcUs) port.input += messages[next++].second;
        // loop()
        companion.update();
        if (companion.timeArrived()) timeLibrary.setTime(companion.unixTime());
        if (companion.newTimeArrived()) ++turns.newTimes;
        if (!companion.isTimeSet()) continue;
        const int second = companion.now().second;
        if (second != clockSecond && clockSecond >= 0 && pcUs > 170000000) {
            turns.worstClockMs = std::max(turns.worstClockMs, std::abs(offTheSecond(pcUs)));
            EXPECT_EQ(companion.unixTime(), pcTimeAt(pcUs));
        }
        clockSecond = second;
        const int libraryNow = timeLibrary.second();
        if (libraryNow != librarySecond && librarySecond >= 0 && pcUs > 8000000) {
            turns.worstTimeLibraryMs = std::max(turns.worstTimeLibraryMs, std::abs(offTheSecond(pcUs)));
            EXPECT_EQ(timeLibrary.now(), pcTimeAt(pcUs));
            ++turns.timeLibraryTurns;
        }
        librarySecond = libraryNow;
        if (pcUs < 60000000) turns.ratePpmAt60 = companion.ratePpm();
        if (pcUs < stepUs) turns.ratePpmBeforeStep = companion.ratePpm();
    }
    turns.ratePpmAtEnd = companion.ratePpm();
    return turns;
}

class RatedBoard : public ::testing::TestWithParam<Board> {};

// After a minute of the PC's messages and two without, the board's clock turns within a few ms of
// the PC's second (the loop()'s ms, the counter's ms and the rate's 10 ppm over 120 s), and so does
// the time library, every second from the first message on the second on.
TEST_P(RatedBoard, KeepsThePcsSecondAfterTheProgramHasGone) {
    const Board& board = GetParam();
    const Turns turns = runBoard(board);
    EXPECT_LE(std::abs(turns.ratePpmAt60 - board.ppm), board.boundPpm) << turns.ratePpmAt60;
    EXPECT_LE(turns.worstClockMs, 5.0);
    EXPECT_LE(turns.worstTimeLibraryMs, board.timeLibraryBoundMs);
    EXPECT_GE(turns.timeLibraryTurns, 170);  // every second from 8 s to 180 s
    EXPECT_EQ(turns.newTimes, 1);            // the search's message; the rest only fine tune
}

// A sketch that idles between interrupts, as the Companion example, reads a message within a few
// tens of µs: its samples are off by the PC's ±0.2 ms, 7 ppm over 56 s. One whose loop() takes 1 ms
// reads it up to 1 ms late: 21 ppm.
INSTANTIATE_TEST_SUITE_P(Oscillators, RatedBoard,
                         ::testing::Values(Board{2000, 20, 5000000, 8}, Board{-3283, 20, 5000000, 8},
                                           Board{-1330, 20, 5000000, 8}, Board{19000, 20, 5000000, 8, 21},
                                           Board{0, 20, 5000000, 8}, Board{2000, 1000, 5000000, 22},
                                           Board{-3283, 1000, 5000000, 22},
                                           // micros() wraps 30 s in, and millis() 100 s in.
                                           Board{2000, 20, 0xFFFFFFFFULL - 30000000ULL, 8},
                                           Board{-3283, 20, (0xFFFFFFFFULL - 100000ULL) * 1000ULL, 8}),
                         [](const auto& test) {
                             const Board& board = test.param;
                             return (board.ppm < 0 ? "Minus" : "Plus") + std::to_string(std::abs(board.ppm)) +
                                    "PpmLoop" + std::to_string(board.loopUs) + "UsFrom" +
                                    std::to_string(board.startUs);
                         });

// A step of the PC's clock (NTP at start-up, summer time without the zone) is a new time, answered:
// the run of samples starts afresh there, and the rate learned over the minute before stays in use
// until the new run is as long. A rate measured across the step would leave the run off the line
// at once, and one from its first few seconds would be tens of ppm off.
TEST(RatedBoardWhosePcsClockSteps, KeepsTheRateLearnedBeforeTheStep) {
    struct Case {
        const char* name;
        Pc pc;
    } cases[] = {
        {"an hour on", {{}, 45, 3600, '#', 59}},
        {"an hour on, a time message", {{}, 45, 3600, '*', 59}},
        {"10 s on", {{}, 45, 10, '#', 59}},
        {"a minute back, late in the minute", {{}, 80, -60, '#', 90}},
        {"an hour back", {{}, 45, -3600, '#', 59}},
    };
    const Board board{2000, 200, 5000000, 10};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Turns turns = runBoard(board, c.pc);
        EXPECT_EQ(turns.ratePpmAtEnd, turns.ratePpmBeforeStep);
        EXPECT_LE(std::abs(turns.ratePpmAtEnd - board.ppm), board.boundPpm) << turns.ratePpmAtEnd;
        EXPECT_LE(turns.worstClockMs, 5.0);
        EXPECT_EQ(turns.newTimes, 2);
    }
}

// A message held up on its way (a USB hiccup), or one early, is off the line of the rate: the
// clock keeps its phase as well as its rate. Were the program's last message to set it, the board
// would keep the PC's second that far off once the program has gone.
TEST(RatedBoardWithAHeldUpMessage, KeepsItsPhase) {
    struct Case {
        const char* name;
        Pc pc;
    } cases[] = {
        {"the last one 29 ms late", {{{59, 29000}}}},
        {"the last one 8 ms early", {{{59, -8000}}}},
        {"two 29 ms late, 30 s apart", {{{25, 29000}, {55, 29000}}}},
    };
    const Board board{-3283, 200, 5000000, 10};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Turns turns = runBoard(board, c.pc);
        EXPECT_LE(std::abs(turns.ratePpmAtEnd - board.ppm), board.boundPpm) << turns.ratePpmAtEnd;
        EXPECT_LE(turns.worstClockMs, 5.0);
        EXPECT_EQ(turns.newTimes, 1);
    }
}

// A loop() of 100 ms reads each message up to 100 ms after it came: no sample of the rate, but
// each moves the clock on towards the PC's second, never back; the clock stays within those
// 100 ms of the PC's, and behind it but for the drift between two messages.
TEST(RatedBoardWithASlowLoop, TakesThePhaseButNoRate) {
    const Board board{2000, 100000, 5000000, 0};
    TestPort port;
    ClockCompanion companion;
    boardUs = board.startUs + 300000;
    companion.begin(port);
    const std::uint32_t unix0 = secondsSince2000(startOfTheRun()) + 946684800U;
    std::vector<std::pair<std::int64_t, std::string>> messages = {{1400000, message(1, '*')}};
    for (std::uint32_t s = 3; s < 60; ++s)
        messages.push_back({static_cast<std::int64_t>(s) * 1000000, message(s, '#')});
    std::size_t next = 0;
    while (true) {
        boardUs += board.loopUs + 3;  // not in step with the PC's seconds
        const std::int64_t pcUs =
            static_cast<std::int64_t>(boardUs - board.startUs) * 1000000 / (1000000 + board.ppm);
        if (pcUs > 60000000) break;
        while (next < messages.size() && messages[next].first <= pcUs) port.input += messages[next++].second;
        companion.update();
        if (pcUs < 6000000) continue;
        // Within the loop()'s 100 ms of the PC's second, and the 4 ms that 2000 ppm gains in 2 s.
        const std::int64_t boardClock = static_cast<std::int64_t>(companion.unixTime() - unix0) * 1000000;
        EXPECT_GE(boardClock, pcUs - 1000000 - 110000) << pcUs;
        EXPECT_LE(boardClock, pcUs + 110000) << pcUs;
    }
    EXPECT_EQ(companion.ratePpm(), 0);
}

}  // namespace
