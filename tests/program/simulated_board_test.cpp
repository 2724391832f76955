// The whole program against the library's real firmware on a simulated board (the simulator
// bridge): boards as they come, their boot loaders, RTC modules on the I2C bus.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>

#include "file_text.h"
#include "program_fixture.h"

namespace {

// The monitor's lines as the tests read them: a line end inside a block gives a line without a
// stamp, and a line that a read's limit cut in two is whole again under its first stamp.
TEST(ShownLines, JoinALineThatTheReadCutAndKeepALineEndInsideABlock) {
    const std::string out = monitorHeader(3) +
                            " 9:05:02 clock 09:05:02\n 9:05:03 cl\n 9:05:03 ock 09:05:03\r\n" +
                            "clock 09:05:04\n 9:05:05 c\n 9:05:05 STOP\n";
    const auto lines = shownLines(out, std::regex("clock [0-9:]{8}"));
    const std::vector<std::pair<std::string, std::string>> expected = {{" 9:05:02", "clock 09:05:02"},
                                                                       {" 9:05:03", "clock 09:05:03"},
                                                                       {"", "clock 09:05:04"},
                                                                       {" 9:05:05", "c"},
                                                                       {" 9:05:05", "STOP"}};
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t k = 0; k < lines.size(); ++k)
        EXPECT_EQ(std::make_pair(lines[k].stamp, lines[k].text), expected[k]) << k;
}

// The real firmware, as a maker uploads it, on a simulated board as it comes: the program finds it
// and sets its clock within the probe of its port, also when opening the port resets it and its
// boot loader takes the first message, and the board's clock then keeps the PC's local time.
class SimulatedBoardKind : public Program, public ::testing::WithParamInterface<BoardKind> {};

TEST_P(SimulatedBoardKind, GetsItsClockSetWithinTheProbe) {
    const BoardKind& kind = GetParam();
    simulatedBoardOn(3, "Companion", kind);
    if (IsSkipped()) return;

    // The reply: the time the board was set to, the PC's local time when the search reached it. A
    // board that resets misses the first message and says it has started; the next one sets it.
    const auto found = runFindingOnCom3("ARDUINO clock set to ", kind.resetsOnOpen ? "\\.\\.\\.?" : "\\.");
    if (!found) return;
    const auto& [result, out, setTime, lines] = *found;

    // Then its clock, once a second, each line behind the local time it arrived at; then STOP. The
    // message on the second, which comes within the first two lines, moves the clock's second on
    // at once: a line may then follow the one before within 50 ms, in the same block and so without
    // a stamp of its own, and the clock may move on by two seconds once (the search's message names
    // the second it was written in, so one written in that second's last 20 ms sets the board more
    // than a second late).
    ASSERT_EQ(lines.substr(0, monitorHeader(3).size()), monitorHeader(3));
    const std::regex clockLine("clock ([0-9]{2}:[0-9]{2}:[0-9]{2}) " + setTime.substr(9));
    std::string previous = setTime.substr(0, 8);
    int count = 0;
    bool stepped = false;
    for (const ShownLine& line : shownLines(result.out, clockLine)) {
        std::smatch match;
        if (!std::regex_match(line.text, match, clockLine)) continue;
        const std::string board = match[1].str();
        const int step = secondsBetween(previous, board);
        const bool syncStep = step == 2 && count <= 1 && !stepped;
        stepped = stepped || syncStep;
        if (!syncStep) {
            EXPECT_EQ(step, 1) << previous << " then " << board;
        }
        if (!line.stamp.empty()) {
            EXPECT_LE(std::abs(secondsBetween(line.stamp, board)), 1)
                << "shown at " << line.stamp << ": " << board;
        } else {
            EXPECT_LE(count, 2) << board << " came within 50 ms of the line before";
        }
        previous = board;
        ++count;
    }
    EXPECT_EQ(count, 5);
    EXPECT_EQ(lines.substr(lines.size() - 14), "hh:mm:ss STOP\n");
}

INSTANTIATE_TEST_SUITE_P(AsItComes, SimulatedBoardKind, ::testing::Values(uno, oldNano, unoWithoutAutoReset),
                         [](const auto& test) { return std::string(test.param.name); });

// The boot loader is the real one: Debian's avrdude reads the chip's signature through it, at the
// baud rate the IDE uploads to that board with.
TEST_F(Program, AvrdudeReadsTheSignatureThroughTheSimulatedBootLoader) {
    if (onWine) GTEST_SKIP() << "the boot loader is the simulated board's, tested with the Linux build";
    if (std::system("command -v avrdude >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "avrdude is not installed (Debian: avrdude): the boot loader is not tried";
    const struct {
        const BoardKind& kind;
        const char* baud;
    } cases[] = {{uno, "115200"}, {oldNano, "57600"}};
    for (const auto& board : cases) {
        simulatedBoardOn(3, "Companion", board.kind);
        if (IsSkipped()) return;
        RunOptions options;
        options.limit = milliseconds(30000);
        const ProgramRun result =
            runProgram({"avrdude", "-p", "m328p", "-c", "arduino", "-P", ports.path() + "/com3", "-b",
                        board.baud, "-U", "signature:r:-:h"},
                       ports.path(), options);
        EXPECT_EQ(result.out, "0x1e,0x95,0xf\n") << board.kind.name << ": " << result.err;
        EXPECT_EQ(result.exitStatus, 0) << board.kind.name;
        simulated.pop_back();  // its link goes with it
    }
}

// What a terminal program that only listens would see on `path` for `wait`: it sends nothing.
std::string listenTo(const std::string& path, milliseconds wait) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd == -1) return "cannot open " + path;
    termios raw{};
    tcgetattr(fd, &raw);
    cfmakeraw(&raw);
    tcsetattr(fd, TCSANOW, &raw);
    std::string heard;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 50) <= 0) continue;
        char buffer[256];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) heard.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return heard;
}

// The library shares the I2C bus as the sketch set it: a sketch's 400 kHz (TWBR 12) stays whether it
// set it before useRTC() or after; the core's default would be 100 kHz (TWBR 72).
TEST_F(Program, TheLibraryLeavesTheSketchsBusSpeed) {
    if (onWine) GTEST_SKIP() << "the firmware is the same for both programs: tested with the Linux build";
    for (const std::string busFirst : {"1", "0"}) {
        simulatedFirmwareOn(3, "SharedBus" + busFirst + "/SharedBus.ino.elf", unoWithoutAutoReset);
        if (IsSkipped()) return;
        const std::string heard = listenTo(ports.path() + "/com3", milliseconds(1500));
        EXPECT_NE(heard.find("TWBR 12\r\n"), std::string::npos)
            << "the bus first: " << busFirst << ", " << heard;
        EXPECT_EQ(heard.find("TWBR 72"), std::string::npos) << "the bus first: " << busFirst << ", " << heard;
        simulated.pop_back();
    }
}

// A sketch whose banner holds the word ARDUINO, printed as it starts, before the library's start-up
// line: found on the library's answer, not on the banner, and its clock set.
TEST_F(Program, SketchWhoseBannerHoldsTheWordIsFoundWithItsClockSet) {
    simulatedFirmwareOn(3, "Banner/Banner.ino.elf", uno);
    if (IsSkipped()) return;
    const ProgramRun result = run();
    ASSERT_EQ(simulated.back()->problem(), "");
    EXPECT_EQ(result.exitStatus, 0);
    const auto reply = foundOnCom3(withStampsChecked(result.out), "ARDUINO clock set to ", "\\.{2,6}");
    ASSERT_TRUE(reply) << result.out;
    expectSetWithinTheProbe(result, reply->first);
    const std::string& lines = reply->second;
    EXPECT_EQ(lines.find("weather station"), std::string::npos) << result.out;
    EXPECT_EQ(lines.substr(lines.size() - 14), "hh:mm:ss STOP\n");
}

// A battery-backed RTC module on the simulated Uno's I2C bus: the program sets it, the board's time
// then comes from it, and after a reset of the board, with no new message, the board still knows
// the time.
class RtcModule : public Program, public ::testing::WithParamInterface<std::string> {};

TEST_P(RtcModule, KeepsTheTimeTheProgramSetThroughAReset) {
    const std::string name = GetParam();  // "DS1307": the bridge's option is "ds1307"
    std::string kind = name;
    std::transform(kind.begin(), kind.end(), kind.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    const std::string state = ports.path() + "/rtc-state";
    simulatedBoardOn(3, "RTCClock", uno, {"--rtc", kind, "--rtc-state", state});
    if (IsSkipped()) return;
    EXPECT_EQ(fileText(state), "not set\n");  // a new module: the board does not know the time

    RunOptions options;
    options.signal = SIGINT;  // the example never sends the stop word
    // Three lines after the find, which comes later under a tool (valgrind).
    options.signalAfter = milliseconds(underATool() ? 8500 : 6500);
    const auto found = runFindingOnCom3("ARDUINO " + name + " set to ", "\\.\\.\\.?", options);
    if (!found) return;
    const ProgramRun& result = found->result;

    // The RTC's registers hold the PC's local time.
    const std::string registers = fileText(state);
    EXPECT_TRUE(isLocalTimeBetween(registers, "%H:%M:%S %d/%m/%Y\n", std::time(nullptr), std::time(nullptr)))
        << registers;

    // The board's lines give the RTC's time, each within a second of its stamp.
    const std::regex rtcLine("(^|\\n)([ 0-9][0-9]:[0-9]{2}:[0-9]{2}) " + name +
                             " ([0-9]{2}:[0-9]{2}:[0-9]{2}) [0-9]{2}/[0-9]{2}/[0-9]{4}");
    int count = 0;
    for (std::sregex_iterator it(result.out.begin(), result.out.end(), rtcLine), end; it != end;
         ++it, ++count)
        EXPECT_LE(std::abs(secondsBetween((*it)[2].str(), (*it)[3].str())), 1) << (*it)[0];
    EXPECT_GE(count, 3) << result.out;

    // Reset: the chip starts again with nothing in its RAM, and nobody sends it the time. (The
    // listener's open resets it once more, and its sketch starts after the boot loader's wait.)
    simulated.back()->reset();
    const std::time_t from = std::time(nullptr);
    const std::string heard = listenTo(ports.path() + "/com3", milliseconds(4500));
    const std::time_t to = std::time(nullptr);
    ASSERT_EQ(simulated.back()->problem(), "") << "heard: " << heard;
    const std::regex line(name + " ([0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{2}/[0-9]{2}/[0-9]{4})\r\n");
    count = 0;
    for (std::sregex_iterator it(heard.begin(), heard.end(), line), end; it != end; ++it, ++count)
        EXPECT_TRUE(isLocalTimeBetween((*it)[1].str(), "%H:%M:%S %d/%m/%Y", from, to)) << (*it)[0];
    EXPECT_GE(count, 2) << heard;
}

INSTANTIATE_TEST_SUITE_P(ByKind, RtcModule, ::testing::Values("DS1307", "DS3231"),
                         [](const auto& test) { return test.param; });

}  // namespace
