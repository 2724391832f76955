// The board keeps the PC's second after the program has gone: on a simulated board whose oscillator
// runs off its 16 MHz as a resonator does, the program runs a minute (its messages on the second
// teach the library its clock's rate), then the port stays closed for two more. The RateSeconds
// sketch shows its clock's second on the LED pin; the bridge logs each change.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "led_seconds.h"
#include "program_fixture.h"
#include "simulator_log.h"

namespace {

struct Oscillator {
    const char* name;
    int ppm;
    const BoardKind* kind;
};
void PrintTo(const Oscillator& oscillator, std::ostream* out) { *out << oscillator.name; }

// Three minutes a board, with the Linux program only (BoardTiming).
class RateBoard : public BoardTiming, public ::testing::WithParamInterface<Oscillator> {};

// Whether the bridge can run the chip's oscillator off its 16 MHz: its usage names the option.
bool bridgeHasOscillatorOption() {
#if defined(SIMULATOR_BRIDGE)
    FILE* usage = popen(SIMULATOR_BRIDGE " 2>&1", "r");
    if (usage == nullptr) return false;
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, usage) != nullptr) text += buffer;
    pclose(usage);
    return text.find("--oscillator-ppm") != std::string::npos;
#else
    return false;
#endif
}

// The goal is 10 ppm of the wall clock and 10 ms of its second after two minutes alone. After a
// run of one minute the library's estimate reaches 10 ppm in most runs, not all (12.3 ppm seen here
// with the machine busy, docs/benchmarks.md): the bound is 25 ppm, which a board without its rate
// (2000 or 3283 ppm off) or with a rate of the wrong sign still fails by far. The turns are fitted
// by least squares, so that the sketch's pass of loop() (a millisecond) weighs little on the rate; a
// simulator held up by a loaded machine says so on its standard error and falls behind, which both
// bounds would show.
constexpr double boundPpm = 25;
constexpr double boundMilliseconds = 10;

TEST_P(RateBoard, KeepsThePcsSecondTwoMinutesAfterAMinutesRun) {
    const Oscillator& oscillator = GetParam();
    if (!bridgeHasOscillatorOption()) GTEST_SKIP() << "the simulator bridge has no --oscillator-ppm";
    const std::string pinLog = ports.path() + "/pin.log";
    const std::string chipLog = ports.path() + "/chip.log";
    simulatedFirmwareOn(
        5, "RateSeconds/RateSeconds.ino.elf", *oscillator.kind,
        {"--pin-log", pinLog, "--chip-log", chipLog, "--oscillator-ppm", std::to_string(oscillator.ppm)});
    if (IsSkipped()) return;

    RunOptions options;
    options.signal = SIGINT;  // the sketch never sends the stop word
    options.signalAfter = milliseconds(60000);
    options.limit = milliseconds(90000);
    const ProgramRun result = run(plainProgram, options);
    ASSERT_EQ(simulated.back()->problem(), "");
    ASSERT_NE(result.out.find(" [sync2]\r\n"), std::string::npos) << result.out;
    std::this_thread::sleep_for(std::chrono::seconds(120));

    double closedAt = 0;
    for (const LogEvent& event : logEvents(chipLog))
        if (event.what == "close") closedAt = event.utc;
    ASSERT_GT(closedAt, 0);
    // The turns of the two minutes alone, each on the second it begins: the LED lit in odd ones.
    std::vector<double> at;
    std::vector<double> off;  // ms
    for (const LogEvent& event : logEvents(pinLog)) {
        if (event.utc < closedAt + 2) continue;
        const auto second = static_cast<long long>(std::llround(event.utc));
        EXPECT_EQ(event.what, ledLitIn(second) ? "1" : "0") << std::fixed << event.utc;
        at.push_back(event.utc - closedAt);
        off.push_back(millisecondsPastTheSecond(event.utc));
    }
    ASSERT_GE(at.size(), 110u);
    const double ppm = fitLine(at, off, at.back()).slope * 1000;  // ms a second, in ppm
    EXPECT_LE(std::abs(ppm), boundPpm) << "the board's clock against the wall clock";
    EXPECT_LE(std::abs(off.back()), boundMilliseconds) << "the last turn";
    std::printf("%s: %.1f ppm, the last turn %.1f ms off the second\n", oscillator.name, ppm, off.back());
}

INSTANTIATE_TEST_SUITE_P(Resonators, RateBoard,
                         ::testing::Values(Oscillator{"Plus2000WithoutAutoReset", 2000, &unoWithoutAutoReset},
                                           Oscillator{"Minus3283ResettingUno", -3283, &uno}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
