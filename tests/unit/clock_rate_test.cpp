// The board library's rate, learned from the PC's messages on the second: the fit alone, fed runs of
// the program modelled as the chip sees them; then the library on a modelled board, fed the PC's
// messages at the moments the PC sends them, with a time library set by the README's pattern, the
// held-up message, the new time and the rate kept in the EEPROM across a reset.
//
// The model: the PC's messages on the second land within ±0.5 ms of its second (σ 0.35 ms, as
// measured on the chip: an arcsine spread, the PC's write against the port's 1 ms frames); the
// board's micros() counts in 4 µs, its millis() in Timer0's steps of 1.024 ms; the first message
// on the second comes 1.3 to 3.4 s after the port opened, then one a second for a minute, then one
// every 10 s, until the run ends. Seeded random numbers: every run of the test sees the same runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ClockCompanion.h"
#include "EEPROM.h"
#include "time_library_stand_in.h"

using namespace clock_companion;

namespace {
// The board's own time in µs, from its oscillator.
std::uint64_t boardUs = 0;
}  // namespace

// As the AVR core counts them: micros() from Timer0's count, in 4 µs; millis() one or two at each
// overflow of 1.024 ms.
unsigned long millis() { return static_cast<std::uint32_t>(boardUs / 1024 * 1024 / 1000); }
unsigned long micros() { return static_cast<std::uint32_t>(boardUs & ~std::uint64_t{3}); }
void yield() {}

namespace {

constexpr double pi = 3.14159265358979323846;

// A board's oscillator: `ppm` off, and `stepPpm` more from the PC's `stepAt` s on (a warmer room).
struct Oscillator {
    double ppm;
    double stepAt = 1e18;
    double stepPpm = 0;
    double ppmAt(double pcSeconds) const { return pcSeconds < stepAt ? ppm : ppm + stepPpm; }
};

// The board's µs at the PC's time `t` (s since the run began), counted from `startUs`.
double boardUsAt(const Oscillator& oscillator, double startUs, double t) {
    const double before = std::min(t, oscillator.stepAt);
    const double after = std::max(0.0, t - oscillator.stepAt);
    return startUs + before * (1e6 + oscillator.ppm) + after * (1e6 + oscillator.ppm + oscillator.stepPpm);
}

// Where the message's last byte lands against the PC's second, in µs: ±0.5 ms, σ 0.35 ms.
double jitterUs(std::mt19937& random) {
    return 500.0 * std::sin(2 * pi * std::uniform_real_distribution<double>(0, 1)(random));
}

// The seconds (since the run began) of the PC's messages on the second in a run of `runSeconds`.
std::vector<int> secondsOfARun(double runSeconds, std::mt19937& random) {
    const double firstAt = std::uniform_real_distribution<double>(1.3, 3.4)(random);
    std::vector<int> seconds;
    const int first = static_cast<int>(std::ceil(firstAt));
    for (int s = first; s <= runSeconds; s += s - first < 60 ? 1 : 10) seconds.push_back(s);
    return seconds;
}

struct Fed {
    double sixteenths;  // the fit's rate, in ppm
    int used;           // ppm(): the rate in use
    int refused;
};

// A run of the program on `oscillator`'s board, its samples given to `learner` as the chip gives
// them: second `firstSecond` is the run's start.
Fed feedRun(RateLearner& learner, const Oscillator& oscillator, double runSeconds, std::mt19937& random,
            std::uint32_t firstSecond = 100000, double startUs = 4.0e9) {
    Fed fed{};
    for (const int s : secondsOfARun(runSeconds, random)) {
        const double us = boardUsAt(oscillator, startUs, s) + jitterUs(random);
        const auto read = static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::llround(us)) & ~3ULL);
        if (!learner.take(firstSecond + static_cast<std::uint32_t>(s), read)) ++fed.refused;
    }
    fed.sixteenths = learner.sixteenths() / 16.0;
    fed.used = learner.ppm();
    return fed;
}

// The runs of the program as makers run it, each `trials` times: the fit's rate within `worstPpm`
// of the board's in every run, and within `typicalPpm` in half of them. A fit over n samples a
// second apart is good to about 0.35 ms × √(12 / n³); the first message comes up to 3.4 s into the
// run, so that a run of 10 s has 7 to 9 of them: about 50 ppm, and a run in ten is twice that. Past
// the first minute, one message every 10 s; the window forgets what is older than about 10
// minutes, where a fit is good to 0.3 ppm.
TEST(RateLearner, ReachesItsFiguresOverTheRunsOfTheProgram) {
    struct Case {
        const char* name;
        Oscillator oscillator;
        double runSeconds;
        double typicalPpm;
        double worstPpm;
        int trials;
    } cases[] = {
        {"-1330 ppm, 10 s", {-1330}, 10, 60, 150, 30},
        {"+2000 ppm, 10 s", {2000}, 10, 60, 150, 30},
        {"-3283 ppm, 10 s", {-3283}, 10, 60, 150, 30},
        {"-1330 ppm, 20 s", {-1330}, 20, 25, 60, 30},
        {"-1330 ppm, 30 s", {-1330}, 30, 10, 30, 30},
        {"+2000 ppm, 30 s", {2000}, 30, 10, 30, 30},
        {"-3283 ppm, 30 s", {-3283}, 30, 10, 30, 30},
        {"-1330 ppm, a minute", {-1330}, 60, 4, 10, 30},
        {"+2000 ppm, a minute", {2000}, 60, 4, 10, 30},
        {"-3283 ppm, a minute", {-3283}, 60, 4, 10, 30},
        {"-1330 ppm, two minutes", {-1330}, 120, 2, 6, 30},
        {"-1330 ppm, 10 minutes", {-1330}, 600, 0.5, 1, 10},
        {"+2000 ppm, an hour", {2000}, 3600, 0.5, 1, 5},
        {"-3283 ppm, 10 hours", {-3283}, 36000, 0.5, 1, 3},
        // 20 ppm more after the first minute (a room 2 °C warmer).
        {"a step, 5 minutes after it", {-1330, 60, 20}, 360, 1, 2, 30},
        {"a step, 10 minutes", {-1330, 60, 20}, 600, 0.5, 1, 30},
        {"a step, an hour", {2000, 60, 20}, 3600, 0.5, 1, 5},
        {"a step, 10 hours", {-3283, 60, 20}, 36000, 0.5, 1, 3},
    };
    std::mt19937 random(30);
    for (const auto& c : cases) {
        std::vector<double> errors;
        for (int trial = 0; trial < c.trials; ++trial) {
            RateLearner learner{};
            const Fed fed = feedRun(learner, c.oscillator, c.runSeconds, random);
            const double truth = c.oscillator.ppmAt(c.runSeconds);
            errors.push_back(std::abs(fed.sixteenths - truth));
            EXPECT_LE(std::abs(fed.used - truth), c.worstPpm + 0.5) << c.name << ", trial " << trial;
            EXPECT_EQ(fed.refused, 0) << c.name << ", trial " << trial;
        }
        std::sort(errors.begin(), errors.end());
        EXPECT_LE(errors.back(), c.worstPpm) << c.name << ": the worst run";
        EXPECT_LE(errors[errors.size() / 2], c.typicalPpm) << c.name << ": the median run";
    }
}

// A board whose counter is already within 30 ppm (a crystal) is never made worse by a run: the rate
// is used only once it is known to do better than none. A resonator's is used from the first
// seconds on.
TEST(RateLearner, UsesTheRateOnceItDoesBetterThanNone) {
    std::mt19937 random(31);
    for (const double ppm : {20.0, -30.0, 8.0, 0.0}) {
        for (const double seconds : {5.0, 10.0, 20.0, 30.0, 60.0, 120.0}) {
            for (int trial = 0; trial < 30; ++trial) {
                RateLearner learner{};
                const Fed fed = feedRun(learner, {ppm}, seconds, random);
                EXPECT_LE(std::abs(fed.used - ppm), std::abs(ppm))
                    << ppm << " ppm, " << seconds << " s: " << fed.used;
            }
        }
    }
    for (const double ppm : {-1330.0, 2000.0, -3283.0}) {
        RateLearner learner{};
        const Fed fed = feedRun(learner, {ppm}, 6, random);
        EXPECT_NE(fed.used, 0) << ppm;
        EXPECT_LE(std::abs(fed.used - ppm), std::abs(ppm) / 3) << ppm;
    }
}

// Noise-free samples: the fit and the clock's lengthening lean neither way, across the resonators'
// range (rounded to the nearest, not truncated).
TEST(RateLearner, LeansNeitherWay) {
    double sum = 0;
    int count = 0;
    for (int ppm = -3300; ppm <= 3300; ppm += 37) {
        RateLearner learner{};
        for (std::uint32_t s = 0; s <= 597; s += s < 60 ? 1 : 10)
            learner.take(1000 + s, static_cast<std::uint32_t>(123456 + std::llround(s * (1e6 + ppm))));
        const double fine = learner.sixteenths() / 16.0;
        EXPECT_LE(std::abs(fine - ppm), 0.125) << ppm;
        EXPECT_EQ(learner.ppm(), ppm);
        // In 1/1024 ms a second: to the nearest of ppm × 1.024 / 1000.
        EXPECT_LE(std::abs(learner.lengthening() - ppm * 1.024), 0.51) << ppm;
        sum += learner.lengthening() / 1.024 - ppm;
        ++count;
    }
    EXPECT_LE(std::abs(sum / count), 0.05) << "the clock's mean lean, in ppm";
}

// A message held up on its way (a USB hiccup) is one sample off the line: it is left out, and the
// clock keeps its phase (take() false). Two in a row off the same way: the clocks moved; a new line
// starts there, its slope kept.
TEST(RateLearner, LeavesOutASampleOffTheLine) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, double>> late;  // the sample's index (-k: from k on), µs
        std::vector<int> leftOut;                  // indices take() refused
        double boundPpm;
    } cases[] = {
        {"30 ms late in the middle", {{40, 30000}}, {40}, 10},
        {"29 ms late, the last one", {{70, 29000}}, {70}, 10},
        {"8 ms early in the middle", {{40, -8000}}, {40}, 10},
        // Two lone ones far apart: each left out, and the samples after each taken.
        {"two lone ones, 30 s apart", {{20, 30000}, {50, 30000}}, {20, 50}, 10},
        // The PC's clock stepped by 8 ms at the 40th: one left out, then a new line, the slope
        // kept; by 50 ms, no line's miss, a new line at once.
        {"the PC's clock steps 8 ms", {{-40, 8000}}, {40}, 10},
        {"the PC's clock steps 50 ms", {{-40, 50000}}, {}, 10},
    };
    std::mt19937 random(32);
    for (const auto& c : cases) {
        RateLearner learner{};
        std::vector<int> leftOut;
        int k = 0;
        // 60 samples a second apart, then 10 every 10 s.
        for (std::uint32_t s = 0; s <= 160; s += s < 60 ? 1 : 10, ++k) {
            double us = boardUsAt({2000}, 5e6, s) + jitterUs(random);
            for (const auto& l : c.late)
                if (l.first == k || (l.first < 0 && k >= -l.first)) us += l.second;
            if (!learner.take(5000 + s, static_cast<std::uint32_t>(std::llround(us)))) leftOut.push_back(k);
        }
        EXPECT_EQ(leftOut, c.leftOut) << c.name;
        EXPECT_LE(std::abs(learner.ppm() - 2000), c.boundPpm) << c.name << ": " << learner.ppm();
    }
}

// A second named again (the PC never does, but a board must not trust that): refused, the rate as
// it was, right after the run's first sample as later on.
TEST(RateLearner, RefusesASecondNamedAgain) {
    for (const int repeatedAt : {0, 1, 30}) {
        RateLearner learner{};
        std::mt19937 random(33);
        std::int32_t before = 0;
        for (int s = 0; s <= 40; ++s) {
            const auto us =
                static_cast<std::uint32_t>(std::llround(boardUsAt({-1330}, 0, s) + jitterUs(random)));
            EXPECT_TRUE(learner.take(2000 + static_cast<std::uint32_t>(s), us)) << s;
            if (s == repeatedAt) {
                before = learner.sixteenths();
                EXPECT_FALSE(learner.take(2000 + static_cast<std::uint32_t>(s), us + 700)) << repeatedAt;
                EXPECT_EQ(learner.sixteenths(), before) << repeatedAt;
            }
        }
        EXPECT_LE(std::abs(learner.ppm() + 1330), 20) << repeatedAt;
    }
}

// The samples' seconds are the PC's since 2000, in 32 bits: a run across a multiple of 65,536 s (as
// every 18.2 h), or across micros()'s wrap, learns exactly what it learns elsewhere.
TEST(RateLearner, LearnsTheSameAcrossTheSecondsWraps) {
    const auto fit = [](std::uint32_t firstSecond, double startUs) {
        RateLearner learner{};
        std::mt19937 random(34);
        const Fed fed = feedRun(learner, {-1330}, 900, random, firstSecond, startUs);
        EXPECT_EQ(fed.refused, 0) << firstSecond;
        return learner.sixteenths();
    };
    const std::int32_t elsewhere = fit(1000, 1e9);
    EXPECT_NEAR(elsewhere / 16.0, -1330, 1);
    EXPECT_EQ(fit(65536 - 30, 1e9), elsewhere) << "across 65,536 s, in the first minute";
    EXPECT_EQ(fit(65536 - 400, 1e9), elsewhere) << "across 65,536 s, later";
    EXPECT_EQ(fit(3U * 65536 - 400, 1e9), elsewhere) << "across 196,608 s";
    EXPECT_EQ(fit(0xFFFFFFFFU - 400, 1e9), elsewhere) << "across the seconds' own wrap";
    EXPECT_EQ(fit(1000, 4294967296.0 - 300e6), elsewhere) << "across micros()'s wrap";
}

// A rate that no resonator has (past ±20,000 ppm) is never used: the clock stays uncorrected.
TEST(RateLearner, UsesNoRatePastTheLimit) {
    struct Case {
        double ppm;
        bool used;
    } cases[] = {{25000, false}, {-25000, false}, {19500, true}, {-19500, true}};
    for (const auto& c : cases) {
        RateLearner learner{};
        std::mt19937 random(35);
        const Fed fed = feedRun(learner, {c.ppm}, 60, random);
        if (c.used)
            EXPECT_NEAR(fed.used, c.ppm, 10) << c.ppm;
        else
            EXPECT_EQ(fed.used, 0) << c.ppm;
        EXPECT_EQ(learner.lengthening(), c.used ? learner.lengthening() : 0);
    }
}

// A new time starts a new line and keeps the rate, worth a run of about 40 s: a later short run
// refines it; a kept rate that is off (a colder room) is corrected by a run of a minute.
TEST(RateLearner, KeepsTheRateForTheNextRun) {
    struct Case {
        const char* name;
        double firstPpm;  // the board during the first run (none: 0 s)
        double firstSeconds;
        double laterPpm;  // during the later run
        double laterSeconds;
        double boundPpm;
    } cases[] = {
        {"a minute, then 5 s", -1330, 60, -1330, 5, 10},
        {"a minute, then 5 s, 20 ppm colder", -1330, 60, -1310, 5, 25},
        {"a minute, then a minute, 20 ppm colder", -1330, 60, -1310, 60, 10},
        {"an hour, then a minute, 20 ppm colder", 2000, 3600, 2020, 60, 10},
        {"10 s, then a minute", -3283, 10, -3283, 60, 10},
    };
    std::mt19937 random(36);
    for (const auto& c : cases) {
        for (int trial = 0; trial < 10; ++trial) {
            RateLearner learner{};
            feedRun(learner, {c.firstPpm}, c.firstSeconds, random, 100000);
            const LearnedRate kept = learner.learned();
            EXPECT_NE(kept.certainty, 0) << c.name;
            // The program run again 20 minutes later on a board that did not reset, and after a
            // reset that gave the kept rate back.
            learner.restart();
            RateLearner reset{};
            reset.setLearned(kept);
            EXPECT_EQ(reset.ppm(), learner.ppm()) << c.name;
            std::mt19937 again = random;
            const Fed fed = feedRun(learner, {c.laterPpm}, c.laterSeconds, random, 101200);
            const Fed afterReset = feedRun(reset, {c.laterPpm}, c.laterSeconds, again, 101200);
            EXPECT_LE(std::abs(fed.used - c.laterPpm), c.boundPpm) << c.name << ", trial " << trial;
            EXPECT_LE(std::abs(afterReset.used - c.laterPpm), c.boundPpm) << c.name << ", trial " << trial;
        }
    }
}

// What is kept is written again only when it changed by more than its uncertainty, or became known
// far better: a few times in the first minutes, then not while the board keeps its rate.
TEST(RateLearner, DiffersFromWhatIsKeptOnlyWhenItMoved) {
    std::mt19937 random(37);
    RateLearner learner{};
    LearnedRate kept{};
    int writes = 0;
    for (const int s : secondsOfARun(36000, random)) {
        const double us = boardUsAt({-1330}, 0, s) + jitterUs(random);
        learner.take(1000 + static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(std::llround(us)));
        if (learner.differsFrom(kept)) {
            kept = learner.learned();
            ++writes;
        }
    }
    EXPECT_GE(writes, 1);
    EXPECT_LE(writes, 4) << "over 10 hours";
    EXPECT_GE(kept.certainty, RateLearner::keptCertainty / 2);
    EXPECT_NEAR(kept.sixteenths / 16.0, -1330, 5);
    EXPECT_GE(kept.certainty, 1000);
}

// The library on a modelled board whose oscillator is `ppm` off. The PC's time runs from 10:00:00
// on 22/12/2026: the program's search sends its message (the whole second 1, landing at 1.4 s),
// then a message on the second every second from 3 s to 59 s, as the program sends them; then the
// program has gone, until 180 s. The sketch's loop() runs every `loopUs` of the board's time and
// sets a time library by the README's pattern.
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
DateTime startOfTheRun() { return DateTime(2026, 12, 22, 10, 0, 0); }
const std::uint32_t unix0 = secondsSince2000(startOfTheRun()) + 946684800U;

// The PC's message naming its second `second`, ending in `end`.
std::string message(std::uint32_t second, char end) {
    const DateTime time = dateTimeAt(secondsSince2000(startOfTheRun()) + second);
    char text[32];
    std::snprintf(text, sizeof text, "T%02u,%02u,%02u,%02u,%02u,%02u%c", time.hour, time.minute, time.second,
                  time.day, time.month, time.year % 100, end);
    return text;
}

// The messages of a run of the program: its search's at `start` + 1.4 s, then those on the second
// at `start` + 3 s to `start` + `seconds` − 1, each `lateUs` late (a message's index, from 0, and its
// µs) besides its jitter.
using Messages = std::vector<std::pair<std::int64_t, std::string>>;
Messages runOfTheProgram(std::uint32_t start, std::uint32_t seconds, std::mt19937& random,
                         const std::vector<std::pair<int, double>>& lateUs = {}) {
    Messages messages = {{static_cast<std::int64_t>(start) * 1000000 + 1400000, message(start + 1, '*')}};
    for (std::uint32_t s = 3; s < seconds; ++s) {
        double at = static_cast<double>(start + s) * 1e6 + jitterUs(random);
        for (const auto& late : lateUs)
            if (late.first == static_cast<int>(s) - 3) at += late.second;
        messages.push_back({static_cast<std::int64_t>(at), message(start + s, '#')});
    }
    return messages;
}

// The board's µs against the PC's, and a loop() that runs until a moment of the PC's.
class ModelledBoard {
public:
    // The board starts (resets) 0.3 s after the PC's `startSeconds`.
    ModelledBoard(std::int32_t ppm, std::uint64_t startUs, std::uint32_t loopUs,
                  std::uint32_t startSeconds = 0)
        : ppm_(ppm), startUs_(startUs), loopUs_(loopUs) {
        boardUs = startUs + static_cast<std::uint64_t>((startSeconds + 0.3) * (1000000 + ppm));
    }
    std::int64_t pcUs() const {
        return static_cast<std::int64_t>(boardUs - startUs_) * 1000000 / (1000000 + ppm_);
    }
    // Runs loop() (update(), then `after`) until the PC's `untilUs`, with `messages` coming.
    template <typename After>
    void run(ClockCompanion& companion, TestPort& port, const Messages& messages, std::int64_t untilUs,
             After after) {
        while (pcUs() < untilUs) {
            boardUs += loopUs_;
            while (next_ < messages.size() && messages[next_].first <= pcUs())
                port.input += messages[next_++].second;
            companion.update();
            after(pcUs());
        }
    }
    // The board's clock against the PC's second at its turns within the PC's [fromUs, untilUs): the
    // worst, in ms; the clock's seconds checked too.
    // `shiftUs`: the PC's clock as it has stepped since the start.
    double worstTurnMs(ClockCompanion& companion, TestPort& port, const Messages& messages,
                       std::int64_t fromUs, std::int64_t untilUs, std::int64_t shiftUs = 0) {
        double worst = 0;
        std::uint32_t shown = 0;
        run(companion, port, messages, untilUs, [&](std::int64_t modelUs) {
            const std::int64_t pcUs = modelUs - shiftUs;
            const std::uint32_t now = companion.unixTime();
            if (now != shown && shown != 0 && pcUs >= fromUs) {
                const std::int64_t past = pcUs % 1000000;
                worst = std::max(worst,
                                 std::abs(static_cast<double>(past < 500000 ? past : past - 1000000)) / 1000);
                EXPECT_EQ(now, unix0 + static_cast<std::uint32_t>((pcUs + 500000) / 1000000));
            }
            shown = now;
        });
        return worst;
    }
    void restartMessages() { next_ = 0; }

private:
    std::int32_t ppm_;
    std::uint64_t startUs_;
    std::uint32_t loopUs_;
    std::size_t next_ = 0;
};

struct Turns {
    double worstClockMs = 0;        // of the board's clock's turns, over the last 10 s
    double worstTimeLibraryMs = 0;  // of the time library's, once the rate is known (from 8 s on)
    int timeLibraryTurns = 0;
    int newTimes = 0;
    int ratePpmAt60 = 0;
};

Turns runBoard(const Board& board) {
    TestPort port;
    ClockCompanion companion;
    TimeLibraryStandIn timeLibrary;
    Turns turns;
    std::mt19937 random(static_cast<unsigned>(board.ppm + 40000));
    const Messages messages = runOfTheProgram(0, 60, random);
    ModelledBoard modelled(board.ppm, board.startUs, board.loopUs);
    companion.begin(port);
    int clockSecond = -1;
    int librarySecond = -1;
    const auto offTheSecond = [](std::int64_t pcUs) {
        const std::int64_t past = pcUs % 1000000;
        return static_cast<double>(past < 500000 ? past : past - 1000000) / 1000.0;
    };
    modelled.run(companion, port, messages, 180000000, [&](std::int64_t pcUs) {
        if (companion.timeArrived()) timeLibrary.setTime(companion.unixTime());
        if (companion.newTimeArrived()) ++turns.newTimes;
        if (!companion.isTimeSet()) return;
        const int second = companion.now().second;
        if (second != clockSecond && clockSecond >= 0 && pcUs > 170000000) {
            turns.worstClockMs = std::max(turns.worstClockMs, std::abs(offTheSecond(pcUs)));
            EXPECT_EQ(companion.unixTime(), unix0 + static_cast<std::uint32_t>((pcUs + 500000) / 1000000));
        }
        clockSecond = second;
        const int libraryNow = timeLibrary.second();
        if (libraryNow != librarySecond && librarySecond >= 0 && pcUs > 8000000) {
            turns.worstTimeLibraryMs = std::max(turns.worstTimeLibraryMs, std::abs(offTheSecond(pcUs)));
            EXPECT_EQ(timeLibrary.now(), unix0 + static_cast<std::uint32_t>((pcUs + 500000) / 1000000));
            ++turns.timeLibraryTurns;
        }
        librarySecond = libraryNow;
        if (pcUs < 60000000) turns.ratePpmAt60 = companion.ratePpm();
    });
    return turns;
}

class RatedBoard : public ::testing::TestWithParam<Board> {};

// After a minute of the PC's messages and two without, the board's clock turns within a few ms of
// the PC's second (the loop()'s ms, Timer0's ms and the rate's ppm over 120 s), and so does the
// time library, every second from the first message on the second on.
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
// tens of µs: its samples are off by the messages' ±0.5 ms, 10 ppm over 56 s. One whose loop()
// takes 1 ms reads it up to 1 ms late: 15 ppm.
INSTANTIATE_TEST_SUITE_P(Oscillators, RatedBoard,
                         ::testing::Values(Board{2000, 20, 5000000, 10}, Board{-3283, 20, 5000000, 10},
                                           Board{-1330, 20, 5000000, 10}, Board{19000, 20, 5000000, 10, 21},
                                           Board{0, 20, 5000000, 10}, Board{2000, 1000, 5000000, 15},
                                           Board{-3283, 1000, 5000000, 15},
                                           // micros() wraps 30 s in, and millis() 100 s in.
                                           Board{2000, 20, 0xFFFFFFFFULL - 30000000ULL, 10},
                                           Board{-3283, 20, (0xFFFFFFFFULL - 100000ULL) * 1000ULL, 10}),
                         [](const auto& test) {
                             const Board& board = test.param;
                             return (board.ppm < 0 ? "Minus" : "Plus") + std::to_string(std::abs(board.ppm)) +
                                    "PpmLoop" + std::to_string(board.loopUs) + "UsFrom" +
                                    std::to_string(board.startUs);
                         });

// A loop() of 100 ms reads each message up to 100 ms after it came: no sample of the rate, but
// each moves the clock on towards the PC's second, never back; the clock stays within those
// 100 ms of the PC's, and behind it but for the drift between two messages.
TEST(RatedBoardWithASlowLoop, TakesThePhaseButNoRate) {
    TestPort port;
    ClockCompanion companion;
    ModelledBoard modelled(2000, 5000000, 100003);  // not in step with the PC's seconds
    companion.begin(port);
    Messages messages = {{1400000, message(1, '*')}};
    for (std::uint32_t s = 3; s < 60; ++s)
        messages.push_back({static_cast<std::int64_t>(s) * 1000000, message(s, '#')});
    modelled.run(companion, port, messages, 60000000, [&](std::int64_t pcUs) {
        if (pcUs < 6000000) return;
        // Within the loop()'s 100 ms of the PC's second, and the 4 ms that 2000 ppm gains in 2 s.
        const std::int64_t boardClock = static_cast<std::int64_t>(companion.unixTime() - unix0) * 1000000;
        EXPECT_GE(boardClock, pcUs - 1000000 - 110000) << pcUs;
        EXPECT_LE(boardClock, pcUs + 110000) << pcUs;
    });
    EXPECT_EQ(companion.ratePpm(), 0);
}

// A message on the second that the rate refuses (held up 29 ms on its way) sets no phase either:
// the last one of the run, the clock still keeps the PC's second two minutes later.
TEST(RatedBoardWithAHeldUpMessage, KeepsItsPhase) {
    for (const int heldUp : {56, 30}) {  // the run's last message, one in the middle
        TestPort port;
        ClockCompanion companion;
        ModelledBoard modelled(-1330, 5000000, 20);
        std::mt19937 random(41);
        const Messages messages = runOfTheProgram(0, 60, random, {{heldUp, 29000}});
        companion.begin(port);
        EXPECT_LE(modelled.worstTurnMs(companion, port, messages, 170000000, 180000000), 3.0) << heldUp;
        EXPECT_NEAR(companion.ratePpm(), -1330, 10) << heldUp;
    }
}

// A new time from the PC starts the rate's new line: the program run again 10 minutes later, the
// PC's clock stepped 10 ms meanwhile (NTP). Its first message on the second sets the clock's phase
// at once, as the first run's did: the clock turns with the PC's second from then on; and the step
// is no rate (the old line would read 10 ms over 10 minutes as 17 ppm).
TEST(RatedBoardRunAgain, TakesTheFirstMessageOfTheNewRun) {
    TestPort port;
    ClockCompanion companion;
    ModelledBoard modelled(2000, 5000000, 20);
    std::mt19937 random(42);
    Messages messages = runOfTheProgram(0, 60, random);
    // The PC's second 10 ms later than the board's line says: its messages land 10 ms later.
    for (auto& later : runOfTheProgram(660, 20, random)) {
        later.first += 10000;
        messages.push_back(later);
    }
    companion.begin(port);
    modelled.run(companion, port, messages, 600000000, [](std::int64_t) {});
    // From the first message on the second of the new run (663 s) on.
    const int firstRun = companion.ratePpm();
    EXPECT_NEAR(firstRun, 2000, 10);
    EXPECT_LE(modelled.worstTurnMs(companion, port, messages, 663500000, 680000000, 10000), 2.0)
        << "the first messages of the new run refused";
    EXPECT_NEAR(companion.ratePpm(), firstRun, 4) << "the step taken for a rate";
}

// The rate kept in the EEPROM across a reset: the sketch asks with keepRate(EEPROM, address).
struct EepromRun {
    int ratePpm;
    unsigned long writes;
};

// A run of the program of `seconds` on a board that has just reset (a new ClockCompanion, the same
// EEPROM), the sketch asking for the rate to be kept at `address` (or not, at -1).
EepromRun runAfterAReset(std::int32_t ppm, std::uint32_t seconds, int address, std::mt19937& random,
                         std::uint32_t start = 0) {
    TestPort port;
    ClockCompanion companion;
    ModelledBoard modelled(ppm, 5000000, 50, start);
    const unsigned long before = EEPROM.totalWrites();
    const Messages messages = runOfTheProgram(start, seconds, random);
    companion.begin(port);
    if (address >= 0) companion.keepRate(EEPROM, static_cast<std::uint16_t>(address));
    modelled.run(companion, port, messages, (static_cast<std::int64_t>(start) + seconds) * 1000000,
                 [](std::int64_t) {});
    return {companion.ratePpm(), EEPROM.totalWrites() - before};
}

TEST(KeptRate, ASketchThatDoesNotAskWritesNothing) {
    EEPROM.erase();
    std::mt19937 random(43);
    const EepromRun run = runAfterAReset(-1330, 60, -1, random);
    EXPECT_NEAR(run.ratePpm, -1330, 10);
    EXPECT_EQ(run.writes, 0u);
}

// A one-minute run, then a reset and a run of 5 s: the second keeps the first's rate, refined.
// Without the EEPROM, the reset forgets it.
TEST(KeptRate, ASecondShortRunAfterAResetKeepsTheRate) {
    for (const std::int32_t ppm : {-1330, 2000, -3283}) {
        for (int trial = 0; trial < 5; ++trial) {
            EEPROM.erase();
            std::mt19937 random(static_cast<unsigned>(44 + trial));
            const EepromRun first = runAfterAReset(ppm, 60, 100, random);
            EXPECT_GE(first.writes, 1u);
            EXPECT_LE(first.writes, 4u * 7) << "at most 4 writes of the 7 bytes a run";
            for (int cell = 0; cell < 100; ++cell)
                EXPECT_EQ(EEPROM.writes[static_cast<std::size_t>(cell)], 0u);
            const EepromRun second = runAfterAReset(ppm, 5, 100, random, 90);
            EXPECT_LE(std::abs(second.ratePpm - ppm), 10) << ppm << ", trial " << trial;
        }
    }
}

// A kept rate 20 ppm off (a colder room) is corrected by a run of a minute; a steady board's runs
// after the first write little.
TEST(KeptRate, ARunCorrectsAKeptRateThatIsOff) {
    for (int trial = 0; trial < 5; ++trial) {
        EEPROM.erase();
        std::mt19937 random(static_cast<unsigned>(50 + trial));
        runAfterAReset(-1330, 600, 0, random);
        const EepromRun colder = runAfterAReset(-1310, 60, 0, random, 700);
        EXPECT_LE(std::abs(colder.ratePpm + 1310), 10) << trial;
        // What that run kept, as last written: within keptApart (5 ppm) of what it ended with.
        const EepromRun after = runAfterAReset(-1310, 5, 0, random, 800);
        EXPECT_LE(std::abs(after.ratePpm + 1310), 15) << trial;
    }
    unsigned long steady = 0;
    EEPROM.erase();
    std::mt19937 random(55);
    runAfterAReset(2000, 600, 0, random);
    for (std::uint32_t run = 1; run <= 10; ++run)
        steady += runAfterAReset(2000, 60, 0, random, run * 100 + 600).writes;
    EXPECT_LE(steady, 3u * 7) << "10 runs of a minute on a steady board, after a first of 10 minutes";
}

// What is kept and given back by the sketch itself (a board without EEPROM): the same rate.
TEST(KeptRate, TheSketchKeepsItItself) {
    TestPort port;
    ClockCompanion companion;
    ModelledBoard modelled(-3283, 5000000, 50);
    std::mt19937 random(56);
    companion.begin(port);
    modelled.run(companion, port, runOfTheProgram(0, 60, random), 60000000, [](std::int64_t) {});
    const ClockCompanion::LearnedRate learned = companion.learnedRate();
    ClockCompanion afterAReset;
    EXPECT_EQ(afterAReset.ratePpm(), 0);
    afterAReset.setLearnedRate(learned);
    EXPECT_EQ(afterAReset.ratePpm(), companion.ratePpm());
    EXPECT_NEAR(afterAReset.ratePpm(), -3283, 10);
}

// An EEPROM that holds no kept rate (a new chip, all 0xFF; or a sketch's own data) gives none.
TEST(KeptRate, AnEepromWithoutOneGivesNone) {
    for (const std::uint8_t fill : {std::uint8_t{0xFF}, std::uint8_t{0x00}, std::uint8_t{0x5A}}) {
        EEPROM.erase();
        for (int cell = 0; cell < 7; ++cell) EEPROM.write(cell, fill);
        TestPort port;
        ClockCompanion companion;
        companion.begin(port);
        companion.keepRate(EEPROM, 0);
        EXPECT_EQ(companion.ratePpm(), 0) << int{fill};
    }
}

}  // namespace
