// The board library's examples and test sketches as makers write them, on the simulated board: a
// sketch that takes its own commands on the port it shares with the program, and one whose setup()
// goes on for seconds after the library's start.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <string>
#include <tuple>

#include "program_fixture.h"

namespace {

// A terminal program of the test's own on the simulated board's port: its open resets a board
// that resets on open, as the IDE's serial monitor does.
class Terminal {
public:
    explicit Terminal(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        if (fd_ == -1) return;
        termios raw{};
        tcgetattr(fd_, &raw);
        cfmakeraw(&raw);
        tcsetattr(fd_, TCSANOW, &raw);
    }
    ~Terminal() {
        if (fd_ != -1) close(fd_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool isOpen() const { return fd_ != -1; }
    void send(const std::string& bytes) const {
        if (write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ADD_FAILURE();
    }
    // What comes until `text` has come (or `wait` has passed): generous, since the simulated board
    // runs at the pace of the wall clock on a machine that may be busy.
    std::string readUntil(const std::string& text, milliseconds wait) {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (heard_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd entry{fd_, POLLIN, 0};
            if (poll(&entry, 1, 20) <= 0) continue;
            char buffer[256];
            const ssize_t got = read(fd_, buffer, sizeof buffer);
            if (got > 0) heard_.append(buffer, static_cast<std::size_t>(got));
        }
        const std::size_t at = heard_.find(text);
        const std::size_t upTo = at == std::string::npos ? heard_.size() : at + text.size();
        std::string taken = heard_.substr(0, upTo);
        heard_.erase(0, upTo);
        return taken;
    }

private:
    int fd_;
    std::string heard_;
};

// The sketch reads its own commands from the library, a time message among them taken out and
// answered: what it answers comes in the order the bytes did.
TEST_F(Program, TheCommandsExampleAnswersItsCommandsAroundATimeMessage) {
    if (onWine) GTEST_SKIP() << "the firmware is the same for both programs: tested with the Linux build";
    simulatedBoardOn(3, "Commands", unoWithoutAutoReset);
    if (IsSkipped()) return;
    Terminal terminal(ports.path() + "/com3");
    ASSERT_TRUE(terminal.isOpen());
    EXPECT_EQ(terminal.readUntil("ClockCompanion started\r\n", milliseconds(3000)),
              "ClockCompanion started\r\n");

    terminal.send("?");
    EXPECT_EQ(terminal.readUntil("\r\n", milliseconds(2000)), "time not set\r\n");
    // A T that begins nothing is the sketch's too (held only while a message may be coming).
    terminal.send("?T10,20,30,22,12,26*?lT\r");
    const std::string expected =
        "time not set\r\nARDUINO clock set to 10:20:30 22/12/2026 [sync2]\r\n"
        "Tuesday 10:20:30 22/12/2026\r\nLED on\r\n"
        "commands: ? (date and time), l (LED)\r\n";
    EXPECT_EQ(terminal.readUntil("(LED)\r\n", milliseconds(3000)), expected);
    ASSERT_EQ(simulated.back()->problem(), "");
}

// The program finds the Commands example on an Uno that resets when the program opens its port,
// and sets its clock within the probe.
TEST_F(Program, TheCommandsExampleIsFoundAfterAResetOnOpen) {
    simulatedBoardOn(3, "Commands", uno);
    if (IsSkipped()) return;
    RunOptions options;
    options.signal = SIGINT;  // the example never sends the stop word
    options.signalAfter = milliseconds(4000);
    runFindingOnCom3("ARDUINO clock set to ", "\\.\\.\\.?", options);
}

// A setup() that calls begin(); waitForTime(500); delay(2100); (a logger's SD.begin() without a
// card takes that long) on boards that reset when the port opens: found with its clock set, and
// its lines, once loop() runs, each within a second of the PC's stamp; the PC's message on the
// second, which waited in the port through the delay, changes nothing and gets no answer.
class SlowSetup : public Program, public ::testing::WithParamInterface<BoardKind> {};

TEST_P(SlowSetup, IsFoundWithItsClockSet) {
    simulatedFirmwareOn(3, "SlowSetup/SlowSetup.ino.elf", GetParam());
    if (IsSkipped()) return;
    const auto found = runFindingOnCom3("ARDUINO clock set to ", "\\.\\.\\.?");
    if (!found) return;
    const ProgramRun& result = found->result;
    const std::string& lines = found->lines;
    EXPECT_EQ(lines.find(" set to "), std::string::npos) << result.out;

    // Its first line follows seconds of silence: the read's limit may cut it in two.
    const std::regex clockLine("clock ([0-9]{2}:[0-9]{2}:[0-9]{2}) [0-9]{2}/[0-9]{2}/[0-9]{4}");
    // Once the messages on the second have set its phase, the clock may catch up a second: two
    // lines in one block, behind the first one's stamp.
    int count = 0;
    std::string stamp;
    for (const ShownLine& line : shownLines(result.out, clockLine)) {
        if (!line.stamp.empty()) stamp = line.stamp;
        std::smatch match;
        if (!std::regex_match(line.text, match, clockLine)) continue;
        EXPECT_LE(std::abs(secondsBetween(stamp, match[1].str())), 1) << stamp << " " << line.text;
        ++count;
    }
    EXPECT_EQ(count, 3) << result.out;
    EXPECT_EQ(lines.substr(lines.size() - 14), "hh:mm:ss STOP\n");
}

INSTANTIATE_TEST_SUITE_P(ResettingOnOpen, SlowSetup, ::testing::Values(uno, oldNano),
                         [](const auto& test) { return std::string(test.param.name); });

const BoardKind mega{"Mega2560", "stk500boot_v2_mega2560.hex", true};

// A sketch and the answer it gives, up to its time.
struct Sketch {
    const char* name;
    const char* answer;
    bool isExample;  // or in tests/sketches/: for a Mega in the firmware's mega-sketches/
};
void PrintTo(const Sketch& sketch, std::ostream* out) { *out << sketch.name; }

// Every example, and a sketch that answers each byte it does not understand with a help line (as
// most command sketches do), on boards that reset when the program opens their port: the tail of
// the program's message that the reset cut, which the sketch's receiver takes garbled as it starts,
// is no command of the sketch's, so no help line holds the library's answer back.
class FoundAfterAReset : public Program,
                         public ::testing::WithParamInterface<std::tuple<Sketch, BoardKind>> {};

TEST_P(FoundAfterAReset, WithItsClockSet) {
    const Sketch& sketch = std::get<0>(GetParam());
    const BoardKind& kind = std::get<1>(GetParam());
    const std::string name = sketch.name;
    const std::string firmware = name + "/" + name + ".ino.elf";
    const std::string megaFolder = sketch.isExample ? "mega/" : "mega-sketches/";
    simulatedFirmwareOn(3, std::string(kind.name) == mega.name ? megaFolder + firmware : firmware, kind,
                        {"--rtc", "ds3231"});
    if (IsSkipped()) return;
    RunOptions options;
    options.signal = SIGINT;  // not every one sends the stop word
    options.signalAfter = milliseconds(4500);
    const auto found = runFindingOnCom3(sketch.answer, "\\.\\.\\.?", options);
    if (!found) return;
    EXPECT_EQ(found->lines.find("unknown command"), std::string::npos) << found->result.out;
}

INSTANTIATE_TEST_SUITE_P(
    Sketches, FoundAfterAReset,
    ::testing::Combine(::testing::Values(Sketch{"Companion", "ARDUINO clock set to ", true},
                                         Sketch{"RTCClock", "ARDUINO DS3231 set to ", true},
                                         Sketch{"Commands", "ARDUINO clock set to ", true},
                                         Sketch{"EveryByte", "ARDUINO clock set to ", false}),
                       ::testing::Values(uno, oldNano, mega)),
    [](const auto& test) {
        return std::string(std::get<0>(test.param).name) + "On" + std::get<1>(test.param).name;
    });

// The library started before the port (begin() before Serial.begin()): its start-up line goes out
// at its first look at the port, not at the sketch's next write, so that the board is found as soon
// as with the other order, and runs to its STOP.
TEST_F(Program, ASketchThatStartsTheLibraryBeforeThePortIsFoundAsSoon) {
    simulatedFirmwareOn(3, "BeginFirst/BeginFirst.ino.elf", uno);
    if (IsSkipped()) return;
    const auto found = runFindingOnCom3("ARDUINO clock set to ", "\\.\\.\\.?");
    if (!found) return;
    EXPECT_EQ(found->lines.substr(found->lines.size() - 14), "hh:mm:ss STOP\n");
}

}  // namespace
