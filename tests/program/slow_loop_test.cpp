// A sketch whose loop() waits a second, measured from the simulated chip: how far the board's clock is
// behind the PC's as the answer sets it, at the end of a run of 20 s (the messages on the second have
// come), and 5 s after the program has gone. The SlowLoop sketch sends "clock hh:mm:ss dd/mm/yyyy"
// when its clock's second has turned; the chip log stamps each byte it sends with the wall clock.
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "chip_log.h"
#include "program_fixture.h"

namespace {

// How far the second that `line` names ("set to hh:mm:ss", "clock hh:mm:ss") had begun on the PC's
// clock when the chip wrote the line, in ms; NAN for a line that names none. The test's zone is whole
// half hours off UTC, so the seconds of the local time are those of UTC. The first byte's stop bit
// ends ten bit times after the write.
double msBehind(const SentLine& line) {
    static const std::regex named("(?:^clock | set to )\\d\\d:\\d\\d:(\\d\\d) ");
    std::smatch match;
    if (!std::regex_search(line.text, match, named)) return NAN;
    const double written = line.at - 10.0 / 9600;
    double behind = std::fmod(written - std::stod(match[1]), 60);
    if (behind < -30) behind += 60;
    if (behind >= 30) behind -= 60;
    return behind * 1000;
}

struct Sketch {
    const char* name;
    const char* firmware;  // in the firmware folder
    const BoardKind* kind;
    bool remedy;  // waits with waitFor(), which calls update() all the while; else with delay()
};
void PrintTo(const Sketch& sketch, std::ostream* out) { *out << sketch.name; }

class SlowLoop : public BoardTiming, public ::testing::WithParamInterface<Sketch> {};

// delay(1000): the time message names the PC's whole second, up to a second behind the PC as it goes,
// takes 20 ms on the line, and waits for the next pass of loop(), up to a second and its work. The
// messages on the second, which wait as long, leave the clock as it was set; its lines then trail it by
// the loop's own work beyond the delay's second, 27 ms at the end of the run (docs/benchmarks.md).
constexpr double setMostBehindMs = 2100;
constexpr double linesDriftMs = 100;
// How far a line may stray from where it belongs: with waitFor(1000), measured within 1.5 ms of the
// PC's second, and within 1.6 ms with two busy loops sharing two cores with the program and the
// simulator (with four, the simulator fell up to 0.76 s behind the wall clock, as it says on its
// standard error, and no bound held). 15 ms, as for the board that loops without waiting
// (on_the_second_board_test.cpp), leaves a scheduler period beyond that, and fails a remedy's clock
// left as the time message set it (late by the PC's phase at the search), and a slow loop's clock
// moved by a message on the second (by its wait for the next pass, about a second).
constexpr double lineBoundMs = 15;

TEST_P(SlowLoop, ClockAgainstThePcsSecond) {
    const Sketch& sketch = GetParam();
    const std::string chipLog = ports.path() + "/chip.log";
    simulatedFirmwareOn(5, sketch.firmware, *sketch.kind, {"--chip-log", chipLog});
    if (IsSkipped()) return;

    RunOptions options;
    options.signal = SIGINT;  // the sketch never sends the stop word
    options.signalAfter = milliseconds(20000);
    options.limit = milliseconds(40000);
    const ProgramRun result = run(plainProgram, options);
    std::this_thread::sleep_for(milliseconds(5500));
    ASSERT_EQ(simulated.back()->problem(), "");
    // Found, and sent the messages on the second.
    ASSERT_NE(result.out.find(" [sync2]\r\n"), std::string::npos) << result.out;

    const std::vector<ChipEvent> events = chipEvents(chipLog);
    double closedAt = 0;
    for (const ChipEvent& event : events)
        if (event.what == "close") closedAt = event.at;
    ASSERT_GT(closedAt, 0);
    const std::vector<SentLine> lines = sentLines(events);
    const auto answer = std::find_if(
        lines.begin(), lines.end(), [](const SentLine& line) { return line.text.rfind("ARDUINO ", 0) == 0; });
    ASSERT_NE(answer, lines.end());
    // The answer goes as the clock is set, and names the time it was set to.
    const double asSet = msBehind(*answer);
    double atTheEnd = NAN;
    double afterwards = NAN;
    int checked = 0;
    // From the first message on the second on (one a second from 1 to 2 s after the answer), to 5 s
    // after the program has gone.
    for (auto line = answer + 1; line != lines.end(); ++line) {
        const double behind = msBehind(*line);
        if (std::isnan(behind) || line->at < answer->at + 3) continue;
        if (line->at < closedAt) atTheEnd = behind;
        afterwards = behind;
        if (sketch.remedy) {
            EXPECT_LE(std::abs(behind), lineBoundMs) << line->text;
        } else {
            EXPECT_GE(behind, asSet - lineBoundMs) << line->text;
            EXPECT_LE(behind, asSet + linesDriftMs) << line->text;
        }
        ++checked;
    }
    EXPECT_GE(checked, 15) << "the sketch's lines, once a second";
    ASSERT_GT(lines.back().at, closedAt + 4) << "the sketch went on after the program had gone";
    if (!sketch.remedy) {
        EXPECT_GE(asSet, 0);
        EXPECT_LE(asSet, setMostBehindMs);
    }
    std::printf("%s: behind by %.1f ms as set, %.1f ms at the end of the run, %.1f ms 5 s after\n",
                sketch.name, asSet, atTheEnd, afterwards);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, SlowLoop,
    ::testing::Values(Sketch{"DelayOnUno", "SlowLoopDelay/SlowLoop.ino.elf", &uno, false},
                      Sketch{"WaitForOnUno", "SlowLoopWaitFor/SlowLoop.ino.elf", &uno, true}),
    [](const auto& test) { return std::string(test.param.name); });
// The same on the Uno without auto-reset, for docs/benchmarks.md: --gtest_also_run_disabled_tests.
INSTANTIATE_TEST_SUITE_P(
    DISABLED_WithoutAutoReset, SlowLoop,
    ::testing::Values(Sketch{"DelayOnUnoWithoutAutoReset", "SlowLoopDelay/SlowLoop.ino.elf",
                             &unoWithoutAutoReset, false},
                      Sketch{"WaitForOnUnoWithoutAutoReset", "SlowLoopWaitFor/SlowLoop.ino.elf",
                             &unoWithoutAutoReset, true}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
