// What the board sends reaches the screen whole: a line that takes longer than a read to come is
// not cut by the read's limit, and what came before the board went (unplugged) is shown, and ends
// the run if it holds STOP, whether or not messages on the second are going meanwhile.
#include <string>

#include "program_fixture.h"

namespace {

// In the console's code page under Wine.
const std::string eAcute = onWine ? "\x82" : "\xc3\xa9";
const std::string lostLine =
    "COM5 perdu (carte d" + eAcute + "branch" + eAcute + "e ?) : attente de son retour\n";

// A board of the earlier kind, read by plain reads, and one of today's library, whose port the
// monitor watches without a read while its messages on the second go (every second in the first
// minute, so all through these runs).
struct Answer {
    const char* name;
    std::string reply;
};
void PrintTo(const Answer& answer, std::ostream* out) { *out << answer.name; }

class WholeLines : public Program, public ::testing::WithParamInterface<Answer> {
protected:
    std::string untilTheMonitor() const { return shownUntilTheMonitor(0, GetParam().reply); }
};

// Bytes 25 ms apart: 1.3 s of a line, longer than a read, with no pause of 50 ms in it.
TEST_P(WholeLines, ALineLongerThanAReadIsShownWhole) {
    const std::string slowLine = "a byte every 25 ms, for a line longer than any read";
    BoardScript script = answering(milliseconds(20), GetParam().reply);
    script.blocks.push_back({milliseconds(2000), slowLine.substr(0, 1)});
    for (std::size_t k = 1; k < slowLine.size(); ++k)
        script.blocks.push_back({milliseconds(25), slowLine.substr(k, 1)});
    script.blocks.push_back({milliseconds(25), "\r\n"});
    script.blocks.push_back({milliseconds(300), "STOP\r\n"});
    boardOn(5, script);

    const ProgramRun result = run();
    EXPECT_EQ(withStampsChecked(result.out),
              untilTheMonitor() + "hh:mm:ss " + slowLine + "\nhh:mm:ss STOP\n");
    EXPECT_EQ(result.exitStatus, 0);
}

// The board's last line, 10 ms before its terminal closes: shown before the loss is told.
TEST_P(WholeLines, TheLastLineBeforeAnUnplugIsShown) {
    BoardScript script = answering(milliseconds(20), GetParam().reply, {{milliseconds(2000), "LAST\r\n"}});
    script.hangUpAfter = milliseconds(20 + 2000 + 10);
    boardOn(5, script);

    RunOptions options;
    options.errChecked = false;
    options.signal = SIGINT;
    options.signalAfter = milliseconds(4500);
    const ProgramRun result = run(plainProgram, options);
    EXPECT_EQ(withStampsChecked(result.out), untilTheMonitor() + "hh:mm:ss LAST\n");
    EXPECT_EQ(result.err, lostLine);
}

// STOP, and the terminal closes 10 ms later: the run ends there, as with the port still there.
TEST_P(WholeLines, AStopJustBeforeAnUnplugEndsTheRun) {
    BoardScript script = answering(milliseconds(20), GetParam().reply, {{milliseconds(2000), "STOP\r\n"}});
    script.hangUpAfter = milliseconds(20 + 2000 + 10);
    boardOn(5, script);

    RunOptions options;
    options.limit = milliseconds(10000);
    const ProgramRun result = run(plainProgram, options);
    EXPECT_EQ(withStampsChecked(result.out), untilTheMonitor() + "hh:mm:ss STOP\n");
    EXPECT_EQ(result.exitStatus, 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, WholeLines,
                         ::testing::Values(Answer{"Unmarked", "ARDUINO\r\n"},
                                           Answer{"Marked", "ARDUINO clock set [sync2]\r\n"}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
