// The whole-program tests that show a build works where it runs: besides the Linux and the Windows
// builds, they run against the arm programs under qemu-user and against the programs unpacked from
// the packages. Everything in this file is in that set.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <regex>
#include <string>
#include <tuple>

#include "program_fixture.h"

namespace {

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

    const std::string expected =
        shownUntilTheMonitor(4, "Hello, ARDUINO here\r\n") + "hh:mm:ss Temp 21.5\nhh:mm:ss STOP\n";
    EXPECT_EQ(withStampsChecked(result.out), expected);
    EXPECT_EQ(result.exitStatus, 0);

    const std::string message = board.received();
    EXPECT_EQ(message.size(), 19u) << message;
    EXPECT_TRUE(isLocalTimeMessage(message)) << message;
    // The silent port, one message per read, each with the time it went at.
    expectTimeMessages(silent.received(), 3);
    EXPECT_EQ(after.received(), "");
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

    const std::string expected = shownUntilTheMonitor(0, "ARDUINO") +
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

    EXPECT_EQ(withStampsChecked(result.out), shownUntilTheMonitor(1, "ARDUINO\r\n") + "hh:mm:ss STOP\n");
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

    EXPECT_EQ(withStampsChecked(result.out),
              shownUntilTheMonitor(0, "ARDUINO\r\n") + "hh:mm:ss one\nhh:mm:ss two\nhh:mm:ss STOP\n");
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

    EXPECT_EQ(withStampsChecked(result.out), shownUntilTheMonitor(0, "ARDUINO") + "hh:mm:ss Temp 21.5\n");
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

// The harness starts the program with every signal at its default, whatever the tests inherited:
// a background job of a non-interactive shell (a CI runner, make -j) gets SIGINT ignored, and a
// program started with it so would run on to the harness's limit.
struct ParentSignal {
    const char* name;
    int signal;
    bool blocked;  // else ignored
};
void PrintTo(const ParentSignal& parent, std::ostream* out) { *out << parent.name; }

class SignalFromAParent : public Program, public ::testing::WithParamInterface<ParentSignal> {};

TEST_P(SignalFromAParent, EndsTheProgramAtOnce) {
    const ParentSignal& parent = GetParam();
    boardOn(5, answering(milliseconds(20), "ARDUINO", {{milliseconds(300), "Temp 21.5\r\n"}}));
    struct sigaction ignore {};
    struct sigaction before {};
    ignore.sa_handler = SIG_IGN;
    sigset_t blocked;
    sigset_t mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, parent.signal);
    if (parent.blocked)
        pthread_sigmask(SIG_BLOCK, &blocked, &mask);
    else
        sigaction(parent.signal, &ignore, &before);

    RunOptions options;
    options.signal = parent.signal;
    options.signalAfter = milliseconds(2500);
    options.limit = milliseconds(15000);
    const ProgramRun result = run(plainProgram, options);

    if (parent.blocked)
        pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    else
        sigaction(parent.signal, &before, nullptr);
    EXPECT_EQ(withStampsChecked(result.out), shownUntilTheMonitor(0, "ARDUINO") + "hh:mm:ss Temp 21.5\n");
    // Wine turns Ctrl-C into the console's event, and ends the process with an exit status of its own.
    if (onWine)
        EXPECT_TRUE(result.signal == parent.signal || result.exitStatus != -1)
            << "exit status " << result.exitStatus << ", signal " << result.signal;
    else
        EXPECT_EQ(result.signal, parent.signal);
    // 2.5 s, and the time to end: generous for a loaded machine, and far below the limit.
    EXPECT_LT(result.seconds, 6.0);
}

INSTANTIATE_TEST_SUITE_P(WhateverItInherited, SignalFromAParent,
                         ::testing::Values(ParentSignal{"SigintIgnored", SIGINT, false},
                                           ParentSignal{"SigtermBlocked", SIGTERM, true}),
                         [](const auto& test) { return std::string(test.param.name); });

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
    // A failed open says the system's reason.
    const std::string noSuchPort =
        onWine ? "CreateFile: File not found (error 2)\n" : "CreateFile: No such file or directory\n";
    const std::string expected =
        banner + portLine(0, "") + "\nopenSerialPort 4294967295\n" + noSuchPort + "dateheure=<date>\n\n" +
        "\n0 Bytes were written:<message> (l=19)\n" + silentRead + silentRead + silentRead + portLine(1, "") +
        "\nopenSerialPort <fd>\ndateheure=<date>\n\n" + "\n19 Bytes were written:<message> (l=19)\n" +
        silentRead + "\nno answer: 19 Bytes were written again:<message> (l=19)\n" +
        "\ntime=<ms> 9 Bytes were read:#ARDUINO\r\n#\n" + found + "ARDUINO\r\n>\n" + monitorHeader(25) +
        "hh:mm:ss  11:<Temp 21.5>\nhh:mm:ss   6:<STOP>\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(result.exitStatus, 0);
}

}  // namespace
