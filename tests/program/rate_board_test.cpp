// The board keeps the PC's second after the program has gone: on a simulated board whose oscillator
// runs off its 16 MHz as a resonator does, the program runs 10 s, 30 s or a minute (its messages on
// the second teach the library its clock's rate), then the port stays closed for two more minutes;
// and a run of a minute, then one of 5 s after the Uno's reset, the EEPROM kept. The RateSeconds
// sketch shows its clock's second on the LED pin; the bridge logs each change.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.h"
#include "simulator_log.h"

namespace {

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

// The board's clock against the wall clock over the two minutes alone after the port's last close
// (the chip log's): the turns, each on the second it begins (the LED lit in odd ones), fitted by
// least squares, so that the sketch's pass of loop() (a millisecond) weighs little on the rate.
// The ppm, and the last turn's ms off the second.
struct Alone {
    double ppm = 0;
    double lastMs = 0;
};
Alone aloneAfterTheLastClose(const std::string& pinLog, const std::string& chipLog) {
    Alone alone;
    double closedAt = 0;
    for (const LogEvent& event : logEvents(chipLog))
        if (event.what == "close") closedAt = event.utc;
    EXPECT_GT(closedAt, 0);
    std::vector<double> at;
    std::vector<double> off;  // ms
    for (const LogEvent& event : logEvents(pinLog)) {
        if (event.utc < closedAt + 2) continue;
        const auto second = static_cast<long long>(std::llround(event.utc));
        EXPECT_EQ(event.what, second % 2 != 0 ? "1" : "0") << std::fixed << event.utc;
        at.push_back(event.utc - closedAt);
        off.push_back(millisecondsPastTheSecond(event.utc));
    }
    EXPECT_GE(at.size(), 110u);
    if (at.size() < 2) return alone;
    double meanAt = 0;
    double meanOff = 0;
    for (std::size_t k = 0; k < at.size(); ++k) {
        meanAt += at[k] / static_cast<double>(at.size());
        meanOff += off[k] / static_cast<double>(at.size());
    }
    double covariance = 0;
    double variance = 0;
    for (std::size_t k = 0; k < at.size(); ++k) {
        covariance += (at[k] - meanAt) * (off[k] - meanOff);
        variance += (at[k] - meanAt) * (at[k] - meanAt);
    }
    alone.ppm = covariance / variance * 1000;  // ms a second, in ppm
    alone.lastMs = off.back();
    return alone;
}

class RateFixture : public Program {
protected:
    // A run of the program of `seconds`, ended by Ctrl-C (the sketch never sends the stop word).
    ProgramRun runFor(int seconds) {
        RunOptions options;
        options.signal = SIGINT;
        options.signalAfter = std::chrono::milliseconds(seconds * 1000);
        options.limit = std::chrono::milliseconds(seconds * 1000 + 30000);
        return run(plainProgram, options);
    }
};

// The rate is used as soon as it is known to beat none. After a run of a minute the goal is 10 ppm
// of the wall clock and 10 ms of its second after two minutes alone; after 30 s, 25 ppm; after 10 s,
// 60 ppm (the first message on the second comes 1.3 to 3.4 s in: 7 to 9 of them, good to about
// 50 ppm, twice that in a run in ten). The bounds are the goals with room for the messages'
// spread, and for a machine so busy that the library's estimate is off (12.3 ppm seen after a
// minute, docs/benchmarks.md): each far below a board without its rate (1330 ppm and more, 160 ms
// in the two minutes) or with a rate of the wrong sign. A simulator held up by a loaded machine
// says so on its standard error and falls behind, which the bounds would show.
struct BoardRun {
    const char* name;
    int ppm;
    const BoardKind* kind;
    int seconds;
    double boundPpm;
    double boundMilliseconds;
};
void PrintTo(const BoardRun& run, std::ostream* out) { *out << run.name; }

class RateBoard : public RateFixture, public ::testing::WithParamInterface<BoardRun> {};

TEST_P(RateBoard, KeepsThePcsSecondTwoMinutesAfterTheRun) {
    const BoardRun& board = GetParam();
    if (underATool()) GTEST_SKIP() << "timed to the millisecond: not under a tool";
    // Minutes a board: with the Linux program only, whose messages on the second the Windows
    // program's own tests time.
    if (onWine) GTEST_SKIP() << "the library's side, tested with the Linux build";
    if (!bridgeHasOscillatorOption()) GTEST_SKIP() << "the simulator bridge has no --oscillator-ppm";
    const std::string pinLog = ports.path() + "/pin.log";
    const std::string chipLog = ports.path() + "/chip.log";
    simulatedFirmwareOn(
        5, "RateSeconds/RateSeconds.ino.elf", *board.kind,
        {"--pin-log", pinLog, "--chip-log", chipLog, "--oscillator-ppm", std::to_string(board.ppm)});
    if (IsSkipped()) return;

    const ProgramRun result = runFor(board.seconds);
    ASSERT_EQ(simulated.back()->problem(), "");
    ASSERT_NE(result.out.find(" [sync2]\r\n"), std::string::npos) << result.out;
    std::this_thread::sleep_for(std::chrono::seconds(120));

    const Alone alone = aloneAfterTheLastClose(pinLog, chipLog);
    EXPECT_LE(std::abs(alone.ppm), board.boundPpm) << "the board's clock against the wall clock";
    EXPECT_LE(std::abs(alone.lastMs), board.boundMilliseconds) << "the last turn";
    std::printf("%s: %.1f ppm, the last turn %.1f ms off the second\n", board.name, alone.ppm, alone.lastMs);
}

INSTANTIATE_TEST_SUITE_P(
    Resonators, RateBoard,
    ::testing::Values(BoardRun{"Plus2000WithoutAutoReset", 2000, &unoWithoutAutoReset, 60, 25, 10},
                      BoardRun{"Minus3283ResettingUno", -3283, &uno, 60, 25, 10},
                      BoardRun{"TenSecondsMinus1330ResettingUno", -1330, &uno, 10, 150, 25},
                      BoardRun{"TenSecondsPlus2000WithoutAutoReset", 2000, &unoWithoutAutoReset, 10, 150, 25},
                      BoardRun{"TenSecondsMinus3283ResettingUno", -3283, &uno, 10, 150, 25},
                      BoardRun{"ThirtySecondsMinus1330ResettingUno", -1330, &uno, 30, 40, 10},
                      BoardRun{"ThirtySecondsPlus2000WithoutAutoReset", 2000, &unoWithoutAutoReset, 30, 40,
                               10},
                      BoardRun{"ThirtySecondsMinus3283ResettingUno", -3283, &uno, 30, 40, 10}),
    [](const auto& test) { return std::string(test.param.name); });

// What a run learned survives the Uno's reset at the next open, in the chip's EEPROM: a run of a
// minute, then 30 s later a run of 5 s, too short to learn much of its own. The board then keeps
// the first run's rate, refined, within 10 ppm (25 with the room above); a reset that forgot it
// would leave it 1330 ppm off.
class KeptRateBoard : public RateFixture {};

TEST_F(KeptRateBoard, KeepsTheFirstRunsRateAcrossTheResetOfTheSecond) {
    if (underATool()) GTEST_SKIP() << "timed to the millisecond: not under a tool";
    if (onWine) GTEST_SKIP() << "the library's side, tested with the Linux build";
    if (!bridgeHasOscillatorOption()) GTEST_SKIP() << "the simulator bridge has no --oscillator-ppm";
    const std::string pinLog = ports.path() + "/pin.log";
    const std::string chipLog = ports.path() + "/chip.log";
    const KeptFiles kept{ports.path() + "/eeprom", ""};
    std::vector<std::string> options = {"--pin-log",        pinLog, "--chip-log", chipLog,
                                        "--oscillator-ppm", "-1330"};
    for (const std::string& option : kept.options()) options.push_back(option);
    simulatedFirmwareOn(5, "RateSeconds/RateSeconds.ino.elf", uno, options);
    if (IsSkipped()) return;

    const ProgramRun first = runFor(60);
    ASSERT_NE(first.out.find(" [sync2]\r\n"), std::string::npos) << first.out;
    std::this_thread::sleep_for(std::chrono::seconds(30));
    const ProgramRun second = runFor(5);
    ASSERT_EQ(simulated.back()->problem(), "");
    ASSERT_NE(second.out.find(" [sync2]\r\n"), std::string::npos) << second.out;
    std::this_thread::sleep_for(std::chrono::seconds(120));

    const Alone alone = aloneAfterTheLastClose(pinLog, chipLog);
    EXPECT_LE(std::abs(alone.ppm), 25) << "the board's clock against the wall clock";
    EXPECT_LE(std::abs(alone.lastMs), 25) << "the last turn";
    std::printf("a minute, then 5 s after a reset: %.1f ppm, the last turn %.1f ms off the second\n",
                alone.ppm, alone.lastMs);
}

}  // namespace
