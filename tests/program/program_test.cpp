// The whole program as a process: the search, the monitor, the line it holds, what it opens, a
// hostile board. Built twice: against the Linux programs, and against the Windows programs under Wine.
#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "file_text.h"
#include "program_fixture.h"

namespace {

TEST_F(Program, FindsABoardThatAnswersTheThirdRead) {
    // Reads end about 1.1 s, 2.1 s and 3.1 s after the message: 2.6 s is in the middle of the third.
    boardOn(5, answering(milliseconds(2600), "ARDUINO\r\n", {{milliseconds(200), "STOP\r\n"}}));

    const ProgramRun result = run();

    EXPECT_EQ(withStampsChecked(result.out),
              shownUntilTheMonitor(0, "ARDUINO\r\n", "...") + "hh:mm:ss STOP\n");
    EXPECT_EQ(result.exitStatus, 0);
}

// A board that prints without a pause has its answer cut by the search's reads of 99 bytes: the
// word across two reads is found, and a line cut after its word is read on, for the mark.
struct CutAnswer {
    const char* name;
    std::string sent;  // all at once
    std::string dots;
    std::size_t messages;  // that the board gets (none again within a second): one more with the mark
};
void PrintTo(const CutAnswer& cut, std::ostream* out) { *out << cut.name; }

class AnswerCut : public Program, public ::testing::WithParamInterface<CutAnswer> {};

TEST_P(AnswerCut, IsFoundWhole) {
    const CutAnswer& cut = GetParam();
    const Board& board =
        boardOn(5, answering(milliseconds(20), cut.sent, {{milliseconds(1500), "STOP\r\n"}}));

    const ProgramRun result = run();

    EXPECT_EQ(withStampsChecked(result.out), shownUntilTheMonitor(0, cut.sent, cut.dots) + "hh:mm:ss STOP\n");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(timeMessagesIn(board.received()).size(), cut.messages) << board.received();
}

INSTANTIATE_TEST_SUITE_P(
    ByAFullRead, AnswerCut,
    ::testing::Values(CutAnswer{"InItsWord", std::string(97, 'n') + "ARDUINO clock set\r\n", "..", 1},
                      CutAnswer{"BeforeItsMark", std::string(82, 'n') + "ARDUINO clock set [sync]\r\n", "..",
                                2},
                      CutAnswer{"InItsMark", std::string(79, 'n') + "ARDUINO clock set [sync]\r\n", "..", 2}),
    [](const auto& test) { return std::string(test.param.name); });

// A sketch that prints without a pause has its answer wait behind what it queued before: once the
// board has said that its sketch started, the port gets three reads more, in which the answer comes.
// A board that has not said so gets its three, as any other.
TEST_F(Program, BoardThatSaidItStartedGetsMoreReads) {
    for (const bool saysItStarted : {true, false}) {
        SCOPED_TRACE(saysItStarted ? "says it started" : "does not say it");
        // 30 bytes every 40 ms: each read of 99 bytes lasts about 130 ms, the third ends about 0.4 s
        // after the message, the sixth 0.8 s; the answer comes at 0.62 s.
        std::vector<BoardScript::Block> lines(30, {milliseconds(40), std::string(28, 'n') + "\r\n"});
        lines[15].bytes = "ARDUINO clock set\r\n";
        lines.push_back({milliseconds(40), "STOP\r\n"});
        boardOn(5, answering(milliseconds(20),
                             saysItStarted ? "ClockCompanion started\r\n" : "Sketch here\r\n", lines));

        RunOptions options;
        options.errChecked = false;
        const ProgramRun result = run(plainProgram, options);

        const std::string head = banner + portLine(0, "");
        EXPECT_EQ(result.out.compare(0, head.size(), head), 0) << result.out;
        const std::size_t dots = result.out.find_first_not_of('.', head.size()) - head.size();
        if (saysItStarted) {
            EXPECT_GE(dots, 4u);
            EXPECT_LE(dots, 6u);
            EXPECT_EQ(result.out.compare(head.size() + dots, found.size(), found), 0) << result.out;
            EXPECT_EQ(result.exitStatus, 0);
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_EQ(dots, 3u);
            EXPECT_EQ(result.exitStatus, 1);
            // Its text, but no answer within the reads: said once the search has found nothing.
            EXPECT_EQ(withLinuxLineEnds(result.err).substr(0, 45),
                      "COM5 : du texte, mais pas le mot ARDUINO (le ");
        }
        boards.clear();
        terminals.clear();
        ports.unlink("com5");
    }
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

    EXPECT_EQ(withStampsChecked(result.out),
              shownUntilTheMonitor(0, "ARDUINO\r\n") + "hh:mm:ss " + controlBytes + "\nhh:mm:ss STOP\n");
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

    EXPECT_EQ(withStampsChecked(result.out), shownUntilTheMonitor(0, "ARDUINO\r\n") + "hh:mm:ss STOP\n");
    if (geteuid() == 0) {
        EXPECT_EQ(lockTaken, 0) << "another program took the lock of the port the program holds";
        GTEST_SKIP() << "as root, a plain open passes TIOCEXCL: run as an ordinary user";
    }
    EXPECT_EQ(openError, EBUSY);
}

TEST_F(Program, DeviceGoneDuringTheMonitorIsWaitedForCheaply) {
    boardOn(5, BoardScript{
                   milliseconds(20), "ARDUINO", {{milliseconds(300), "Temp 21.5\r\n"}}, milliseconds(600)});

    RunOptions options;
    options.signal = SIGINT;
    options.signalAfter = milliseconds(6500);
    options.errChecked = false;
    const ProgramRun result = run(plainProgram, options);

    EXPECT_EQ(withStampsChecked(result.out), shownUntilTheMonitor(0, "ARDUINO") + "hh:mm:ss Temp 21.5\n");
    const std::string eAcute = onWine ? "\x82" : "\xc3\xa9";
    EXPECT_EQ(result.err,
              "COM5 perdu (carte d" + eAcute + "branch" + eAcute + "e ?) : attente de son retour\n");
    // Wine turns Ctrl-C into the console's event, and ends the process with an exit status of its own.
    if (onWine) {
        EXPECT_TRUE(result.signal == SIGINT || result.exitStatus != -1) << "killed at the limit";
    } else {
        EXPECT_EQ(result.signal, SIGINT);
    }
    // About 0.1 s of polling the clock in the search; the 6 s of looking for the port after it, at
    // most 1 % of a core. (Wine's own start costs more than that.)
    if (!underATool() && !onWine) {
        EXPECT_LT(result.cpuSeconds, 0.2);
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
    EXPECT_EQ(fileText(file), "keep me");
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

// What the monitor shows of one block: every byte, less a CR or LF in its last two bytes.
std::string shownText(std::string block) {
    for (int pass = 0; pass < 2 && !block.empty() && (block.back() == '\r' || block.back() == '\n'); ++pass)
        block.pop_back();
    return block;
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

    const std::string head = shownUntilTheMonitor(0, "ARDUINO\r\n");
    ASSERT_EQ(result.out.substr(0, head.size()), head);
    const std::string shown = result.out.substr(head.size());
    EXPECT_GT(std::count(shown.begin(), shown.end(), '\n'), 2000);  // thousands of blocks
    EXPECT_TRUE(showsEveryBlock(shown, sent))
        << "seed " << seed << ": " << sent.size() << " bytes sent, " << result.out.size() << " shown";
    EXPECT_EQ(result.exitStatus, 0);
}

// What the first entry's port (COM5) holds, that the search passes over to find the board on the
// second (COM25): COM5 gets the probe's time messages, COM25 one.
struct PassedOver {
    const char* name;
    BoardScript (*script)();
    std::size_t messages;  // that COM5 gets
    int secondsApart;      // between them
};
void PrintTo(const PassedOver& passedOver, std::ostream* out) { *out << passedOver.name; }

class SearchPassesOver : public Program, public ::testing::WithParamInterface<PassedOver> {};

TEST_P(SearchPassesOver, ToTheBoardOnTheSecondEntry) {
    const PassedOver& first = GetParam();
    const Board& passedOver = boardOn(5, first.script());

    const Board& next = expectFoundOnTheSecondEntry();

    expectTimeMessages(passedOver.received(), first.messages, first.secondsApart);
    expectTimeMessages(next.received(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    WhatComFiveHolds, SearchPassesOver,
    ::testing::Values(
        PassedOver{"ABoardThatAnswersTooLate", [] { return answering(milliseconds(4500), "ARDUINO\r\n"); }, 3,
                   1},
        // Gone after the time message, before the first read.
        PassedOver{"ADeviceGoneBeforeTheFirstRead",
                   [] {
                       return BoardScript{milliseconds(-1), "", {}, milliseconds(20)};
                   },
                   1, 1},
        // One that talks all the time gets the message once: the probe's reads come back within a
        // second of it, and none says that a sketch now listens.
        PassedOver{"AHostileBoard",
                   [] {
                       return answering(milliseconds(0), "", hostileBlocks(7, 150, {"ARDUINO", "STOP"}));
                   },
                   1, 0}),
    [](const auto& test) { return std::string(test.param.name); });

#ifdef WINE_DIR
// The Windows layer's write alone, under Wine: the open reports nothing (Wine refuses a byte size
// other than 8); into a full terminal it gives up at its limit, 10 ms per byte plus 50, and reports
// the short write to the error hook, as the Linux layer does.
TEST_F(Program, WindowsLayerWriteGivesUpAfterItsTimeLimit) {
    terminals.push_back(std::make_unique<PseudoTerminal>());
    const PseudoTerminal& terminal = *terminals.back();
    ports.link("com7", terminal.slavePath());
    terminal.fill();  // the board end reads nothing

    const ProgramRun result = run({WINE, WINDOWS_PROGRAM_DIR "/serial_write_probe.exe", "7"});

    char openErrors[128] = {};
    int written = -1;
    long took = -1;
    char errors[64] = {};
    ASSERT_EQ(std::sscanf(result.out.c_str(), "%127s %d %ld %63s", openErrors, &written, &took, errors), 4)
        << result.out << "\nexit status " << result.exitStatus << ", standard error:\n"
        << result.err;
    EXPECT_STREQ(openErrors, "-");
    EXPECT_LT(written, 19);
    EXPECT_GE(took, 235);
    EXPECT_LE(took, 1500);
    EXPECT_STREQ(errors, "WriteFile");
}

// The Windows layer's own kernel32 calls, which Wine cannot show by what it does: it lets a second
// process open a port held with share mode 0, takes even parity on a pseudo-terminal and refuses a
// byte size of 7. The probe records each call's arguments and prints a line per fault.
TEST_F(Program, WindowsLayerOpensWithTheCallsItMeans) {
    terminals.push_back(std::make_unique<PseudoTerminal>());
    ports.link("com7", terminals.back()->slavePath());

    const ProgramRun result = run({WINE, WINDOWS_PROGRAM_DIR "/serial_calls_probe.exe", "7"});

    EXPECT_EQ(result.out, "ok\n");
    EXPECT_EQ(result.exitStatus, 0);
}
#endif

}  // namespace
