// The simulated board keeps time as the chips do, and its logs say when things happened: the chip's
// receiver has each byte as its stop bit ends, an RTC's second turns a second after its seconds are
// written, and the LED pin's changes are logged at their moments. The figures are in simulated
// time, which the bridge holds to the wall clock: they hold however busy the machine is, and only
// the wall-clock stamps themselves get bounds for a loaded machine.
#include <unistd.h>

#include <chrono>
#include <cmath>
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
            bytes += static_cast<char>(std::stoi(event.argument, nullptr, 16));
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

}  // namespace
