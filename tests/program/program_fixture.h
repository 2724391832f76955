// The whole-program tests' fixture: the program as a process, against pseudo-terminals whose other
// end plays the board. Built twice: against the Linux programs, and, with WINE_DIR, against the
// Windows programs under Wine.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pty_board.h"

// A zone at least three hours from UTC, with a local hour below ten for hours to come.
extern const std::string testZone;

extern const bool onWine;
// The programs under test: this build's (or CLOCK_SETTING_TEST_PROGRAM_DIR's), or the Windows ones
// under Wine.
extern const std::vector<std::string> plainProgram;
extern const std::vector<std::string> traceProgram;

// The program's own texts, in the console's code page.
extern const std::string banner;
extern const std::string found;
extern const std::string notFound;

// `out` with LF line ends where the Windows program wrote CR LF.
std::string withLinuxLineEnds(const std::string& out);

// The table's ports, in the order they are tried.
extern const std::vector<int> portTable;
// The search's line for the table's `entry` (from 0), followed by `rest`.
std::string portLine(std::size_t entry, const std::string& rest);
// The line the monitor starts with, on COM`port`.
std::string monitorHeader(int port);
// What the program shows up to the monitor's first line when the board on the table's `entry` (from
// 0) answers `reply` at the read that `dots` shows ("." the first, "..." the third), the entries
// before it silent: the banner, the port lines, the find and the monitor's header.
std::string shownUntilTheMonitor(std::size_t entry, const std::string& reply, const std::string& dots = ".");
// `when` as the monitor stamps a line: " 9:05:03".
std::string localStamp(std::time_t when);

// How a simulated board comes: its boot loader, and whether opening its port resets it.
struct BoardKind {
    const char* name;
    const char* bootLoader;  // in the firmware folder's boot-loaders/
    bool resetsOnOpen;
};
extern const BoardKind uno;
extern const BoardKind oldNano;
extern const BoardKind unoWithoutAutoReset;
void PrintTo(const BoardKind& kind, std::ostream* out);

// The time messages in what a board received, in order.
std::vector<std::string> timeMessagesIn(const std::string& received);
// Seconds from `a` to `b`, times of day "hh:mm:ss", across midnight.
int secondsBetween(const std::string& a, const std::string& b);

// The lines the monitor shows after its header in `out`, each with its stamp (" 9:05:03"), in order.
// A line end inside a block starts a line without a stamp of its own. A line that the read's 1000 ms
// limit cut in two (a line that follows a silence of more than a second may be cut so) is joined
// again, under its first stamp, when the two parts together are `whole`.
struct ShownLine {
    std::string stamp;  // empty for a line that came in the block of the line before
    std::string text;
};
std::vector<ShownLine> shownLines(const std::string& out, const std::regex& whole);

// What runs the Linux program under a faked clock, libfaketime (Debian's faketime), with `settings`
// of its own (FAKETIME, FAKETIME_TIMESTAMP_FILE...) and the monotonic clock left alone; empty when
// the library is not installed. A program built with AddressSanitizer takes it ahead of its runtime.
std::map<std::string, std::string> fakedClock(std::map<std::string, std::string> settings);

// A board that answers `reply` `after` the time message, then sends `blocks`.
BoardScript answering(milliseconds after, std::string reply, std::vector<BoardScript::Block> blocks = {});

// One fixture for every whole-program test: a folder of port links, and the boards on it.
class Program : public ::testing::Test {
protected:
    Program();
    ~Program() override;
    void SetUp() override;

    // CLOCK_SETTING_TEST_WRAPPER, such as "valgrind -q", runs each program under a tool.
    static std::vector<std::string> wrapped(const std::vector<std::string>& program);
    static bool underATool();

    // A library example's firmware on a simulated board of `kind`, on COM`port`, with the bridge's
    // `options`. Skips the test when the firmware or the bridge is not built.
    void simulatedBoardOn(int port, const std::string& example, const BoardKind& kind,
                          const std::vector<std::string>& options = {});
    // The same with `firmware`, a path in the firmware folder.
    void simulatedFirmwareOn(int port, const std::string& firmware, const BoardKind& kind,
                             std::vector<std::string> options = {});

    // The port of the first entry must be passed over, and the board on the second (COM25) found.
    const Board& expectFoundOnTheSecondEntry();

    // A pseudo-terminal on COM`port` playing the board by `script`; `xonXoff`: it starts with
    // XON/XOFF on, as a fresh Linux terminal does.
    Board& boardOn(int port, BoardScript script = {}, bool xonXoff = false);

    // Once `gone` has gone away, removes the link comN of `port`; `away` later, makes it lead to a
    // new terminal that plays a board by `script` (the last of `boards` once run() is done).
    void plugInAgain(const Board& gone, int port, milliseconds away, BoardScript script);

    // Runs `program` on the fixture's ports in the test's zone; checks that it wrote nothing to
    // standard error, unless told not to. `err` is the program's own, without Wine's messages or valgrind's
    // about the ioctls it does not know.
    ProgramRun run(const std::vector<std::string>& program = plainProgram, RunOptions options = {});

    // The output with each monitor line's time stamp checked against the run's local time and
    // replaced by hh:mm:ss.
    std::string withStampsChecked(const std::string& out) const;

    // Whether `text` is the local time of a moment of the run, written by strftime's `format`.
    bool isLocalTimeOfTheRun(const std::string& text, const char* format) const;
    // The same from a second before `from` to a second after `to`.
    static bool isLocalTimeBetween(const std::string& text, const char* format, std::time_t from,
                                   std::time_t to);
    bool isLocalTimeMessage(const std::string& message) const;

    // `received` is `count` time messages and nothing else, each the local time it was sent at, each
    // `secondsApart` (or a second more) after the one before: a silent read of the probe takes a
    // second, and the next message goes after it.
    void expectTimeMessages(const std::string& received, std::size_t count, int secondsApart = 1) const;

    // The wall-clock moment at which the output up to the end of `text` (its first occurrence)
    // had been shown.
    std::optional<std::chrono::system_clock::time_point> shownAt(const ProgramRun& result,
                                                                 const std::string& text) const;

    // The board on COM3 was found within 2 s of its port line (the sketch of a resetting board
    // starts about 1.2 s after the open), and set to the time of that moment: `setTime` is the
    // second the answer was sent in.
    void expectSetWithinTheProbe(const ProgramRun& result, const std::string& setTime) const;

    // Checks that `out` (stamps checked) is the search up to a simulated board on COM3, the fifth
    // entry, found at the read that `dots` allows (a regular expression), whose reply is
    // `replyStart` and the PC's local time it was set to. Returns that time and what follows the
    // reply, or nothing after a failure.
    std::optional<std::pair<std::string, std::string>> foundOnCom3(const std::string& out,
                                                                   const std::string& replyStart,
                                                                   const std::string& dots = "\\.") const;

    // A run of the Linux program against a simulated board on COM3 that finds it: the run, its output
    // with the stamps checked, the time the board was set to and what the program showed after the
    // reply.
    struct FoundOnCom3 {
        ProgramRun result;
        std::string out;
        std::string setTime;
        std::string lines;
    };

    // Runs the program with `options` and checks the block that such tests share: the simulated board
    // saw no problem, the run ended at its STOP with status 0 (unless `options` ends it by a signal),
    // the board on COM3 was found at the read that `dots` allows with a reply that begins with
    // `replyStart` (foundOnCom3), and was set within the probe. Failures name the caller's line;
    // nothing is returned after a fatal one.
    std::optional<FoundOnCom3> runFindingOnCom3(const std::string& replyStart, const std::string& dots,
                                                const RunOptions& options = {},
                                                const char* file = __builtin_FILE(),
                                                int line = __builtin_LINE());

    // Where Wine's own messages go (empty for the Linux programs).
    static std::string wineLog();

    PortDirectory ports;
    std::vector<std::unique_ptr<PseudoTerminal>> terminals;
    std::vector<std::unique_ptr<Board>> boards;
    std::vector<std::unique_ptr<SimulatedBoard>> simulated;
    std::thread plugger;  // plugInAgain's, joined by run()
    std::time_t started = 0;
    std::time_t ended = 0;
    std::chrono::system_clock::time_point startedWall;
    std::chrono::steady_clock::time_point startedSteady;
};

// A test of the board's own timing, to the millisecond: skipped under a tool (valgrind), and with the
// Windows programs, since the board's side is the same for both and the Windows program's own tests
// time its messages on the second.
class BoardTiming : public Program {
protected:
    void SetUp() override;
};
