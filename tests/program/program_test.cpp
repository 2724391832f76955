// The whole program as a process, against pseudo-terminals whose other end plays the board.
// Built twice: against the Linux programs, and against the Windows programs under Wine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "pty_board.h"

namespace {

// A zone at least three hours from UTC, so that a time message or a stamp in UTC cannot pass for
// local time, and with a local hour below ten for hours to come, so that a stamp must pad its hour
// with a space (" 9:05:03", not "09:05:03"). POSIX counts the offset westwards: "XYZ-5:30" is
// five and a half hours east of Greenwich.
std::string zoneWithASingleDigitHour() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    for (int localHour = 2; localHour <= 7; ++localHour) {
        int east = (localHour - utc.tm_hour + 24) % 24;
        if (east > 12) east -= 24;
        if (std::abs(east) >= 3) return "XYZ" + std::to_string(-east) + ":30";
    }
    return "XYZ-5:30";  // never reached: of six hours in a row, one is three or more from UTC
}
const std::string testZone = zoneWithASingleDigitHour();

#ifdef WINE_DIR
// Wine's COMn is the link comN of the prefix's dosdevices folder.
const bool onWine = true;
const std::vector<std::string> plainProgram = {WINE, WINDOWS_PROGRAM_DIR "/clock_setting.exe"};
const std::vector<std::string> traceProgram = {WINE, WINDOWS_PROGRAM_DIR "/clock_setting_trace.exe"};
const std::map<std::string, std::string> wineEnvironment = {
    // One TMPDIR for every Wine call of the run, or each talks to a cold server of its own.
    {"WINEPREFIX", WINE_DIR "/prefix"},
    {"TMPDIR", WINE_DIR "/tmp"},
    {"WINEDEBUG", "-all"},
};
// The console's code page.
const std::string aGrave = "\x85";
const std::string eAcute = "\x82";
#else
const bool onWine = false;
// CLOCK_SETTING_TEST_PROGRAM_DIR: the programs of another build instead (cross-built, or unpacked
// from a package), with CLOCK_SETTING_TEST_WRAPPER to run them (qemu-user).
std::string programIn(const char* name, const char* built) {
    const char* dir = std::getenv("CLOCK_SETTING_TEST_PROGRAM_DIR");
    return dir != nullptr && dir[0] != '\0' ? std::string(dir) + "/" + name : built;
}
const std::vector<std::string> plainProgram = {programIn("clock_setting", PLAIN_PROGRAM)};
const std::vector<std::string> traceProgram = {programIn("clock_setting_trace", TRACE_PROGRAM)};
const std::map<std::string, std::string> wineEnvironment;
const std::string aGrave = "\xc3\xa0";
const std::string eAcute = "\xc3\xa9";
#endif

const std::string banner = "ZAPLI.2013. Mise " + aGrave + " l'heure d'un ARDUINO, recherche sur port COM";
const std::string found = "ARDUINO trouv" + eAcute + " OK <";
const std::string notFound = "ERREUR ! pas trouv" + eAcute + "\n";

// Text-mode output on Windows ends lines with CR LF (and Wine writes a CR LF of the text as
// CR CR LF): compare with LF line ends.
std::string withLinuxLineEnds(const std::string& out) {
    if (!onWine) return out;
    std::string text;
    for (std::size_t k = 0; k < out.size(); ++k)
        if (!(out[k] == '\r' && k + 1 < out.size() && out[k + 1] == '\n')) text += out[k];
    return text;
}

// The table's ports, in the order they are tried.
const std::vector<int> portTable = {5, 25, 4, 6, 3, 7, 2, 8, 1, 9, 10, 26, 24};

std::string portLine(std::size_t entry, const std::string& rest) {
    char head[64];
    std::snprintf(head, sizeof head, "\n%2zu port <\\\\.\\COM%d> ", entry + 1, portTable[entry]);
    return head + rest;
}

std::string monitorHeader(int port) {
    return "\nLecture des messages de l'ARDUINO COM" + std::to_string(port) + " (fin=STOP ou Ctrl-C)\n\n";
}

std::string localStamp(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[16];
    std::snprintf(text, sizeof text, "%2d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

// How a simulated board comes: its boot loader, and whether opening its port resets it.
struct BoardKind {
    const char* name;
    const char* bootLoader;  // in the firmware folder's boot-loaders/
    bool resetsOnOpen;
};
const BoardKind uno{"Uno", "optiboot_atmega328.hex", true};
const BoardKind oldNano{"OldNano", "ATmegaBOOT_168_atmega328.hex", true};
const BoardKind unoWithoutAutoReset{"UnoWithoutAutoReset", "optiboot_atmega328.hex", false};
void PrintTo(const BoardKind& kind, std::ostream* out) { *out << kind.name; }

// The time messages in what a board received, in order.
std::vector<std::string> timeMessagesIn(const std::string& received) {
    std::vector<std::string> messages;
    const std::regex message("T[0-9]{2}(,[0-9]{2}){5}\\*");
    for (std::sregex_iterator it(received.begin(), received.end(), message), end; it != end; ++it)
        messages.push_back(it->str());
    return messages;
}

int secondOfDay(const std::string& hhmmss) {
    return std::stoi(hhmmss.substr(0, 2)) * 3600 + std::stoi(hhmmss.substr(3, 2)) * 60 +
           std::stoi(hhmmss.substr(6, 2));
}

// Seconds from `a` to `b`, times of day, across midnight.
int secondsBetween(const std::string& a, const std::string& b) {
    const int difference = (secondOfDay(b) - secondOfDay(a) + 86400) % 86400;
    return difference > 43200 ? difference - 86400 : difference;
}

BoardScript answering(milliseconds after, std::string reply, std::vector<BoardScript::Block> blocks = {}) {
    return BoardScript{after, std::move(reply), std::move(blocks)};
}

// One fixture for every whole-program test: a folder of port links, and the boards on it.
class Program : public ::testing::Test {
protected:
    void SetUp() override {
        if (onWine && plainProgram[0].empty())
            GTEST_SKIP() << "Wine is not installed: the Windows program is not tested";
        setenv("TZ", testZone.c_str(), 1);
        tzset();
    }

    // CLOCK_SETTING_TEST_WRAPPER, such as "valgrind -q", runs each program under a tool.
    static std::vector<std::string> wrapped(const std::vector<std::string>& program) {
        std::vector<std::string> command;
        if (const char* wrapper = std::getenv("CLOCK_SETTING_TEST_WRAPPER")) {
            std::istringstream words(wrapper);
            for (std::string word; words >> word;) command.push_back(word);
        }
        command.insert(command.end(), program.begin(), program.end());
        return command;
    }
    static bool underATool() { return std::getenv("CLOCK_SETTING_TEST_WRAPPER") != nullptr; }

    // A library example's firmware on a simulated board of `kind`, on COM`port`, with the bridge's
    // `options`.
    void simulatedBoardOn(int port, const std::string& example, const BoardKind& kind,
                          const std::vector<std::string>& options = {}) {
        simulatedFirmwareOn(port, example + "/" + example + ".ino.elf", kind, options);
    }
    // The same with `firmware`, a path in the firmware folder.
    void simulatedFirmwareOn(int port, const std::string& firmware, const BoardKind& kind,
                             std::vector<std::string> options = {}) {
#if defined(SIMULATOR_BRIDGE) && defined(FIRMWARE_DIR)
        options.insert(options.end(),
                       {"--boot-loader", FIRMWARE_DIR "/boot-loaders/" + std::string(kind.bootLoader)});
        if (!kind.resetsOnOpen) options.push_back("--no-reset-on-open");
        simulated.push_back(std::make_unique<SimulatedBoard>(SIMULATOR_BRIDGE, FIRMWARE_DIR "/" + firmware,
                                                             ports.path(), port, options));
#else
        (void)port, (void)firmware, (void)kind, (void)options;
        GTEST_SKIP() << "the firmware and the simulator bridge are not built: no simulated board";
#endif
    }

    // The port of the first entry must be passed over, and the board on the second (COM25) found.
    const Board& expectFoundOnTheSecondEntry() {
        const Board& next =
            boardOn(25, answering(milliseconds(20), "ARDUINO\r\n", {{milliseconds(200), "STOP\r\n"}}));
        const ProgramRun result = run();
        EXPECT_EQ(withStampsChecked(result.out), banner + portLine(0, "...") +
                                                     portLine(1, "." + found + "ARDUINO\r\n>\n") +
                                                     monitorHeader(25) + "hh:mm:ss STOP\n");
        EXPECT_EQ(result.exitStatus, 0);
        return next;
    }

    // A pseudo-terminal on COM`port` playing the board by `script`; `xonXoff`: it starts with
    // XON/XOFF on, as a fresh Linux terminal does.
    Board& boardOn(int port, BoardScript script = {}, bool xonXoff = false) {
        terminals.push_back(std::make_unique<PseudoTerminal>(xonXoff));
        ports.link("com" + std::to_string(port), terminals.back()->slavePath());
        boards.push_back(std::make_unique<Board>(*terminals.back(), std::move(script)));
        return *boards.back();
    }

    ProgramRun run(const std::vector<std::string>& program = plainProgram, RunOptions options = {}) {
        options.environment["TZ"] = testZone;
        options.environment.insert(wineEnvironment.begin(), wineEnvironment.end());
        started = std::time(nullptr);
        startedWall = std::chrono::system_clock::now();
        startedSteady = std::chrono::steady_clock::now();
        ProgramRun result = runProgram(wrapped(program), ports.path(), options);
        ended = std::time(nullptr);
        result.out = withLinuxLineEnds(result.out);
        if (onWine) {
            std::ofstream(wineLog(), std::ios::app) << result.err;  // Wine's own messages
        } else {
            // valgrind knows no argument of TIOCEXCL and TIOCNXCL, which take none, and says so.
            static const std::regex unknownIoctl(
                "==[0-9]+== Warning: noted but unhandled ioctl 0x540[cd] with no size/direction hints\\.\n"
                "(==[0-9]+==    [^\n]*\n){2}");
            EXPECT_EQ(std::regex_replace(result.err, unknownIoctl, ""), "");
        }
        return result;
    }

    // The output with each monitor line's time stamp checked against the run's local time and
    // replaced by hh:mm:ss.
    std::string withStampsChecked(const std::string& out) const {
        std::set<std::string> possible;
        for (std::time_t t = started - 1; t <= ended + 1; ++t) possible.insert(localStamp(t));
        const std::regex stamp("(^|\n)([ 0-9][0-9]:[0-9][0-9]:[0-9][0-9])( )");
        for (std::sregex_iterator it(out.begin(), out.end(), stamp), end; it != end; ++it)
            EXPECT_TRUE(possible.count((*it)[2].str()))
                << "stamp " << (*it)[2] << " is not the local time of the run";
        return std::regex_replace(out, stamp, "$1hh:mm:ss$3");
    }

    // Whether `text` is the local time of a moment of the run, written by strftime's `format`.
    bool isLocalTimeOfTheRun(const std::string& text, const char* format) const {
        return isLocalTimeBetween(text, format, started, ended);
    }
    // The same from a second before `from` to a second after `to`.
    static bool isLocalTimeBetween(const std::string& text, const char* format, std::time_t from,
                                   std::time_t to) {
        for (std::time_t t = from - 1; t <= to + 1; ++t) {
            std::tm local{};
            localtime_r(&t, &local);
            char expected[64];
            std::strftime(expected, sizeof expected, format, &local);
            if (text == expected) return true;
        }
        return false;
    }

    bool isLocalTimeMessage(const std::string& message) const {
        return isLocalTimeOfTheRun(message, "T%H,%M,%S,%d,%m,%y*");
    }

    // `received` is `count` time messages and nothing else, each the local time it was sent at, each
    // `secondsApart` (or a second more) after the one before: a silent read of the probe takes a
    // second, and the next message goes after it.
    void expectTimeMessages(const std::string& received, std::size_t count, int secondsApart = 1) const {
        const auto messages = timeMessagesIn(received);
        EXPECT_EQ(messages.size(), count) << received;
        EXPECT_EQ(received.size(), 19 * messages.size()) << received;
        for (std::size_t k = 0; k < messages.size(); ++k) {
            EXPECT_TRUE(isLocalTimeMessage(messages[k])) << messages[k];
            if (k == 0) continue;
            const int apart = secondsBetween(messages[k - 1].substr(1, 8), messages[k].substr(1, 8));
            EXPECT_TRUE(apart >= secondsApart && apart <= secondsApart + 1)
                << messages[k - 1] << " then " << messages[k];
        }
    }

    // The wall-clock moment at which the output up to the end of `text` (its first occurrence)
    // had been shown.
    std::optional<std::chrono::system_clock::time_point> shownAt(const ProgramRun& result,
                                                                 const std::string& text) const {
        std::string shown;
        for (const auto& [moment, piece] : result.outPieces) {
            shown += piece;
            if (shown.find(text) != std::string::npos)
                return startedWall + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                         moment - startedSteady);
        }
        return {};
    }

    // The board on COM3 was found within 2 s of its port line (the sketch of a resetting board
    // starts about 1.2 s after the open), and set to the time of that moment: `setTime` is the
    // second the answer was sent in.
    void expectSetWithinTheProbe(const ProgramRun& result, const std::string& setTime) const {
        const auto portShown = shownAt(result, "COM3> ");
        const auto foundShown = shownAt(result, "ARDUINO trouv");
        ASSERT_TRUE(portShown && foundShown);
        EXPECT_LT(std::chrono::duration<double>(*foundShown - *portShown).count(), 2.0);
        std::tm set{};
        ASSERT_NE(strptime(setTime.c_str(), "%H:%M:%S %d/%m/%Y", &set), nullptr) << setTime;
        set.tm_isdst = -1;
        const double late = std::chrono::duration<double>(
                                *foundShown - std::chrono::system_clock::from_time_t(std::mktime(&set)))
                                .count();
        // The answer takes about 0.1 s to come and be shown; the second it names began up to 1 s before.
        EXPECT_GE(late, -0.1) << setTime;
        EXPECT_LT(late, 1.5) << setTime;
    }

    // Checks that `out` (stamps checked) is the search up to a simulated board on COM3, the fifth
    // entry, found at the read that `dots` allows (a regular expression), whose reply is
    // `replyStart` and the PC's local time it was set to. Returns that time and what follows the
    // reply, or nothing after a failure.
    std::optional<std::pair<std::string, std::string>> foundOnCom3(const std::string& out,
                                                                   const std::string& replyStart,
                                                                   const std::string& dots = "\\.") const {
        const std::string head = banner + portLine(0, "...") + portLine(1, "...") + portLine(2, "...") +
                                 portLine(3, "...") + portLine(4, "");
        const std::string answer = found + replyStart;
        std::smatch probe;
        if (out.compare(0, head.size(), head) != 0 ||
            !std::regex_search(out.begin() + static_cast<std::ptrdiff_t>(head.size()), out.end(), probe,
                               std::regex("^(" + dots + ")")) ||
            out.compare(head.size() + static_cast<std::size_t>(probe.length()), answer.size(), answer) != 0) {
            ADD_FAILURE() << "expected " << head << dots << answer << "\nin " << out;
            return {};
        }
        const std::regex reply("^([0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{2}/[0-9]{2}/[0-9]{4})\\r\\n>\\n");
        std::smatch set;
        const std::string rest =
            out.substr(head.size() + static_cast<std::size_t>(probe.length()) + answer.size());
        if (!std::regex_search(rest, set, reply)) {
            ADD_FAILURE() << "no time in the reply: " << rest;
            return {};
        }
        EXPECT_TRUE(isLocalTimeOfTheRun(set[1].str(), "%H:%M:%S %d/%m/%Y")) << set[1];
        return std::make_pair(set[1].str(), rest.substr(static_cast<std::size_t>(set.length())));
    }

#ifdef WINE_DIR
    static std::string wineLog() { return WINE_DIR "/wine.log"; }
    PortDirectory ports{WINE_DIR "/prefix/dosdevices"};
#else
    static std::string wineLog() { return ""; }
    PortDirectory ports;
#endif
    std::vector<std::unique_ptr<PseudoTerminal>> terminals;
    std::vector<std::unique_ptr<Board>> boards;
    std::vector<std::unique_ptr<SimulatedBoard>> simulated;
    std::time_t started = 0;
    std::time_t ended = 0;
    std::chrono::system_clock::time_point startedWall;
    std::chrono::steady_clock::time_point startedSteady;
};

TEST_F(Program, NoBoardTriesEveryPortAndFails) {
    const ProgramRun result = run();

    std::string expected = banner;
    for (std::size_t entry = 0; entry < portTable.size(); ++entry) expected += portLine(entry, "...");
    expected += notFound;
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.exitStatus, 1);
    // 13 ports, 3 reads each, a little more than 100 ms apart.
    EXPECT_GE(result.seconds, 3.9);
    EXPECT_LE(result.seconds, 8.0);
}

TEST_F(Program, FindsTheBoardOnTheFifthEntryAtTheFirstRead) {
    Board& silent = boardOn(4);  // third entry: a port with no board on it
    Board& board =
        boardOn(3, answering(milliseconds(20), "Hello, ARDUINO here\r\n",
                             {{milliseconds(300), "Temp 21.5\r\n"}, {milliseconds(300), "STOP\r\n"}}));
    Board& after = boardOn(7);  // sixth entry: never reached

    const ProgramRun result = run();

    const std::string expected = banner + portLine(0, "...") + portLine(1, "...") + portLine(2, "...") +
                                 portLine(3, "...") +
                                 portLine(4, "." + found + "Hello, ARDUINO here\r\n>\n") + monitorHeader(3) +
                                 "hh:mm:ss Temp 21.5\nhh:mm:ss STOP\n";
    EXPECT_EQ(withStampsChecked(result.out), expected);
    EXPECT_EQ(result.exitStatus, 0);

    const std::string message = board.received();
    EXPECT_EQ(message.size(), 19u) << message;
    EXPECT_TRUE(isLocalTimeMessage(message)) << message;
    // The silent port, one message per read, each with the time it went at.
    expectTimeMessages(silent.received(), 3);
    EXPECT_EQ(after.received(), "");
}

TEST_F(Program, FindsABoardThatAnswersTheThirdRead) {
    // Reads end about 1.1 s, 2.1 s and 3.1 s after the message: 2.6 s is in the middle of the third.
    boardOn(5, answering(milliseconds(2600), "ARDUINO\r\n", {{milliseconds(200), "STOP\r\n"}}));

    const ProgramRun result = run();

    EXPECT_EQ(withStampsChecked(result.out),
              banner + portLine(0, "..." + found + "ARDUINO\r\n>\n") + monitorHeader(5) + "hh:mm:ss STOP\n");
    EXPECT_EQ(result.exitStatus, 0);
}

TEST_F(Program, PassesOverABoardThatAnswersTooLate) {
    const Board& late = boardOn(5, answering(milliseconds(4500), "ARDUINO\r\n"));

    const Board& next = expectFoundOnTheSecondEntry();

    expectTimeMessages(late.received(), 3);
    expectTimeMessages(next.received(), 1);
}

TEST_F(Program, ShowsEveryBlockBehindItsTimeStampUntilStop) {
    // Blocks far enough apart (more than the 50 ms that end a block) to come one by one.
    const milliseconds gap(250);
    const std::string longLine(150, 'L');
    boardOn(5, answering(milliseconds(20), "ARDUINO",
                         {
                             {gap, "Temp 21.5\r\n"},
                             {gap, "\r\n"},
                             {gap, "\n\r"},
                             {gap, "\n"},
                             {gap, "x"},
                             {gap, "a\nX"},
                             {gap, "one\r\ntwo\r\n"},
                             {gap, longLine + "\r\n"},  // comes as 99 bytes, then the rest
                             {gap, "short\r\n"},
                             {gap, "STOPPED\r\n"},
                             {gap, "never shown\r\n"},
                         }));

    const ProgramRun result = run();

    const std::string expected = banner + portLine(0, "." + found + "ARDUINO>\n") + monitorHeader(5) +
                                 "hh:mm:ss Temp 21.5\n"
                                 "hh:mm:ss \n"
                                 "hh:mm:ss \n"
                                 "hh:mm:ss \n"
                                 "hh:mm:ss x\n"
                                 "hh:mm:ss a\nX\n"
                                 "hh:mm:ss one\r\ntwo\n"
                                 "hh:mm:ss " +
                                 longLine.substr(0, 99) +
                                 "\n"
                                 "hh:mm:ss " +
                                 longLine.substr(99) +
                                 "\n"
                                 "hh:mm:ss short\n"
                                 "hh:mm:ss STOPPED\n";
    EXPECT_EQ(withStampsChecked(result.out), expected);
    EXPECT_EQ(result.exitStatus, 0);
}

TEST_F(Program, ReplyHoldingTheStopWordEndsAtTheFirstSilentRead) {
    boardOn(5, answering(milliseconds(20), "ARDUINO STOP"));

    const ProgramRun result = run();

    EXPECT_EQ(result.out, banner + portLine(0, "." + found + "ARDUINO STOP>\n") + monitorHeader(5));
    EXPECT_EQ(result.exitStatus, 0);
}

// The line as the program sets it, read while it holds the port: 9600 baud both ways, 8 data bits,
// no parity, one stop bit, raw bytes, no XON/XOFF; so a board's 0x11 and 0x13, which a terminal's
// default XON/XOFF takes out (and a 0x13 would stop the program's writes), are shown as they came.
TEST_F(Program, HoldsTheLineRawWithoutXonXoff) {
    termios held{};
    const std::string controlBytes =
        "A\x13"
        "B\x11"
        "C";
    boardOn(5,
            answering(milliseconds(20), "ARDUINO\r\n",
                      {{milliseconds(300), controlBytes + "\r\n",
                        [&] { tcgetattr(terminals.front()->slave(), &held); }},
                       {milliseconds(300), "STOP\r\n"}}),
            !onWine);  // Wine's terminal starts as a Windows driver does

    const ProgramRun result = run();

    EXPECT_EQ(withStampsChecked(result.out), banner + portLine(0, "." + found + "ARDUINO\r\n>\n") +
                                                 monitorHeader(5) + "hh:mm:ss " + controlBytes +
                                                 "\nhh:mm:ss STOP\n");
    EXPECT_EQ(cfgetispeed(&held), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&held), static_cast<speed_t>(B9600));
    EXPECT_EQ(held.c_cflag & (CSIZE | PARENB | CSTOPB | CREAD), static_cast<tcflag_t>(CS8 | CREAD));
    EXPECT_EQ(held.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(held.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
}

// While the program holds its board's port, no other program opens it, as with share mode 0 on
// Windows: neither a terminal that takes the serial terminals' lock nor a plain open. Root may open
// a terminal held with TIOCEXCL, so the plain open needs an ordinary user (scripts/test runs this
// test as one too).
TEST_F(Program, HoldsItsBoardsPortExclusively) {
    if (onWine) GTEST_SKIP() << "Wine's share mode holds among Windows programs only";
    std::atomic<int> openError{-1};
    std::atomic<int> lockTaken{-1};
    boardOn(5, answering(milliseconds(20), "ARDUINO\r\n", {{milliseconds(300), "STOP\r\n", [&] {
                                                                errno = 0;
                                                                const int fd = open(
                                                                    terminals.front()->slavePath().c_str(),
                                                                    O_RDWR | O_NOCTTY | O_NONBLOCK);
                                                                openError = fd == -1 ? errno : 0;
                                                                if (fd == -1) return;
                                                                lockTaken = flock(fd, LOCK_EX | LOCK_NB) == 0;
                                                                close(fd);
                                                            }}}));

    const ProgramRun result = run();

    EXPECT_EQ(withStampsChecked(result.out),
              banner + portLine(0, "." + found + "ARDUINO\r\n>\n") + monitorHeader(5) + "hh:mm:ss STOP\n");
    if (geteuid() == 0) {
        EXPECT_EQ(lockTaken, 0) << "another program took the lock of the port the program holds";
        GTEST_SKIP() << "as root, a plain open passes TIOCEXCL: run as an ordinary user";
    }
    EXPECT_EQ(openError, EBUSY);
}

// The search closes every port it passes over: while the monitor runs, another program can take
// them, as a serial terminal does, with an exclusive lock.
TEST_F(Program, PortsPassedOverAreFreeWhileTheMonitorRuns) {
    boardOn(5);  // a terminal with nothing on it, passed over
    const std::string passedOver = terminals.back()->slavePath();
    std::atomic<int> lockTaken{-1};
    boardOn(25, answering(milliseconds(20), "ARDUINO\r\n",
                          {{milliseconds(300), "STOP\r\n", [&] {
                                const int fd = open(passedOver.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
                                lockTaken = fd != -1 && flock(fd, LOCK_EX | LOCK_NB) == 0;
                                if (fd != -1) close(fd);
                            }}}));

    const ProgramRun result = run();

    EXPECT_EQ(withStampsChecked(result.out), banner + portLine(0, "...") +
                                                 portLine(1, "." + found + "ARDUINO\r\n>\n") +
                                                 monitorHeader(25) + "hh:mm:ss STOP\n");
    EXPECT_EQ(lockTaken, 1) << "COM5 is still held by the program";
}

// After a silent second the monitor pauses only 10 ms between reads: a line that comes then is
// shown at once (about 50 ms, the gap that ends a block), with the time it came at.
TEST_F(Program, LineAfterASilentSecondIsShownAtOnce) {
    const Board& board = boardOn(5, answering(milliseconds(20), "ARDUINO\r\n",
                                              {{milliseconds(1500), "one\r\n"},
                                               {milliseconds(1500), "two\r\n"},
                                               {milliseconds(300), "STOP\r\n"}}));

    const ProgramRun result = run();

    EXPECT_EQ(withStampsChecked(result.out), banner + portLine(0, "." + found + "ARDUINO\r\n>\n") +
                                                 monitorHeader(5) +
                                                 "hh:mm:ss one\nhh:mm:ss two\nhh:mm:ss STOP\n");
    const auto sent = board.sentAt();
    ASSERT_EQ(sent.size(), 4u);
    const struct {
        std::size_t block;  // in the order sent, the reply first
        std::string line;
    } shownLines[] = {{1, " one"}, {2, " two"}};  // before a line end that Wine writes as CR LF
    for (const auto& expected : shownLines) {
        const std::string& line = expected.line;
        const auto shown =
            std::find_if(result.outPieces.begin(), result.outPieces.end(),
                         [&](const auto& piece) { return piece.second.find(line) != std::string::npos; });
        ASSERT_NE(shown, result.outPieces.end()) << line;
        const auto latency = std::chrono::duration_cast<milliseconds>(shown->first - sent[expected.block]);
        // 50 ms and a little; a monitor that slept a second after the silent read would take 500 ms.
        EXPECT_LT(latency.count(), 350) << line;
        EXPECT_GE(latency.count(), 45) << line;
    }
}

// The real firmware, as a maker uploads it, on a simulated board as it comes: the program finds it
// and sets its clock within the probe of its port, also when opening the port resets it and its
// boot loader takes the first message, and the board's clock then keeps the PC's local time.
class SimulatedBoardKind : public Program, public ::testing::WithParamInterface<BoardKind> {};

TEST_P(SimulatedBoardKind, GetsItsClockSetWithinTheProbe) {
    const BoardKind& kind = GetParam();
    simulatedBoardOn(3, "Companion", kind);
    if (IsSkipped()) return;

    const ProgramRun result = run();
    ASSERT_EQ(simulated.back()->problem(), "");
    const std::string out = withStampsChecked(result.out);
    EXPECT_EQ(result.exitStatus, 0);

    // The reply: the time the board was set to, the PC's local time when the search reached it. A
    // board that resets misses the first message and says it has started; the next one sets it.
    const auto reply = foundOnCom3(out, "ARDUINO clock set to ", kind.resetsOnOpen ? "\\.\\.\\.?" : "\\.");
    ASSERT_TRUE(reply);
    const auto& [setTime, lines] = *reply;
    expectSetWithinTheProbe(result, setTime);

    // Then its clock, once a second, each line behind the local time it arrived at; then STOP.
    ASSERT_EQ(lines.substr(0, monitorHeader(3).size()), monitorHeader(3));
    const std::string date = setTime.substr(9);
    const std::regex clockLine("(^|\\n)([ 0-9][0-9]:[0-9]{2}:[0-9]{2}) clock ([0-9]{2}:[0-9]{2}:[0-9]{2}) " +
                               date);
    std::string previous = setTime.substr(0, 8);
    int count = 0;
    for (std::sregex_iterator it(result.out.begin(), result.out.end(), clockLine), end; it != end; ++it) {
        const std::string stamp = (*it)[2].str();
        const std::string board = (*it)[3].str();
        EXPECT_EQ(secondsBetween(previous, board), 1) << previous << " then " << board;
        EXPECT_LE(std::abs(secondsBetween(stamp, board)), 1) << "shown at " << stamp << ": " << board;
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

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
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
    options.signalAfter = milliseconds(6500);
    const ProgramRun result = run(plainProgram, options);
    ASSERT_EQ(simulated.back()->problem(), "");
    const std::string out = withStampsChecked(result.out);
    const auto reply = foundOnCom3(out, "ARDUINO " + name + " set to ", "\\.\\.\\.?");
    ASSERT_TRUE(reply);
    expectSetWithinTheProbe(result, reply->first);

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

// Output to a pipe or a file is not line-buffered: only a flush after each print keeps what the
// program has shown when Ctrl-C or a kill ends it.
class Interrupted : public Program, public ::testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(Interrupted, LinesShownSurvive) {
    const auto [signal, toFile] = GetParam();
    boardOn(5, answering(milliseconds(20), "ARDUINO", {{milliseconds(300), "Temp 21.5\r\n"}}));

    RunOptions options;
    options.signal = signal;
    options.signalAfter = milliseconds(2500);
    if (toFile) options.outputFile = ports.path() + "/../clock_setting-output-" + std::to_string(getpid());
    const ProgramRun result = run(plainProgram, options);
    if (toFile) std::remove(options.outputFile.c_str());

    EXPECT_EQ(withStampsChecked(result.out),
              banner + portLine(0, "." + found + "ARDUINO>\n") + monitorHeader(5) + "hh:mm:ss Temp 21.5\n");
    // Wine turns Ctrl-C into the console's event, and ends the process with an exit status of its own.
    if (onWine)
        EXPECT_TRUE(result.signal == signal || result.exitStatus != -1)
            << "exit status " << result.exitStatus << ", signal " << result.signal;
    else
        EXPECT_EQ(result.signal, signal);
}

INSTANTIATE_TEST_SUITE_P(BySignal, Interrupted,
                         ::testing::Combine(::testing::Values(SIGINT, SIGTERM), ::testing::Bool()),
                         [](const auto& test) {
                             return std::string(std::get<0>(test.param) == SIGINT ? "Ctrl_C" : "Sigterm") +
                                    (std::get<1>(test.param) ? "_ToAFile" : "_ToAPipe");
                         });

TEST_F(Program, DeviceGoneDuringTheSearchIsPassedOver) {
    // Gone after the time message, before the first read.
    boardOn(5, BoardScript{milliseconds(-1), "", {}, milliseconds(20)});

    expectFoundOnTheSecondEntry();
}

TEST_F(Program, DeviceGoneDuringTheMonitorIsWaitedForCheaply) {
    if (onWine) GTEST_SKIP() << "Wine reports a vanished device as silence: this stays with the Linux build";
    boardOn(5, BoardScript{
                   milliseconds(20), "ARDUINO", {{milliseconds(300), "Temp 21.5\r\n"}}, milliseconds(600)});

    RunOptions options;
    options.signal = SIGINT;
    options.signalAfter = milliseconds(3500);
    const ProgramRun result = run(plainProgram, options);

    EXPECT_EQ(withStampsChecked(result.out),
              banner + portLine(0, "." + found + "ARDUINO>\n") + monitorHeader(5) + "hh:mm:ss Temp 21.5\n");
    EXPECT_EQ(result.signal, SIGINT);
    // About 0.1 s of polling the clock in the search; the 3 s of failing reads after it cost next to nothing.
    if (!underATool()) {
        EXPECT_LT(result.cpuSeconds, 0.6);
    }
}

TEST_F(Program, OpensNothingButTerminals) {
    if (onWine) GTEST_SKIP() << "Wine opens a COM link to a file as a file: this stays with the Linux build";
    const std::string file = ports.path() + "/notes.txt";
    std::ofstream(file) << "keep me";
    ports.link("com5", file);
    ports.link("com25", ports.path());
    ports.link("com4", ports.path() + "/nowhere");

    const ProgramRun result = run();

    std::string expected = banner;
    for (std::size_t entry = 0; entry < portTable.size(); ++entry) expected += portLine(entry, "...");
    EXPECT_EQ(result.out, expected + notFound);
    EXPECT_EQ(result.exitStatus, 1);
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

// Bytes a hostile board sends: anything, and above all what a parser or a terminal trips on.
std::string hostileBurst(std::mt19937& random, std::size_t length) {
    static const std::vector<std::string> pieces = {std::string(1, '\0'),
                                                    "\xff",
                                                    "\r",
                                                    "\n",
                                                    "\r\n",
                                                    "\n\r",
                                                    "\x1b[2J",
                                                    "\x1b]0;title\x07",
                                                    "\x1b[31m",
                                                    "%s%n%d",
                                                    "\x03",
                                                    "\x11",
                                                    "\x13",
                                                    "\x1a",
                                                    "\x7f",
                                                    "STO",
                                                    "TOP",
                                                    "ST",
                                                    "Stop",
                                                    "stop",
                                                    "ARDUI",
                                                    "RDUINO",
                                                    "arduino",
                                                    "\xc3\xa9",
                                                    "\x85",
                                                    "\x82"};
    std::string burst;
    while (burst.size() < length) {
        if (random() % 3 == 0)
            burst += pieces[random() % pieces.size()];
        else
            burst += static_cast<char>(random() % 256);
    }
    burst.resize(length);
    return burst;
}

// No word may form by chance, within a burst or across two.
void breakWord(std::string& bytes, const std::string& word) {
    for (auto at = bytes.find(word); at != std::string::npos; at = bytes.find(word, at)) bytes[at] = '#';
}

std::vector<BoardScript::Block> hostileBlocks(unsigned seed, int bursts,
                                              const std::vector<std::string>& words) {
    std::mt19937 random(seed);
    std::vector<BoardScript::Block> blocks;
    std::string all;
    for (int k = 0; k < bursts; ++k) {
        // Mostly close together, so that bursts run into each other; now and then a pause.
        const auto gap = milliseconds(random() % 16 == 0 ? 60 + random() % 120 : random() % 6);
        blocks.push_back({gap, hostileBurst(random, 1 + random() % 400)});
        all += blocks.back().bytes;
    }
    for (const auto& word : words) breakWord(all, word);
    std::size_t at = 0;
    for (auto& block : blocks) {
        block.bytes = all.substr(at, block.bytes.size());
        at += block.bytes.size();
    }
    return blocks;
}

// What the monitor shows of one block: its text up to the first NUL, less a CR or LF in its last two bytes.
std::string shownText(std::string block) {
    for (int pass = 0; pass < 2 && !block.empty() && (block.back() == '\r' || block.back() == '\n'); ++pass)
        block.pop_back();
    return block.substr(0, block.find('\0'));
}

// Whether `shown` is what the monitor prints for `sent` cut into blocks of 1 to 99 bytes, wherever
// the cuts fall: each block as a stamp, its text and a line end.
bool showsEveryBlock(const std::string& shown, const std::string& sent) {
    const std::regex stamp("[ 0-9][0-9]:[0-9][0-9]:[0-9][0-9] ");
    std::set<std::pair<std::size_t, std::size_t>> seen;
    std::vector<std::pair<std::size_t, std::size_t>> todo = {{0, 0}};  // (place in shown, place in sent)
    while (!todo.empty()) {
        const auto [p, q] = todo.back();
        todo.pop_back();
        if (p == shown.size() && q == sent.size()) return true;
        if (p + 10 > shown.size() || !std::regex_match(shown.substr(p, 9), stamp)) continue;
        for (std::size_t length = 1; length <= 99 && q + length <= sent.size(); ++length) {
            const std::string text = shownText(sent.substr(q, length));
            const std::size_t end = p + 9 + text.size();
            if (end < shown.size() && shown[end] == '\n' && shown.compare(p + 9, text.size(), text) == 0 &&
                seen.insert({end + 1, q + length}).second)
                todo.push_back({end + 1, q + length});
        }
    }
    return false;
}

TEST_F(Program, HostileBoardDuringTheMonitorIsShownWhole) {
    const unsigned seed = 20261222;
    auto blocks = hostileBlocks(seed, 1000, {"STOP"});
    blocks.front().gap = milliseconds(300);  // apart from the reply, which the search has shown
    blocks.push_back({milliseconds(300), "STOP\r\n"});
    std::string sent;
    for (const auto& block : blocks) sent += block.bytes;
    boardOn(5, answering(milliseconds(20), "ARDUINO\r\n", blocks));

    const ProgramRun result = run();

    const std::string head = banner + portLine(0, "." + found + "ARDUINO\r\n>\n") + monitorHeader(5);
    ASSERT_EQ(result.out.substr(0, head.size()), head);
    const std::string shown = result.out.substr(head.size());
    EXPECT_GT(std::count(shown.begin(), shown.end(), '\n'), 2000);  // thousands of blocks
    EXPECT_TRUE(showsEveryBlock(shown, sent))
        << "seed " << seed << ": " << sent.size() << " bytes sent, " << result.out.size() << " shown";
    EXPECT_EQ(result.exitStatus, 0);
}

TEST_F(Program, HostileBoardDuringTheSearchIsNoFind) {
    const Board& hostile =
        boardOn(5, answering(milliseconds(0), "", hostileBlocks(7, 150, {"ARDUINO", "STOP"})));

    expectFoundOnTheSecondEntry();
    // A board that talks all the time gets no more messages than the probe has reads.
    expectTimeMessages(hostile.received(), 3, 0);
}

TEST_F(Program, TraceLevelOneShowsTraceLinesInsteadOfDots) {
    if (access(traceProgram.back().c_str(), X_OK) != 0) GTEST_SKIP() << "no trace program in this build";
    // It answers the second read: the message goes again before it, and the trace says so.
    boardOn(25, answering(milliseconds(1500), "ARDUINO\r\n",
                          {{milliseconds(200), "Temp 21.5\r\n"}, {milliseconds(200), "STOP\r\n"}}));

    const ProgramRun result = run(traceProgram);

    std::string out = withStampsChecked(result.out);
    // The parts that change from run to run: the clock, the date, the time message, a descriptor.
    out = std::regex_replace(out, std::regex("time=[0-9]+ "), "time=<ms> ");
    out = std::regex_replace(out,
                             std::regex("dateheure=(Mon|Tue|Wed|Thu|Fri|Sat|Sun) "
                                        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 0-9][0-9] "
                                        "[0-9][0-9]:[0-9][0-9]:[0-9][0-9] [0-9]{4}\n"),
                             "dateheure=<date>\n");
    out = std::regex_replace(out, std::regex("T[0-9]{2}(,[0-9]{2}){5}\\*"), "<message>");
    out = std::regex_replace(out, std::regex("openSerialPort [0-9]{1,4}\n"), "openSerialPort <fd>\n");

    const std::string silentRead = "\ntime=<ms> 0 Bytes were read:##\n";
    const std::string expected =
        banner + portLine(0, "") + "\nopenSerialPort 4294967295\ndateheure=<date>\n\n" +
        "\n0 Bytes were written:<message> (l=19)\n" + silentRead + silentRead + silentRead + portLine(1, "") +
        "\nopenSerialPort <fd>\ndateheure=<date>\n\n" + "\n19 Bytes were written:<message> (l=19)\n" +
        silentRead + "\nno answer: 19 Bytes were written again:<message> (l=19)\n" +
        "\ntime=<ms> 9 Bytes were read:#ARDUINO\r\n#\n" + found + "ARDUINO\r\n>\n" + monitorHeader(25) +
        "hh:mm:ss  11:<Temp 21.5>\nhh:mm:ss   6:<STOP>\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(result.exitStatus, 0);
}

#ifdef WINE_DIR
// The Windows layer's write alone, under Wine: into a full terminal it gives up at its limit, 10 ms
// per byte plus 50, and reports the short write to the error hook, as the Linux layer does.
TEST_F(Program, WindowsLayerWriteGivesUpAfterItsTimeLimit) {
    terminals.push_back(std::make_unique<PseudoTerminal>());
    const PseudoTerminal& terminal = *terminals.back();
    ports.link("com7", terminal.slavePath());
    terminal.fill();  // the board end reads nothing

    const ProgramRun result = run({WINE, WINDOWS_PROGRAM_DIR "/serial_write_probe.exe", "7"});

    int written = -1;
    long took = -1;
    char errors[64] = {};
    ASSERT_EQ(std::sscanf(result.out.c_str(), "%d %ld %63s", &written, &took, errors), 3) << result.out;
    EXPECT_LT(written, 19);
    EXPECT_GE(took, 235);
    EXPECT_LE(took, 1500);
    EXPECT_STREQ(errors, "WriteFile");
}
#endif

}  // namespace
