// The simulated board keeps time as the chips do, and its logs say when things happened: the chip's
// receiver has each byte as its stop bit ends, an RTC's second turns a second after its seconds are
// written, and the LED pin's changes are logged at their moments. The figures are in simulated
// time, which the bridge holds to the wall clock: they hold however busy the machine is, and only
// the wall-clock stamps themselves get bounds for a loaded machine.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "chip_log.h"
#include "file_text.h"
#include "program_fixture.h"

namespace {

const BoardKind mega{"Mega2560", "stk500boot_v2_mega2560.hex", true};
const std::string message = "T10,20,30,24,12,26*";

class SimulatedChip : public Program {
protected:
    void SetUp() override {
        Program::SetUp();
        if (onWine) GTEST_SKIP() << "the simulated board's own behaviour, tested with the Linux build";
    }

    // The Companion (or `example`) on COM3, on a Mega or on an Uno without auto-reset, with the
    // chip log and `options`.
    void boardOn(bool isMega, const std::string& example = "Companion",
                 std::vector<std::string> options = {}) {
        unlink(chipLog.c_str());
        options.insert(options.end(), {"--chip-log", chipLog});
        if (isMega)
            simulatedFirmwareOn(3, "mega/" + example + "/" + example + ".ino.elf", mega, options);
        else
            simulatedBoardOn(3, example, unoWithoutAutoReset, options);
    }

    // Opens the port, writes the time message once the sketch runs (after the Mega's boot loader),
    // and keeps it open for `hold` after.
    void sendTheMessage(std::chrono::milliseconds hold) {
        const int fd = openAt9600(ports.path() + "/com3");
        ASSERT_NE(fd, -1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        EXPECT_EQ(write(fd, message.data(), message.size()), static_cast<ssize_t>(message.size()));
        std::this_thread::sleep_for(hold);
        close(fd);
        ASSERT_EQ(simulated.back()->problem(), "");
    }

    const std::string chipLog = ports.path() + "/chip.log";
};

// The chip's receiver, on both chips: the sketch has each byte of a message as its stop bit ends,
// 10 bits apart at 9600 baud (simavr alone would hand them over 11 bits apart, each a byte's time
// after the last was read: the message's last byte 3 ms late).
class ChipReceiver : public SimulatedChip, public ::testing::WithParamInterface<bool> {};

TEST_P(ChipReceiver, SketchReadsEachByteAsItsStopBitEnds) {
    boardOn(GetParam());
    if (IsSkipped()) return;
    sendTheMessage(std::chrono::milliseconds(300));

    std::vector<double> rx;
    std::vector<double> reads;
    std::string bytes;
    for (const auto& event : chipEvents(chipLog)) {
        if (event.what == "rx" && event.where == "sketch") rx.push_back(event.at);
        if (event.what == "read" && rx.size() > reads.size()) {
            reads.push_back(event.at);
            bytes += byteOf(event);
        }
    }
    ASSERT_EQ(bytes, message) << fileText(chipLog);
    for (std::size_t k = 0; k < rx.size(); ++k)
        EXPECT_LT(millisecondsBetween(rx[k], reads[k]), 0.1) << "byte " << k << " read late";
    // 18 frames of 10 bits at 9600 baud: 18.75 ms.
    EXPECT_NEAR(millisecondsBetween(reads.front(), reads.back()), 18.75, 0.1);
}

INSTANTIATE_TEST_SUITE_P(OnBothChips, ChipReceiver, ::testing::Bool(),
                         [](const auto& test) { return std::string(test.param ? "Mega2560" : "Uno"); });

// A DS3231 that the sketch sets: its second turns a second after the write of its seconds, which
// follows the message's last byte by the sketch's own work (a millisecond or two), not on the grid
// it kept since power-up; then once a second. The RTC log holds each turn with the time it shows.
class RtcRestart : public SimulatedChip, public ::testing::WithParamInterface<bool> {};

TEST_P(RtcRestart, NextSecondTurnsASecondAfterTheSet) {
    const std::string rtcLog = ports.path() + "/rtc.log";
    boardOn(GetParam(), "RTCClock", {"--rtc", "ds3231", "--rtc-log", rtcLog});
    if (IsSkipped()) return;
    sendTheMessage(std::chrono::milliseconds(2600));

    const auto rx = received(chipEvents(chipLog));
    ASSERT_FALSE(rx.empty()) << fileText(chipLog);
    const double lastByte = rx.back().at;
    const auto turns = chipEvents(rtcLog);
    std::vector<double> set;  // the turns showing the time set, from 10:20:31 on
    for (const auto& turn : turns) {
        EXPECT_TRUE(std::regex_match(turn.what + " " + turn.argument,
                                     std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{2}/[0-9]{2}/[0-9]{4}")))
            << turn.what << " " << turn.argument;
        if (turn.argument == "24/12/2026") {
            EXPECT_EQ(turn.what, std::string("10:20:3") + static_cast<char>('1' + set.size()));
            set.push_back(turn.at);
        } else {
            EXPECT_LT(turn.at, lastByte + 0.01) << "a turn of the old time after the set";
        }
    }
    ASSERT_GE(set.size(), 2u) << fileText(rtcLog);
    const double afterTheMessage = millisecondsBetween(lastByte, set[0]);
    EXPECT_GE(afterTheMessage, 1000);
    EXPECT_LT(afterTheMessage, 1010);
    EXPECT_NEAR(millisecondsBetween(set[0], set[1]), 1000, 0.01);
}

INSTANTIATE_TEST_SUITE_P(OnBothChips, RtcRestart, ::testing::Bool(),
                         [](const auto& test) { return std::string(test.param ? "Mega2560" : "Uno"); });

// The LED pin's log, with an Uno's Optiboot, which flashes the LED three times after an external
// reset: each change is there, in step from the end of the chip's start-up after the open (66 ms),
// each a line "UTC 0|1" stamped on the wall clock.
TEST_F(SimulatedChip, PinLogHoldsEachChangeOfTheLed) {
    const std::string pinLog = ports.path() + "/pin.log";
    simulatedBoardOn(3, "Companion", uno, {"--chip-log", chipLog, "--pin-log", pinLog});
    if (IsSkipped()) return;
    const auto openedAt = std::chrono::system_clock::now();
    const int fd = openAt9600(ports.path() + "/com3");
    ASSERT_NE(fd, -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    close(fd);
    ASSERT_EQ(simulated.back()->problem(), "");

    const std::string text = fileText(pinLog);
    EXPECT_TRUE(std::regex_match(text, std::regex("([0-9]{10}\\.[0-9]{6} [01]\n)+"))) << text;
    const auto events = chipEvents(chipLog);
    const ChipEvent* open = firstAfter(events, "open", 0);
    ASSERT_NE(open, nullptr);
    std::vector<ChipEvent> changes;
    for (const auto& change : chipEvents(pinLog))
        if (change.at > open->at) changes.push_back(change);
    ASSERT_EQ(changes.size(), 6u) << text;
    // Optiboot lights the LED after one period of its timer, and puts it out again, three times.
    const double period = millisecondsBetween(changes[0].at, changes[1].at);
    EXPECT_NEAR(period, 62.5, 1) << text;
    EXPECT_NEAR(millisecondsBetween(open->at, changes[0].at), 66 + period, 0.1);
    for (std::size_t k = 0; k < changes.size(); ++k) {
        EXPECT_EQ(changes[k].what, k % 2 == 0 ? "1" : "0") << text;
        if (k > 0) {
            EXPECT_NEAR(millisecondsBetween(changes[k - 1].at, changes[k].at), period, 0.1) << text;
        }
    }
    // The stamps are wall-clock moments: within half a second of when the test opened the port,
    // however busy the machine (the simulation runs at most a millisecond ahead of the wall clock).
    const double opened = std::chrono::duration<double>(openedAt.time_since_epoch()).count();
    EXPECT_NEAR(changes[0].at, opened + 0.066, 0.5);
}

double utcNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A change of the LED in the pin log, with the wall-clock moment the test saw its line appear.
struct SeenChange {
    double at;  // its stamp
    double seenAt;
};

// Watches the pin log at `path` for `duration`, looking every 2 ms, for the changes after the LED's
// level at power-up, the log's first line.
std::vector<SeenChange> watchPinLog(const std::string& path, std::chrono::milliseconds duration) {
    std::vector<SeenChange> seen;
    const auto end = std::chrono::steady_clock::now() + duration;
    off_t size = 0;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        struct stat status {};
        if (stat(path.c_str(), &status) != 0 || status.st_size == size) continue;
        size = status.st_size;
        const double now = utcNow();
        const auto changes = chipEvents(path);
        for (std::size_t k = seen.size() + 1; k < changes.size(); ++k) seen.push_back({changes[k].at, now});
    }
    return seen;
}

// How much later than its stamp the test saw each change, at best among the first `count` changes
// and among the last: a stamp is a wall-clock moment only while the simulation keeps up with the
// wall clock, and one that falls behind sees each change later than the one before. The best of
// several leaves out a look that the machine's load delayed.
std::pair<double, double> seenLateFirstAndLast(const std::vector<SeenChange>& seen, std::size_t count) {
    auto late = [](const SeenChange& change) { return change.seenAt - change.at; };
    double first = 1e9;
    double last = 1e9;
    for (std::size_t k = 0; k < count && k < seen.size(); ++k) {
        first = std::min(first, late(seen[k]));
        last = std::min(last, late(seen[seen.size() - 1 - k]));
    }
    return {first * 1000, last * 1000};
}

// The chip's oscillator E ppm off its 16 MHz (--oscillator-ppm): the sketch's seconds, counted in
// the chip's cycles, come E ppm fast against the wall clock (a resonator's error, as a board without
// a crystal has it), while the simulation is held to the wall clock. ChipSeconds toggles the LED at
// each second of micros().
class OscillatorOff : public SimulatedChip, public ::testing::WithParamInterface<double> {};

TEST_P(OscillatorOff, ChipsSecondsRunEPpmOffTheWallClock) {
    const double ppm = GetParam();
    const std::string pinLog = ports.path() + "/pin.log";
    simulatedBoardOn(3, "ChipSeconds", unoWithoutAutoReset,
                     {"--pin-log", pinLog, "--oscillator-ppm", std::to_string(ppm)});
    if (IsSkipped()) return;
    const auto seen = watchPinLog(pinLog, std::chrono::milliseconds(22500));
    ASSERT_EQ(simulated.back()->problem(), "");

    ASSERT_GE(seen.size(), 21u) << fileText(pinLog);
    const double span = seen.back().at - seen.front().at;
    const double measured = ((static_cast<double>(seen.size()) - 1) / span - 1) * 1e6;
    EXPECT_NEAR(measured, ppm, 50) << "over " << span << " s";
    // 40 to 66 ms over 20 s: the simulation is held to the wall clock, not to the chip's clock.
    const auto [first, last] = seenLateFirstAndLast(seen, 5);
    EXPECT_NEAR(last, first, 20) << "seen late by " << first << " ms at first, " << last << " ms at last";
}

INSTANTIATE_TEST_SUITE_P(AsResonatorsAre, OscillatorOff, ::testing::Values(2000.0, -3283.0),
                         [](const auto& test) { return test.param > 0 ? "Fast2000" : "Slow3283"; });

// An oscillator off by more than 5 %, or a figure that is no number, is a mistake in the command
// line, not a board: the bridge says so and makes no board.
TEST_F(SimulatedChip, AnOscillatorPpmThatMakesNoSenseIsRefused) {
#if !(defined(SIMULATOR_BRIDGE) && defined(FIRMWARE_DIR))
    GTEST_SKIP() << "the firmware and the simulator bridge are not built: no simulated board";
#else
    for (const char* ppm : {"50001", "-60000", "2000ppm", "nan", "inf", ""}) {
        const ProgramRun result =
            runProgram({SIMULATOR_BRIDGE, "--oscillator-ppm", ppm,
                        std::string(FIRMWARE_DIR) + "/Companion/Companion.ino.elf", ports.path(), "3"},
                       ports.path());
        EXPECT_EQ(result.exitStatus, 2) << ppm;
        EXPECT_NE(result.err.find("--oscillator-ppm takes ppm from -50000 to 50000, not " + std::string(ppm) +
                                  "\n"),
                  std::string::npos)
            << ppm << ": " << result.err;
        EXPECT_NE(access((ports.path() + "/com3").c_str(), F_OK), 0) << ppm;
    }
#endif
}

// A 0.33 % error in the chip's baud rate is well within what a UART takes: the program finds the
// board that resets on open and sets it, and the board's lines come until its STOP, with no byte
// misread by the sketch.
class TalksOffItsFrequency : public SimulatedChip, public ::testing::WithParamInterface<double> {};

TEST_P(TalksOffItsFrequency, FoundSetAndHeard) {
    simulatedBoardOn(3, "Companion", uno,
                     {"--chip-log", chipLog, "--oscillator-ppm", std::to_string(GetParam())});
    if (IsSkipped()) return;
    const auto found = runFindingOnCom3("ARDUINO clock set to ", "\\.\\.\\.?");
    if (!found) return;
    const std::string& out = found->out;
    // A clock that the messages on the second move on by a second sends two lines in one block. A
    // line comes cut only where a pause of 50 ms was on the line: the simulated chip's, when the
    // bridge fell behind that far (it says so), is no fault of the program's.
    const std::regex clockLine("\n(hh:mm:ss )?clock [0-9]{2}:[0-9]{2}:[0-9]{2} ");
    const double lag = worstLagMilliseconds(simulated.back()->said());
    if (lag < 25)
        EXPECT_GE(
            std::distance(std::sregex_iterator(out.begin(), out.end(), clockLine), std::sregex_iterator()), 5)
            << out;
    else
        std::printf("the simulated chip fell %.1f ms behind: its lines are not judged\n", lag);
    EXPECT_EQ(out.substr(out.size() - 14), "hh:mm:ss STOP\n") << out;
    const auto events = chipEvents(chipLog);
    for (const auto& byte : received(events))
        if (byte.where == "sketch") {
            EXPECT_EQ(byte.argument.find('!'), std::string::npos) << "a framing error at " << byte.at;
        }
    // Each side keeps its own pace: the PC's bytes reach the sketch 10 of its true bits apart, and
    // the chip's follow each other by 10 of its own, 8 x 208 cycles each, E ppm short or long. The
    // shortest gap is the line's: the sketch may be a little late with its next byte. The stamps
    // are whole microseconds.
    auto shortestGap = [&](const std::string& what, const std::string& where) {
        double shortest = 1e9;
        const ChipEvent* previous = nullptr;
        for (const auto& event : events) {
            if (event.what != what || event.where != where) continue;
            if (previous != nullptr) shortest = std::min(shortest, (event.at - previous->at) * 1e6);
            previous = &event;
        }
        return shortest;
    };
    EXPECT_NEAR(shortestGap("rx", "sketch"), 1e7 / 9600, 1.2);
    EXPECT_NEAR(shortestGap("tx", ""), 10 * 8 * 208 / 16.0 / (1 + GetParam() / 1e6), 1.2);
}

INSTANTIATE_TEST_SUITE_P(AsResonatorsAre, TalksOffItsFrequency, ::testing::Values(3283.0, -3283.0),
                         [](const auto& test) { return test.param > 0 ? "Fast3283" : "Slow3283"; });

// What the board says to a byte, on its port at `path`: its first line, asked again every 200 ms
// (a byte sent while the chip is still in its start-up is lost), for three seconds at most.
std::string answerTo(const std::string& path) {
    const int fd = openAt9600(path);
    if (fd == -1) return "cannot open " + path;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string line;
    for (int look = 0; line.find('\n') == std::string::npos && look < 300; ++look) {
        if (look % 20 == 0 && line.empty() && write(fd, "?", 1) != 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        char chunk[64];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got > 0) line.append(chunk, static_cast<std::size_t>(got));
    }
    close(fd);
    return line;
}

// With --eeprom, the chip's EEPROM is kept in a file from one run to the next, as the chip keeps it
// without power: a new chip's is erased, each start of EepromBoots counts one more in its first
// byte, and the file holds the EEPROM's bytes. Without the option every run is a new chip.
TEST_F(SimulatedChip, KeepsItsEepromFromOneRunToTheNext) {
    const KeptFiles kept{ports.path() + "/eeprom", ""};
    for (int run = 1; run <= 3; ++run) {
        simulatedFirmwareOn(3, "EepromBoots/EepromBoots.ino.elf", unoWithoutAutoReset, kept.options());
        if (IsSkipped()) return;
        EXPECT_EQ(answerTo(ports.path() + "/com3"), "boots " + std::to_string(run) + "\r\n");
        simulated.back()->powerOff();
        const std::string bytes = fileText(kept.eeprom);
        ASSERT_EQ(bytes.size(), 1024u) << "an ATmega328P's EEPROM";
        EXPECT_EQ(bytes[0], static_cast<char>(run));
        EXPECT_EQ(bytes.find_first_not_of('\xFF', 1), std::string::npos) << "bytes the sketch never wrote";
    }
    for (int run = 1; run <= 2; ++run) {
        simulatedFirmwareOn(3, "EepromBoots/EepromBoots.ino.elf", unoWithoutAutoReset);
        EXPECT_EQ(answerTo(ports.path() + "/com3"), "boots 1\r\n") << "without --eeprom";
        simulated.back()->powerOff();
    }
}

// A file that is not the chip's EEPROM (a Mega's 4 KB, or cut short) is a mistake, not a new chip:
// the bridge says so and makes no board, and leaves the file as it was.
TEST_F(SimulatedChip, AnEepromFileOfAnotherSizeIsRefused) {
#if !(defined(SIMULATOR_BRIDGE) && defined(FIRMWARE_DIR))
    GTEST_SKIP() << "the firmware and the simulator bridge are not built: no simulated board";
#else
    const std::string file = ports.path() + "/eeprom";
    for (const std::size_t size : {std::size_t{4096}, std::size_t{1023}, std::size_t{0}}) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(size, '\x01');
        const ProgramRun result =
            runProgram({SIMULATOR_BRIDGE, "--eeprom", file,
                        std::string(FIRMWARE_DIR) + "/Companion/Companion.ino.elf", ports.path(), "3"},
                       ports.path());
        EXPECT_EQ(result.exitStatus, 1) << size;
        EXPECT_NE(result.err.find(file + " holds " + std::to_string(size) +
                                  " bytes, not the chip's EEPROM of 1024\n"),
                  std::string::npos)
            << result.err;
        EXPECT_NE(access((ports.path() + "/com3").c_str(), F_OK), 0) << size;
        EXPECT_EQ(fileText(file), std::string(size, '\x01'));
    }
#endif
}

// The RTC's time in an --rtc-state file, in seconds since 1970 (its fields as UTC); -1 if not set.
double rtcSeconds(const std::string& stateFile) {
    std::tm time{};
    const std::string text = fileText(stateFile);
    if (strptime(text.c_str(), "%H:%M:%S %d/%m/%Y", &time) == nullptr) return -1;
    return static_cast<double>(timegm(&time));
}

// With --rtc-battery, the RTC is kept on its battery while the board is off: set by the sketch in
// one run, it has counted the time off at the next start, an hour more when it was kept an hour
// earlier, as a board left unplugged overnight.
TEST_F(SimulatedChip, KeepsItsRtcCountingWhileOff) {
    const KeptFiles kept{"", ports.path() + "/rtc"};
    const std::string state = ports.path() + "/rtc-state";
    std::vector<std::string> options = kept.options();
    options.insert(options.end(), {"--rtc", "ds3231", "--rtc-state", state});
    boardOn(false, "RTCClock", options);
    if (IsSkipped()) return;
    sendTheMessage(std::chrono::milliseconds(1500));
    simulated.back()->powerOff();
    const double setTo = rtcSeconds(state);
    ASSERT_NE(setTo, -1) << fileText(state);
    const auto off = std::chrono::steady_clock::now();
    keepRtcOffLonger(kept.rtc, 3600);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    simulatedBoardOn(3, "RTCClock", unoWithoutAutoReset, options);
    const double offSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - off).count();
    const double now = rtcSeconds(state);
    ASSERT_NE(now, -1) << "the DS3231 no longer set: " << fileText(state);
    // The state holds the time of its last whole second: up to a second behind either moment.
    EXPECT_NEAR(now - setTo, 3600 + offSeconds, 1.5) << fileText(state);
}

// The bridge run by hand, with `firmware` (in the firmware folder) and `options`, while `meanwhile`
// (shell commands, the bridge's process id in $bridge) runs; then ended. Its standard error, all of it
// and as it stood when the bridge was told to end, and the CPU time (user and system) it had taken.
struct BridgeRun {
    std::string err;
    std::string errBeforeTheEnd;
    double cpuSeconds = -1;
};

BridgeRun runBridge(const std::string& portDirectory, const std::string& firmware,
                    const std::vector<std::string>& options, const std::string& meanwhile) {
#if defined(SIMULATOR_BRIDGE) && defined(FIRMWARE_DIR)
    const std::string err = portDirectory + "/bridge.err";
    const std::string script = "\"$0\" \"$@\" >/dev/null 2>'" + err + "' & bridge=$!; " + meanwhile +
                               "; cut -d' ' -f14,15 /proc/$bridge/stat; cp '" + err + "' '" + err +
                               ".before'; kill $bridge; wait $bridge";
    std::vector<std::string> command = {"/bin/sh", "-c", script, SIMULATOR_BRIDGE, "--no-reset-on-open"};
    command.insert(command.end(), options.begin(), options.end());
    command.insert(command.end(), {std::string(FIRMWARE_DIR) + "/" + firmware, portDirectory, "3"});
    const ProgramRun result = runProgram(command, portDirectory);
    BridgeRun run{fileText(err), fileText(err + ".before"), -1};
    EXPECT_EQ(result.exitStatus, 0) << result.err << run.err;
    long user = 0;
    long system = 0;
    if (std::sscanf(result.out.c_str(), "%ld %ld", &user, &system) == 2)
        run.cpuSeconds = static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return run;
#else
    (void)portDirectory, (void)firmware, (void)options, (void)meanwhile;
    return {};
#endif
}

// An LCD on the usual pins 12, 11, 5, 4, 3, 2: pins 2 and 3 are the external interrupts INT0 and
// INT1 too, whose pins the simulator once polled at every cycle while they were low. That took a
// whole core, three times what the same sketch took on pins 12 to 7, and the simulation fell
// behind the wall clock (to 0.49-0.96 of real time) on a machine with less to spare. The LED's
// changes must keep to the wall clock, and the sketch cost no more than one that only counts
// micros() (ChipSeconds: it never sleeps either).
TEST_F(SimulatedChip, AnLcdOnPinsTwoToFiveKeepsRealTime) {
#if !(defined(SIMULATOR_BRIDGE) && defined(FIRMWARE_DIR))
    GTEST_SKIP() << "the firmware and the simulator bridge are not built: no simulated board";
#endif
    const std::string pinLog = ports.path() + "/pin.log";
    std::vector<SeenChange> seen;
    std::thread watcher([&] { seen = watchPinLog(pinLog, std::chrono::milliseconds(12500)); });
    const BridgeRun lcd =
        runBridge(ports.path(), "LcdClock/LcdClock.ino.elf", {"--pin-log", pinLog}, "sleep 12");
    watcher.join();
    ASSERT_GE(seen.size(), 11u) << fileText(pinLog);
    // At 0.96 of real time it would fall 400 ms behind in 10 s.
    const auto [first, last] = seenLateFirstAndLast(seen, 4);
    EXPECT_NEAR(last, first, 20) << "seen late by " << first << " ms at first, " << last << " ms at last";

    const BridgeRun counting = runBridge(ports.path(), "ChipSeconds/ChipSeconds.ino.elf", {}, "sleep 4");
    ASSERT_GT(lcd.cpuSeconds, 0) << lcd.err;
    ASSERT_GT(counting.cpuSeconds, 0) << counting.err;
    EXPECT_LT(lcd.cpuSeconds / 12, 1.5 * counting.cpuSeconds / 4)
        << lcd.cpuSeconds << " s of CPU in 12 s for the LCD, " << counting.cpuSeconds
        << " s in 4 s for ChipSeconds";
}

// A bridge stopped for 100 ms (SIGSTOP, then SIGCONT) is that far behind the wall clock, and says so
// on its standard error once, and once more when it has caught up: as it has kept within a
// millisecond of the wall clock for a second, not only as it ends, for whoever reads its lines as
// they come (the demo, the bench).
TEST_F(SimulatedChip, SaysWhenItFallsBehindTheWallClock) {
#if !(defined(SIMULATOR_BRIDGE) && defined(FIRMWARE_DIR))
    GTEST_SKIP() << "the firmware and the simulator bridge are not built: no simulated board";
#endif
    // It says it caught up a second after it did, a few ms after SIGCONT on a quiet machine; the
    // other two seconds are for a loaded one, whose lapses of its own may put the second off.
    const BridgeRun bridge = runBridge(ports.path(), "Companion/Companion.ino.elf", {},
                                       "sleep 1; kill -STOP $bridge; sleep 0.1; kill -CONT $bridge; sleep 3");
    const std::string& err = bridge.err;
    const std::regex behind("simulator_bridge: ([0-9.]+) ms behind the wall clock at [0-9.]+ s: [^\n]*\n");
    const std::regex caughtUp(
        "simulator_bridge: caught up with the wall clock at [0-9.]+ s, after [0-9]+ ms, at most ([0-9.]+) ms "
        "behind, [0-9]+ times?\n");
    auto matches = [](const std::string& text, const std::regex& line) {
        return std::vector<std::smatch>(std::sregex_iterator(text.begin(), text.end(), line),
                                        std::sregex_iterator());
    };
    const auto falls = matches(err, behind);
    const auto catches = matches(err, caughtUp);
    // A loaded machine may add an episode of its own, but not one a loop.
    ASSERT_GE(falls.size(), 1u) << err;
    EXPECT_LE(falls.size(), 3u) << err;
    EXPECT_EQ(catches.size(), falls.size()) << err;
    // The stop's episode was said to be over before the bridge was told to end.
    double worst = 0;
    for (const auto& caught : matches(bridge.errBeforeTheEnd, caughtUp))
        worst = std::max(worst, std::stod(caught[1].str()));
    EXPECT_GE(worst, 95) << "before the end:\n" << bridge.errBeforeTheEnd << "in all:\n" << err;
    EXPECT_LT(worst, 1000) << err;
}

// A test on a simulated board can tell the simulator's stall from the program's fault: what the
// bridge said on its standard error, its word on falling behind and catching up, is the test's to
// read as it runs.
TEST_F(SimulatedChip, ATestHearsTheBoardFallBehind) {
    simulatedBoardOn(3, "Companion", unoWithoutAutoReset);
    if (IsSkipped()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    simulated.back()->stall(std::chrono::milliseconds(100));
    // Caught up a second after it came back within a millisecond, with two more for a loaded machine.
    std::string said;
    for (int look = 0; look < 30 && said.find("caught up") == std::string::npos; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        said = simulated.back()->said();
    }
    EXPECT_TRUE(std::regex_search(said, std::regex("simulator_bridge: [0-9.]+ ms behind the wall clock at ")))
        << said;
    EXPECT_TRUE(std::regex_search(said, std::regex("simulator_bridge: caught up with the wall clock at ")))
        << said;
    ASSERT_EQ(simulated.back()->problem(), "");
}

}  // namespace
