// The board's clock while the program sets it again and again, measured from the simulated chip: the
// moment each message on the second's last byte ('#') reaches the chip, and each turn of the board's
// second after the first, against the PC's whole seconds. The SecondPin sketch shows its clock's second on
// the LED pin; the RTCClock example keeps the time in a DS3231, whose seconds the simulator logs as they
// turn.
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <iomanip>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.h"
#include "simulator_log.h"

namespace {

std::string localTimeText(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%H:%M:%S %d/%m/%Y", &local);
    return text;
}

struct Setting {
    const char* name;
    const char* sketch;  // in the firmware folder
    const BoardKind* kind;
    bool rtc;  // a DS3231 keeps the time; else the board's counter, shown on the LED pin
};
void PrintTo(const Setting& setting, std::ostream* out) { *out << setting.name; }

class BoardOnTheSecond : public Program, public ::testing::WithParamInterface<Setting> {};

// The goal is 10 ms; measured here, the board turns 0.5 to 2.5 ms after the PC's second, and within
// 4.5 ms with four busy loops sharing two cores with the program and the simulator, which falls
// behind the wall clock by as much as the machine holds it up. 15 ms leaves a scheduler period (12 ms
// on two cores) beyond that, and still fails a message without its 19.8 ms on the line (21 ms late),
// or one written at a moment of its own choosing.
constexpr double boundMilliseconds = 15;

TEST_P(BoardOnTheSecond, TurnsWithThePcsSecond) {
    const Setting& setting = GetParam();
    const std::string turnLog = ports.path() + "/turns.log";
    const std::string chipLog = ports.path() + "/chip.log";
    // The bridge appends, and a Wine prefix's folder stays from one test to the next: an earlier
    // run's lines would pass for this one's.
    unlink(turnLog.c_str());
    unlink(chipLog.c_str());
    std::vector<std::string> options = {setting.rtc ? "--rtc-log" : "--pin-log", turnLog, "--chip-log",
                                        chipLog};
    if (setting.rtc) options.insert(options.end(), {"--rtc", "ds3231"});
    simulatedFirmwareOn(5, std::string(setting.sketch) + "/" + setting.sketch + ".ino.elf", *setting.kind,
                        options);
    if (IsSkipped()) return;

    RunOptions runOptions;
    if (setting.rtc) {
        runOptions.signal = SIGINT;  // the example never sends the stop word
        runOptions.signalAfter = milliseconds(11000);
    }
    const ProgramRun result = run(plainProgram, runOptions);
    // Each message's write of the chip's seconds restarts its countdown, as the datasheet says: a
    // turn that the next write comes before never happens (the write shows that second already),
    // so while the program runs some seconds have no turn in the log. After the program has gone,
    // the chip turns once a second from the last write.
    if (setting.rtc) std::this_thread::sleep_for(milliseconds(2500));
    ASSERT_EQ(simulated.back()->problem(), "");
    // Found, with today's mark (the sketch's start-up line may come in the same block).
    const auto foundAt = result.out.find(found);
    ASSERT_NE(foundAt, std::string::npos) << result.out;
    EXPECT_NE(result.out.find(" [sync2]\r\n>\n", foundAt), std::string::npos) << result.out;

    // The messages on the second: the last byte of each as it reached the chip, and the first as the
    // sketch took it.
    std::vector<double> arrived;
    double taken = 0;
    for (const LogEvent& event : logEvents(chipLog)) {
        if (event.what.rfind("rx 23", 0) == 0) arrived.push_back(event.utc);
        if (event.what == "read 23" && taken == 0) taken = event.utc;
    }
    // One a second from 1 to 2 s after the answer, in a run of seven turns or 11 s.
    ASSERT_GE(arrived.size(), 3u);
    ASSERT_GE(taken, arrived.front());
    // Under a tool such as valgrind the program is many times slower: the seconds named still hold.
    const bool timed = !underATool();
    for (const double moment : arrived) {
        if (timed) {
            EXPECT_LE(std::abs(millisecondsPastTheSecond(moment)), boundMilliseconds)
                << "a message's last byte at " << std::fixed << std::setprecision(6) << moment;
        }
    }

    // Each turn after it: on the PC's second, and the second it begins (the LED is lit in odd ones).
    int turns = 0;
    for (const LogEvent& event : logEvents(turnLog)) {
        if (event.utc < taken + 0.2) continue;
        const auto second = static_cast<std::time_t>(std::llround(event.utc));
        if (timed) {
            EXPECT_LE(std::abs(millisecondsPastTheSecond(event.utc)), boundMilliseconds)
                << "turn at " << std::fixed << std::setprecision(6) << event.utc;
        }
        const std::string begun =
            setting.rtc ? localTimeText(second) : std::string(second % 2 != 0 ? "1" : "0");
        EXPECT_EQ(event.what, begun) << "turn at " << std::fixed << std::setprecision(6) << event.utc;
        ++turns;
    }
    // The board's counter turns every second of the run, but one under valgrind, which is slower;
    // the RTC twice at least, after the program has gone.
    EXPECT_GE(turns, timed && !setting.rtc ? 3 : 2);
}

INSTANTIATE_TEST_SUITE_P(AsItComes, BoardOnTheSecond,
                         ::testing::Values(Setting{"UnoWithoutAutoReset", "SecondPin", &unoWithoutAutoReset,
                                                   false},
                                           Setting{"Uno", "SecondPin", &uno, false},
                                           Setting{"UnoWithDS3231", "RTCClock", &uno, true}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
