// What the search tells on standard error about the ports that answered but were not taken, the
// board whose banner holds the word, and what the search and the wait for a board that went cost.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "program_fixture.h"

namespace {

// In the console's code page under Wine.
const std::string eAcute = onWine ? "\x82" : "\xc3\xa9";
const std::string aGrave = onWine ? "\x85" : "\xc3\xa0";

const std::string libraryAnswer = "ARDUINO clock set to 09:05:01 21/03/2014 [sync2]\r\n";
const std::string sketchBanner = "ARDUINO weather station v1.2 - ready\r\n";
const std::string startUpLine = "ClockCompanion started\r\n";

// The user and system seconds that the test's child processes (the program) have taken so far, from
// /proc: a look while the program runs.
double childrenCpuSeconds() {
    double ticks = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return -1;
    while (const dirent* entry = readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text;
        if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) continue;
        // After the name: state, ppid, then utime and stime, the 12th and 13th.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string state;
        long ppid = 0;
        fields >> state >> ppid;
        std::string skipped;
        for (int field = 0; field < 9; ++field) fields >> skipped;
        double utime = 0;
        double stime = 0;
        fields >> utime >> stime;
        if (ppid == getpid()) ticks += utime + stime;
    }
    closedir(proc);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Whatever tool runs the program (valgrind) costs more than the program.
TEST_F(Program, SearchWithoutABoardSleepsUntilEachReadIsDue) {
    if (underATool()) GTEST_SKIP() << "a tool's own cost";
    const ProgramRun result = run();

    std::string expected = banner;
    for (std::size_t entry = 0; entry < portTable.size(); ++entry) expected += portLine(entry, "...");
    EXPECT_EQ(withLinuxLineEnds(result.out), withLinuxLineEnds(expected) + notFound);
    EXPECT_EQ(result.exitStatus, 1);
    // 13 ports of 3 reads, each due a little more than 100 ms after the one before: about 3.9 s,
    // which a poll of the clock in a tight loop spends on a core. Sleeping, next to nothing; a
    // quarter of it leaves room for Wine's own start.
    EXPECT_GT(result.seconds, 3.9);
    EXPECT_LT(result.seconds, 6.0);
    EXPECT_LT(result.cpuSeconds, 1.0);
}

// The port of a board that went comes back with a silent device on it: the program says so once,
// shows no port line after the first, and waits at next to no cost, probing it on.
TEST_F(Program, PortBackWithoutItsBoardIsSaidOnceAndWaitedOnCheaply) {
    const Board& first = boardOn(5, BoardScript{milliseconds(20), "ARDUINO\r\n", {}, milliseconds(300)});
    plugInAgain(first, 5, milliseconds(200), BoardScript{});

    double cpuFrom = -1;
    double cpuTo = -1;
    std::thread looker([&] {
        // The search, the loss and the first probe of the port come back are over 5 s in.
        std::this_thread::sleep_for(milliseconds(5000));
        cpuFrom = childrenCpuSeconds();
        std::this_thread::sleep_for(milliseconds(20000));
        cpuTo = childrenCpuSeconds();
    });
    RunOptions options;
    options.errChecked = false;
    options.signal = SIGINT;
    options.signalAfter = milliseconds(26000);
    const ProgramRun result = run(plainProgram, options);
    looker.join();

    EXPECT_EQ(withLinuxLineEnds(result.out),
              withLinuxLineEnds(shownUntilTheMonitor(0, "ARDUINO\r\n") + portLine(0, "...")));
    EXPECT_EQ(withLinuxLineEnds(result.err), "COM5 perdu (carte d" + eAcute + "branch" + eAcute +
                                                 "e ?) : attente de son retour\nCOM5 de retour, mais sans r" +
                                                 eAcute + "ponse ARDUINO : attente de la carte\n");
    ASSERT_EQ(boards.size(), 2u);
    // Probed on: three messages a probe of about 3.6 s.
    EXPECT_GE(timeMessagesIn(boards.back()->received()).size(), 15u);
    // At most 1 % of a core over the 20 s: the reads wait in the kernel, the pacing sleeps. (A tool
    // costs more than the program.)
    if (!underATool()) {
        ASSERT_GE(cpuFrom, 0);
        EXPECT_LT(cpuTo - cpuFrom, 0.2) << "over 20 s of waiting";
    }
}

// The board comes to the port later, during a quiet probe: its port line and dots are shown with its
// find, as a probe's always were, and the monitor goes on.
TEST_F(Program, BoardThatComesDuringAQuietProbeIsShownWithItsPortLine) {
    const Board& first = boardOn(5, BoardScript{milliseconds(20), "ARDUINO\r\n", {}, milliseconds(300)});
    // The first probe of the port back takes about 3.2 s, the next opens it about 0.5 s later and
    // reads from 0.1 s on: 5.4 s after the first message is within its second read.
    plugInAgain(first, 5, milliseconds(200),
                answering(milliseconds(5400), "ARDUINO back\r\n", {{milliseconds(300), "STOP\r\n"}}));

    RunOptions options;
    options.errChecked = false;
    options.limit = milliseconds(20000);
    const ProgramRun result = run(plainProgram, options);

    const std::string out = withStampsChecked(result.out);
    const std::string head = shownUntilTheMonitor(0, "ARDUINO\r\n") + portLine(0, "...") + portLine(0, "");
    ASSERT_EQ(out.substr(0, head.size()), head) << out;
    const std::size_t dots = out.find_first_not_of('.', head.size()) - head.size();
    EXPECT_GE(dots, 1u);
    EXPECT_LE(dots, 3u);
    EXPECT_EQ(out.substr(head.size() + dots),
              found + "ARDUINO back\r\n>\n" + monitorHeader(5) + "hh:mm:ss STOP\n");
    EXPECT_EQ(withLinuxLineEnds(result.err), "COM5 perdu (carte d" + eAcute + "branch" + eAcute +
                                                 "e ?) : attente de son retour\nCOM5 de retour, mais sans r" +
                                                 eAcute + "ponse ARDUINO : attente de la carte\n");
    EXPECT_EQ(result.exitStatus, 0);
}

// A port that answered but was not taken is said on standard error, once the search found nothing,
// each in the order of the table: bytes that are no text (a sketch at 115200 baud), the library's
// start-up line and no answer (a sketch that reads the port itself), a port that went during its
// probe, text without the word.
TEST_F(Program, SearchThatFindsNothingSaysWhatThePortsAnswered) {
    boardOn(5, answering(milliseconds(20), std::string("\xf8\x80\x00\xfe\x80", 5)));
    boardOn(25, answering(milliseconds(20), startUpLine));
    boardOn(4, BoardScript{milliseconds(-1), "", {}, milliseconds(150)});
    boardOn(6);  // silent: nothing to say
    boardOn(3, answering(milliseconds(20), "Weather 21.5 C\r\n"));

    RunOptions options;
    options.errChecked = false;
    const ProgramRun result = run(plainProgram, options);

    std::string expected = banner + portLine(0, "...") + portLine(1, "......");
    for (std::size_t entry = 2; entry < portTable.size(); ++entry) expected += portLine(entry, "...");
    EXPECT_EQ(withLinuxLineEnds(result.out), withLinuxLineEnds(expected) + notFound);
    EXPECT_EQ(result.exitStatus, 1);
    // Without what a tool such as valgrind adds ("==123== ...").
    std::istringstream lines(withLinuxLineEnds(result.err));
    std::string told;
    for (std::string line; std::getline(lines, line);)
        if (!underATool() || line.rfind("==", 0) != 0) told += line + "\n";
    EXPECT_EQ(told,
              "COM5 : des octets, mais pas le mot ARDUINO (la carte doit parler " + aGrave +
                  " 9600 bauds)\n"
                  "COM25 : ClockCompanion started, mais pas de r" +
                  eAcute + "ponse : le sketch semble lire le port " + aGrave +
                  " la place de ClockCompanion (le message de l'heure doit lui arriver : update() avant les "
                  "lectures du sketch, ou available()/read() de ClockCompanion)\n"
                  "COM4 perdu pendant sa recherche (carte d" +
                  eAcute + "branch" + eAcute +
                  "e ?)\n"
                  "COM3 : du texte, mais pas le mot ARDUINO (le sketch ne r" +
                  eAcute + "pond pas au message de l'heure)\n");
}

// A sketch of the library whose banner holds the word: the library's answer is taken, and its mark
// gets the messages on the second.
TEST_F(Program, BannerThatHoldsTheWordGivesWayToTheLibrarysAnswer) {
    const Board& board =
        boardOn(5, answering(milliseconds(20), sketchBanner + startUpLine,
                             {{milliseconds(400), libraryAnswer}, {milliseconds(3500), "STOP\r\n"}}));

    const ProgramRun result = run();

    EXPECT_EQ(withStampsChecked(result.out),
              shownUntilTheMonitor(0, libraryAnswer, "..") + "hh:mm:ss STOP\n");
    EXPECT_EQ(result.exitStatus, 0);
    // The search's two, then messages on the second, which end in '#'.
    EXPECT_EQ(timeMessagesIn(board.received()).size(), 2u) << board.received();
    EXPECT_NE(board.received().find('#'), std::string::npos)
        << "the mark was not taken: " << board.received();
}

}  // namespace
