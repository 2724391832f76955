// The search's handshake on its own, in the test's process, against a pseudo-terminal whose other
// end plays the board: what it finds, the dots it prints, and what the board gets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "file_text.h"
#include "pty_board.h"
#include "search.h"
#include "serial_port.h"

namespace {

// Standard output into a file while it lives; what was written, once it is done.
class CapturedOutput {
public:
    CapturedOutput() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        if (std::freopen(path_.c_str(), "w", stdout) == nullptr) std::abort();
    }
    std::string done() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        return fileText(path_);
    }

private:
    std::string path_ = ::testing::TempDir() + "handshake_out";
    int saved_ = -1;
};

// A board that answers `reply` `after` the time message, then sends `blocks`.
BoardScript says(milliseconds after, std::string reply, std::vector<BoardScript::Block> blocks = {}) {
    BoardScript script;
    script.replyAfter = after;
    script.reply = std::move(reply);
    script.blocks = std::move(blocks);
    return script;
}

struct Probe {
    const char* name;
    BoardScript board;
    bool found;
    std::string dots;
    std::string answer;    // as found
    std::size_t messages;  // the time messages the board got
};
void PrintTo(const Probe& probe, std::ostream* out) { *out << probe.name; }

class Handshake : public ::testing::TestWithParam<Probe> {};

TEST_P(Handshake, FindsWhatTheBoardSays) {
    const Probe& probe = GetParam();
    PortDirectory ports;
    PseudoTerminal terminal;
    ports.link("com5", terminal.slavePath());
    setenv("CLOCK_SETTING_PORT_DIR", ports.path().c_str(), 1);
    Board board(terminal, probe.board);

    Search search;  // no_com[0] is 5
    std::snprintf(search.readbuffer, sizeof search.readbuffer, "\\\\.\\COM5");
    search.h = openSerialPort(search.readbuffer, 9600, 0, 0);
    ASSERT_NE(search.h, invalidSerialHandle);
    CapturedOutput output;
    const bool found = handshake(search);
    const std::string out = output.done();
    closeSerialPort(search.h);

    EXPECT_EQ(found, probe.found);
    EXPECT_EQ(out, probe.dots + (probe.found ? "ARDUINO trouv\xc3\xa9 OK <" + probe.answer + ">\n" : ""));
    if (probe.found) {
        EXPECT_EQ(search.answer, probe.answer);
    }
    // Time messages only, 19 bytes each.
    EXPECT_EQ(board.received().size(), 19 * probe.messages) << board.received();
}

// Reads end about 1.1 s, 2.1 s and 3.1 s after the message when nothing comes, 50 ms after a
// block when something does.
INSTANTIATE_TEST_SUITE_P(
    Boards, Handshake,
    ::testing::Values(Probe{"AnsweringAtOnce", says(milliseconds(20), "ARDUINO clock set\r\n"), true, ".",
                            "ARDUINO clock set\r\n", 1},
                      Probe{"AnsweringTheThirdRead", says(milliseconds(2600), "ARDUINO\r\n"), true, "...",
                            "ARDUINO\r\n", 3},
                      Probe{"Silent", BoardScript{}, false, "...", "", 3},
                      // Its early read does not send the message again: less than a second has passed.
                      Probe{"AnsweringInLowerCase", says(milliseconds(20), "arduino\r\n"), false, "...", "",
                            2}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
