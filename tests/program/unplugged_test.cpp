// A board unplugged while the monitor runs, and plugged in again: its terminal closed and its link
// removed, then a new terminal at the same link.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.h"

namespace {

// In the console's code page under Wine.
const std::string eAcute = onWine ? "\x82" : "\xc3\xa9";
const std::string lostLine =
    "COM5 perdu (carte d" + eAcute + "branch" + eAcute + "e ?) : attente de son retour\n";

// `text` as the program writes it: with CR LF line ends on Windows.
std::string asWritten(const std::string& text) {
    std::string written;
    for (const char c : text) written += onWine && c == '\n' ? std::string("\r\n") : std::string(1, c);
    return written;
}

// What the board does once it is back: a board that resets when plugged in answers at the search's
// later reads, and a marked sketch gets its message on the second again.
struct Back {
    const char* name;
    milliseconds replyAfter;
    std::string reply;
    std::string dots;      // the reads that the answer needs
    std::size_t messages;  // the time messages it gets
};
void PrintTo(const Back& back, std::ostream* out) { *out << back.name; }

class PluggedInAgain : public Program, public ::testing::WithParamInterface<Back> {};

TEST_P(PluggedInAgain, IsSetAgainAndTheMonitorGoesOn) {
    const Back& back = GetParam();
    const Board& first = boardOn(
        5,
        BoardScript{milliseconds(20), "ARDUINO\r\n", {{milliseconds(300), "before\r\n"}}, milliseconds(700)});
    plugInAgain(first, 5, milliseconds(800),
                answering(back.replyAfter, back.reply,
                          {{milliseconds(1300), "after\r\n"}, {milliseconds(300), "STOP\r\n"}}));

    RunOptions options;
    options.errChecked = false;
    options.limit = milliseconds(20000);
    const ProgramRun result = run(plainProgram, options);

    EXPECT_EQ(withStampsChecked(result.out), shownUntilTheMonitor(0, "ARDUINO\r\n") + "hh:mm:ss before\n" +
                                                 portLine(0, back.dots + found + back.reply + ">\n") +
                                                 monitorHeader(5) + "hh:mm:ss after\nhh:mm:ss STOP\n");
    EXPECT_EQ(result.err, lostLine);
    EXPECT_EQ(result.exitStatus, 0);
    ASSERT_EQ(boards.size(), 2u);
    const auto messages = timeMessagesIn(boards.back()->received());
    EXPECT_EQ(messages.size(), back.messages) << boards.back()->received();
    for (const auto& message : messages) EXPECT_TRUE(isLocalTimeMessage(message)) << message;
    EXPECT_EQ(first.received().size(), 19u) << "the board that went got more than its one message";

    // From the last line to the find: the board goes 0.4 s after it and is away 0.8 s; then a look
    // (every half second), the answer, and a read that ends 50 ms after it; a second more for a busy
    // machine.
    const auto lost = shownAt(result, "before");
    const auto foundAgain = shownAt(result, "before" + asWritten("\n" + portLine(0, back.dots + found)));
    ASSERT_TRUE(lost && foundAgain);
    const double took = std::chrono::duration<double>(*foundAgain - *lost).count();
    const double answer = std::chrono::duration<double>(back.replyAfter).count();
    EXPECT_GT(took, 0.8);
    EXPECT_LT(took, 0.4 + 0.8 + 0.5 + answer + 0.2 + 1.0)
        << "the port came back " << took << " s after it went";
}

INSTANTIATE_TEST_SUITE_P(
    Boards, PluggedInAgain,
    ::testing::Values(Back{"AnsweringAtOnce", milliseconds(20), "ARDUINO\r\n", ".", 1},
                      // Its sketch starts late, as after a reset: the messages go again at each read.
                      Back{"ThatResets", milliseconds(2600), "ARDUINO again\r\n", "...", 3},
                      Back{"Marked", milliseconds(20), "ARDUINO clock set [sync]\r\n", ".", 2}),
    [](const auto& test) { return std::string(test.param.name); });

// Something at the port that does not answer: the program goes on waiting for its board, at next to
// no cost, and Ctrl-C ends it.
TEST_F(Program, PortBackWithoutTheBoardIsWaitedOn) {
    const Board& first = boardOn(5, BoardScript{milliseconds(20), "ARDUINO\r\n", {}, milliseconds(300)});
    plugInAgain(first, 5, milliseconds(200), BoardScript{});

    RunOptions options;
    options.errChecked = false;
    options.signal = SIGINT;
    options.signalAfter = milliseconds(9000);
    const ProgramRun result = run(plainProgram, options);

    // One port line: the probes after it are said once on standard error, and show nothing more.
    EXPECT_EQ(result.out, shownUntilTheMonitor(0, "ARDUINO\r\n") + portLine(0, "..."));
    EXPECT_EQ(result.err,
              lostLine + "COM5 de retour, mais sans r" + eAcute + "ponse ARDUINO : attente de la carte\n");
    // Wine turns Ctrl-C into the console's event, and ends the process with an exit status of its own.
    if (onWine) {
        EXPECT_TRUE(result.signal == SIGINT || result.exitStatus != -1) << "killed at the limit";
    } else {
        EXPECT_EQ(result.signal, SIGINT);
    }
    ASSERT_EQ(boards.size(), 2u);
    EXPECT_GE(timeMessagesIn(boards.back()->received()).size(), 6u);
}

// How many descriptors the program holds, found as the process that has `device` open (not this
// one, which keeps the terminal's slave open too, nor Wine's server); -1 when none has.
int descriptorsOfTheProgramHolding(const std::string& device) {
    for (const auto& process : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = process.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(getpid()))
            continue;
        std::ifstream cmdline(process.path() / "cmdline");
        const std::string command((std::istreambuf_iterator<char>(cmdline)),
                                  std::istreambuf_iterator<char>());
        if (command.find("clock_setting") == std::string::npos) continue;
        int descriptors = 0;
        bool holds = false;
        std::error_code unreadable;
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", unreadable)) {
            ++descriptors;
            holds = holds || std::filesystem::read_symlink(fd.path(), unreadable) == device;
        }
        if (holds) return descriptors;
    }
    return -1;
}

// Each unplug closes the port that went before the wait for its return: after several replugs the
// program holds as many descriptors as at its first find. Counted while the monitor reads from each
// board in turn; the last one ends the run.
TEST_F(Program, ReplugsLeaveNoDescriptorBehind) {
    constexpr int replugs = 4;
    std::mutex countsMutex;
    std::vector<int> counts;
    const auto plug = [this, &countsMutex, &counts](bool last) {
        terminals.push_back(std::make_unique<PseudoTerminal>());
        const std::string device = terminals.back()->slavePath();
        ports.link("com5", device);
        const auto count = [device, &countsMutex, &counts] {
            const int descriptors = descriptorsOfTheProgramHolding(device);
            const std::lock_guard<std::mutex> lock(countsMutex);
            counts.push_back(descriptors);
        };
        BoardScript script =
            answering(milliseconds(20), "ARDUINO\r\n", {{milliseconds(300), "here\r\n", count}});
        if (last)
            script.blocks.push_back({milliseconds(300), "STOP\r\n"});
        else
            script.hangUpAfter = milliseconds(800);
        boards.push_back(std::make_unique<Board>(*terminals.back(), std::move(script)));
    };
    plug(false);
    plugger = std::thread([this, plug] {
        for (int k = 1; k <= replugs; ++k) {
            const auto deadline = std::chrono::steady_clock::now() + milliseconds(10000);
            while (!boards.back()->hasGone() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(milliseconds(5));
            ports.unlink("com5");
            std::this_thread::sleep_for(milliseconds(200));
            plug(k == replugs);
        }
    });

    RunOptions options;
    options.errChecked = false;
    options.limit = milliseconds(40000);
    const ProgramRun result = run(plainProgram, options);

    EXPECT_EQ(result.exitStatus, 0);
    std::string lostLines;
    for (int k = 0; k < replugs; ++k) lostLines += lostLine;
    EXPECT_EQ(result.err, lostLines);
    const std::lock_guard<std::mutex> lock(countsMutex);
    ASSERT_EQ(counts.size(), static_cast<std::size_t>(replugs + 1));
    EXPECT_GT(counts.front(), 0) << "the program was not found holding its port";
    for (std::size_t k = 1; k < counts.size(); ++k)
        EXPECT_EQ(counts[k], counts.front()) << "descriptors after replug " << k;
}

}  // namespace
