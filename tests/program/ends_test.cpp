// How a run ends: a STOP that a read cuts in two, NUL bytes, a STOP in the answer, output that cannot
// be written (a full disk, a reader gone, a file-size limit), and the signals that leave the port free.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "program_fixture.h"

namespace {

using namespace std::string_literals;

// Seconds from the moment `text` had been shown to the end of the run.
double secondsFromShownToTheEnd(const ProgramRun& result, const std::string& text,
                                std::chrono::steady_clock::time_point started) {
    std::string shown;
    for (const auto& [moment, piece] : result.outPieces) {
        shown += piece;
        if (shown.find(text) != std::string::npos)
            return result.seconds - std::chrono::duration<double>(moment - started).count();
    }
    return -1;
}

// A board that talks without a pause has its stream cut into reads of 99 bytes wherever they fall;
// a pause of 100 ms ends a read too. STOP must end the run whichever read holds its first letters.
struct Cut {
    const char* name;
    std::string reply;
    std::vector<BoardScript::Block> blocks;
    std::string shown;  // what the monitor shows, stamps as hh:mm:ss
};
void PrintTo(const Cut& cut, std::ostream* out) { *out << cut.name; }

class StopCut : public Program, public ::testing::WithParamInterface<Cut> {};

TEST_P(StopCut, EndsTheRunWhereverTheReadFalls) {
    boardOn(5, answering(milliseconds(20), GetParam().reply, GetParam().blocks));

    RunOptions options;
    options.limit = milliseconds(15000);
    const ProgramRun result = run(plainProgram, options);

    EXPECT_EQ(withStampsChecked(result.out), shownUntilTheMonitor(0, GetParam().reply) + GetParam().shown);
    EXPECT_EQ(result.exitStatus, 0) << "the run did not end at the STOP";
}

// 95 bytes and "xxxS" fill a read of 99.
const std::string x95(95, 'x');
INSTANTIATE_TEST_SUITE_P(
    ReadsEndingInTheWord, StopCut,
    ::testing::Values(Cut{"WholeInOneRead",
                          "ARDUINO\r\n",
                          {{milliseconds(300), x95 + "STOP\r\n"}},
                          "hh:mm:ss " + x95 + "STOP\n"},
                      Cut{"AfterTheS",
                          "ARDUINO\r\n",
                          {{milliseconds(300), x95 + "xxxSTOP\r\n"}},
                          "hh:mm:ss " + x95 + "xxxS\nhh:mm:ss TOP\n"},
                      Cut{"AfterTheT",
                          "ARDUINO\r\n",
                          {{milliseconds(300), x95 + "xxSTOP\r\n"}},
                          "hh:mm:ss " + x95 + "xxST\nhh:mm:ss OP\n"},
                      Cut{"AfterTheO",
                          "ARDUINO\r\n",
                          {{milliseconds(300), x95 + "xSTOP\r\n"}},
                          "hh:mm:ss " + x95 + "xSTO\nhh:mm:ss P\n"},
                      Cut{"ByAPause",
                          "ARDUINO\r\n",
                          {{milliseconds(300), "ST"}, {milliseconds(100), "OP\r\n"}},
                          "hh:mm:ss ST\nhh:mm:ss OP\n"},
                      Cut{"AfterTheAnswer", "ARDUINO ST", {{milliseconds(400), "OP\r\n"}}, "hh:mm:ss OP\n"}),
    [](const auto& test) { return std::string(test.param.name); });

// A board's line may begin with a NUL after a reset: the word, the stop and every byte after a NUL
// count, and the NUL is shown as it came.
TEST_F(Program, NulBytesHideNothing) {
    const std::string reply = "\0ARDUINO clock set\r\n"s;
    boardOn(5, answering(milliseconds(20), reply,
                         {{milliseconds(300), "abc\0def\r\n"s}, {milliseconds(300), "\0STOP\r\n"s}}));

    RunOptions options;
    options.limit = milliseconds(15000);
    const ProgramRun result = run(plainProgram, options);

    EXPECT_EQ(withStampsChecked(result.out),
              shownUntilTheMonitor(0, reply) + "hh:mm:ss abc\0def\nhh:mm:ss \0STOP\n"s);
    EXPECT_EQ(result.exitStatus, 0);
}

// An answer that holds the stop word ends the run there, marked or not: no message on the second,
// no read after it (a silent read alone lasts a second).
struct StoppingAnswer {
    const char* name;
    const char* answer;
};
// The name only: the test's name may hold no brackets, which its labels would not find.
void PrintTo(const StoppingAnswer& answer, std::ostream* out) { *out << answer.name; }

class StopInTheAnswer : public Program, public ::testing::WithParamInterface<StoppingAnswer> {};

TEST_P(StopInTheAnswer, EndsTheRunAtOnce) {
    const std::string answer = GetParam().answer;
    const Board& board = boardOn(5, answering(milliseconds(20), answer));

    RunOptions options;
    options.limit = milliseconds(10000);
    const ProgramRun result = run(plainProgram, options);

    EXPECT_EQ(result.out, shownUntilTheMonitor(0, answer));
    EXPECT_EQ(result.exitStatus, 0);
    expectTimeMessages(board.received(), 1);
    const double after = secondsFromShownToTheEnd(result, "(fin=STOP ou Ctrl-C)", startedSteady);
    EXPECT_GE(after, 0);
    EXPECT_LT(after, 0.7);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, StopInTheAnswer,
    ::testing::Values(StoppingAnswer{"OnTheWordsLine", "ARDUINO STOP"},
                      StoppingAnswer{"AfterAMarkedAnswer", "ARDUINO clock set [sync]\r\nSTOP\r\n"}),
    [](const ::testing::TestParamInfo<StoppingAnswer>& each) { return each.param.name; });

// Whether the terminal's slave is still held exclusively (TIOCEXCL), which root's opens pass.
bool heldExclusively(const PseudoTerminal& terminal) {
    int exclusive = -1;
    EXPECT_EQ(ioctl(terminal.slave(), TIOCGEXCL, &exclusive), 0);
    return exclusive != 0;
}

// Another program's open of the port once the run has ended: 0, or its errno.
int openErrorAfterTheRun(const PseudoTerminal& terminal) {
    errno = 0;
    const int fd = open(terminal.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd == -1) return errno;
    close(fd);
    return 0;
}

const std::string cannotWrite = "ERREUR ! sortie standard impossible " +
                                std::string(onWine ? "\x85" : "\xc3\xa0") + " " +
                                (onWine ? "\x82" : "\xc3\xa9") + "crire (";

// On a full disk the run ends at its first line, before it opens any port.
TEST_F(Program, OutputOnAFullDeviceEndsTheRunAtOnce) {
    const Board& board =
        boardOn(5, answering(milliseconds(20), "ARDUINO\r\n", {{milliseconds(300), "STOP\r\n"}}));

    RunOptions options;
    options.outputFile = "/dev/full";
    options.errChecked = false;
    const ProgramRun result = run(plainProgram, options);

    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.err.rfind(cannotWrite, 0), 0u) << result.err;
    // Wine takes the first write to the device as done: its failure shows a write later.
    if (!onWine) {
        EXPECT_EQ(board.received(), "");
    }
    EXPECT_LT(result.seconds, 5.0) << "the run went on after its output had failed";
}

// A reader that goes away (`clock_setting | head`) ends the run at the next line, and the port is
// free again: another program may open it at once.
TEST_F(Program, OutputThatCannotBeWrittenEndsTheRunAndFreesThePort) {
    std::vector<BoardScript::Block> lines;
    for (int k = 0; k < 30; ++k)
        lines.push_back({milliseconds(k == 0 ? 300 : 100), "Temp 21." + std::to_string(k) + "\r\n"});
    boardOn(5, answering(milliseconds(20), "ARDUINO\r\n", lines));
    const std::string head = shownUntilTheMonitor(0, "ARDUINO\r\n");

    RunOptions options;
    options.outputReadUpTo = head.size();
    options.errChecked = false;
    options.limit = milliseconds(15000);
    const ProgramRun result = run(plainProgram, options);

    EXPECT_EQ(result.out, head);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.err, cannotWrite + "Broken pipe)\n");
    EXPECT_LT(result.seconds, 2.0) << "the run went on after its output had failed";
    if (onWine) return;  // Wine's share mode holds among Windows programs only
    EXPECT_FALSE(heldExclusively(*terminals.front()));
    if (geteuid() == 0) GTEST_SKIP() << "as root, a plain open passes TIOCEXCL: run as an ordinary user";
    EXPECT_EQ(openErrorAfterTheRun(*terminals.front()), 0);
}

// Started with standard output closed, the program must not take a port for it: the board gets the
// time message and nothing of the program's own text.
TEST_F(Program, ClosedOutputIsNeverWrittenIntoTheBoard) {
    const Board& board =
        boardOn(5, answering(milliseconds(20), "ARDUINO\r\n",
                             {{milliseconds(300), "Temp 21.5\r\n"}, {milliseconds(300), "STOP\r\n"}}));

    RunOptions options;
    options.outputClosed = true;
    const ProgramRun result = run(plainProgram, options);

    EXPECT_EQ(result.exitStatus, 0);
    expectTimeMessages(board.received(), 1);
}

// Every signal whose default action ends the program ends the run as it would (the shell's status),
// with the lines shown kept and the port free again for the next run: in the monitor, and while the
// search probes a port that does not answer (COM5 is held for its three reads, 3 s).
struct EndingSignal {
    int signal;
    bool inTheSearch;
};

TEST_F(Program, SignalsFreeThePortAndEndTheRunAsTheyWould) {
    if (onWine) GTEST_SKIP() << "the Windows program has no signals but the console's Ctrl-C";
    // Some of them dump a core by default: none into the test's folder.
    rlimit noCore{};
    getrlimit(RLIMIT_CORE, &noCore);
    noCore.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &noCore);
    // SIGSEGV, SIGBUS and SIGFPE are not among them: the sanitizers' build handles them itself, and
    // the program leaves a handler that is there alone.
    const EndingSignal signals[] = {
        {SIGINT, false},   {SIGTERM, false}, {SIGHUP, false},   {SIGQUIT, false},     {SIGUSR1, false},
        {SIGALRM, false},  {SIGXCPU, false}, {SIGPWR, false},   {SIGRTMIN, false},    {SIGRTMAX, false},
        {SIGQUIT, true},   {SIGUSR2, true},  {SIGVTALRM, true}, {SIGPROF, true},      {SIGPOLL, true},
        {SIGSTKFLT, true}, {SIGABRT, true},  {SIGSYS, true},    {SIGRTMIN + 3, true},
    };
    for (const auto& [signal, inTheSearch] : signals) {
        // valgrind keeps SIGRTMAX for itself, and ends a program by SIGSTKFLT's default with status 1.
        if (underATool() && (signal == SIGRTMAX || signal == SIGSTKFLT)) continue;
        SCOPED_TRACE(std::string(strsignal(signal)) + (inTheSearch ? " in the search" : " in the monitor"));
        if (inTheSearch)
            boardOn(5);
        else
            boardOn(5, answering(milliseconds(20), "ARDUINO\r\n", {{milliseconds(300), "Temp 21.5\r\n"}}));

        RunOptions options;
        options.signal = signal;
        options.signalAfter = milliseconds(inTheSearch ? 1000 : 1500);
        const ProgramRun result = run(plainProgram, options);

        if (inTheSearch) {
            EXPECT_EQ(result.out.rfind(banner + portLine(0, ""), 0), 0u) << result.out;
        } else {
            EXPECT_EQ(withStampsChecked(result.out),
                      shownUntilTheMonitor(0, "ARDUINO\r\n") + "hh:mm:ss Temp 21.5\n");
        }
        EXPECT_EQ(result.signal, signal);
        EXPECT_FALSE(heldExclusively(*terminals.back()));
        if (geteuid() != 0) {
            EXPECT_EQ(openErrorAfterTheRun(*terminals.back()), 0);
        }
        boards.clear();
        terminals.clear();
        ports.unlink("com5");
    }
    if (geteuid() == 0) GTEST_SKIP() << "as root, a plain open passes TIOCEXCL: run as an ordinary user";
}

// Started with SIGHUP ignored (nohup, or a terminal that closes behind a background job), the
// program runs on when it comes, to the board's STOP.
TEST_F(Program, SignalIgnoredAtTheStartStaysIgnored) {
    if (onWine) GTEST_SKIP() << "the Windows program has no signals but the console's Ctrl-C";
    boardOn(5, answering(milliseconds(20), "ARDUINO\r\n",
                         {{milliseconds(300), "Temp 21.5\r\n"}, {milliseconds(2000), "STOP\r\n"}}));

    RunOptions options;
    options.ignoredSignals = {SIGHUP};
    options.signal = SIGHUP;
    options.signalAfter = milliseconds(1000);
    options.limit = milliseconds(15000);
    const ProgramRun result = run(plainProgram, options);

    EXPECT_EQ(withStampsChecked(result.out),
              shownUntilTheMonitor(0, "ARDUINO\r\n") + "hh:mm:ss Temp 21.5\nhh:mm:ss STOP\n");
    EXPECT_EQ(result.signal, 0) << strsignal(result.signal);
    EXPECT_EQ(result.exitStatus, 0);
}

// Ctrl-C ends the Windows program as the console's own handler does on Windows, with
// STATUS_CONTROL_C_EXIT: never with the 0 of a STOP. Wine gives a Unix parent the status's low byte.
TEST_F(Program, CtrlCEndsTheWindowsProgramWithTheStatusOfCtrlC) {
    if (!onWine) GTEST_SKIP() << "a test of the Windows program under Wine";
    boardOn(5, answering(milliseconds(20), "ARDUINO\r\n", {{milliseconds(300), "Temp 21.5\r\n"}}));

    RunOptions options;
    options.signal = SIGINT;
    options.signalAfter = milliseconds(1500);
    const ProgramRun result = run(plainProgram, options);

    EXPECT_EQ(withStampsChecked(result.out), shownUntilTheMonitor(0, "ARDUINO\r\n") + "hh:mm:ss Temp 21.5\n");
    EXPECT_EQ(result.exitStatus, 0xC000013A & 0xFF) << "signal " << result.signal;
}

// Standard output past the file-size limit (ulimit -f) ends the run as a full disk does, with the
// port freed: SIGXFSZ must not end it first.
TEST_F(Program, OutputPastTheFileSizeLimitEndsTheRunAndFreesThePort) {
    if (onWine) GTEST_SKIP() << "Windows has no file-size limit, and Wine does not catch SIGXFSZ";
    std::vector<BoardScript::Block> lines;
    for (int k = 0; k < 40; ++k)
        lines.push_back({milliseconds(k == 0 ? 300 : 50), "Temp 21." + std::to_string(k) + "\r\n"});
    boardOn(5, answering(milliseconds(20), "ARDUINO\r\n", lines));
    const std::string head = shownUntilTheMonitor(0, "ARDUINO\r\n");
    const std::string output = ports.path() + "/../clock_setting-limited-" + std::to_string(getpid());

    RunOptions options;
    options.outputFile = output;
    // The monitor's first lines fit; the limit falls within its tenth line or so.
    options.fileSizeLimit = static_cast<long long>(head.size()) + 150;
    options.errChecked = false;
    options.limit = milliseconds(15000);
    const ProgramRun result = run(plainProgram, options);
    std::remove(output.c_str());

    EXPECT_EQ(result.signal, 0) << strsignal(result.signal);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.out.size(), static_cast<std::size_t>(options.fileSizeLimit));
    EXPECT_EQ(result.out.rfind(head, 0), 0u) << result.out;
    EXPECT_EQ(result.err, cannotWrite + "File too large)\n");
    EXPECT_LT(result.seconds, 5.0) << "the run went on after its output had failed";
    EXPECT_FALSE(heldExclusively(*terminals.front()));
    if (geteuid() == 0) GTEST_SKIP() << "as root, a plain open passes TIOCEXCL: run as an ordinary user";
    EXPECT_EQ(openErrorAfterTheRun(*terminals.front()), 0);
}

}  // namespace
