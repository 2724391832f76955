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
        std::string text = fileText(path_);
        std::remove(path_.c_str());
        return text;
    }

private:
    // Of this process alone: the suite's streams run these tests at once, each in a process of its own.
    std::string path_ = ::testing::TempDir() + "handshake_out." + std::to_string(getpid());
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
    Search::Heard heard = Search::Heard::nothing;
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
    } else {
        EXPECT_EQ(static_cast<int>(search.heard), static_cast<int>(probe.heard));
    }
    // Time messages only, 19 bytes each.
    EXPECT_EQ(board.received().size(), 19 * probe.messages) << board.received();
}

const std::string libraryAnswer = "ARDUINO clock set to 09:05:01 21/03/2014 [sync2]\r\n";
const std::string banner = "ARDUINO weather station v1.2 - ready\r\n";
const std::string started = "ClockCompanion started\r\n";

// Reads end about 1.1 s, 2.1 s and 3.1 s after the message when nothing comes, 50 ms after a
// block when something does. Once the board has said that its sketch started, a read goes with the
// message again at once, then once a second has passed since it went.
INSTANTIATE_TEST_SUITE_P(
    Boards, Handshake,
    ::testing::Values(
        // Answers without the library's form, as sketches of their own always did: taken at once.
        Probe{"AnsweringAtOnce", says(milliseconds(20), "ARDUINO clock set\r\n"), true, ".",
              "ARDUINO clock set\r\n", 1},
        Probe{"AnsweringTheThirdRead", says(milliseconds(2600), "ARDUINO\r\n"), true, "...", "ARDUINO\r\n",
              3},
        Probe{"WithTheLibrarysAnswer", says(milliseconds(20), started + libraryAnswer), true, ".",
              started + libraryAnswer, 1},
        // A banner that holds the word, then the library's start-up line: the message goes again, and
        // the library's answer is taken.
        Probe{"WithABannerThenTheStartUpLine",
              says(milliseconds(20), banner + started, {{milliseconds(400), libraryAnswer}}), true, "..",
              libraryAnswer, 2},
        Probe{"WithTheStartUpLineThenABanner",
              says(milliseconds(20), started,
                   {{milliseconds(150), banner}, {milliseconds(300), libraryAnswer}}),
              true, "...", libraryAnswer, 2},
        // An answer that a read cut, at a pause of the board's, is taken as it is: its line is not
        // whole enough to tell.
        Probe{"WithTheStartUpLineThenACutAnswer",
              says(milliseconds(20), started,
                   {{milliseconds(150), "ARDUINO clock se"},
                    {milliseconds(100), "t to 09:05:01 21/03/2014\r\n"}}),
              true, "..", "ARDUINO clock se", 2},
        // A library that never answers: the banner after all, after the six reads.
        Probe{"WithABannerAndNoAnswer", says(milliseconds(20), banner + started), true, "......",
              banner + started, 6},
        Probe{"Silent", BoardScript{}, false, "...", "", 3},
        // Its early read does not send the message again: less than a second has passed.
        Probe{"AnsweringInLowerCase", says(milliseconds(20), "arduino\r\n"), false, "...", "", 2,
              Search::Heard::text},
        // A sketch at 115200 baud, as the line at 9600 takes it.
        Probe{"AtAnotherBaudRate", says(milliseconds(20), std::string("\xf8\x80\x00\xfe\x80", 5)), false,
              "...", "", 2, Search::Heard::noise},
        // A sketch that reads the port itself, and eats the messages.
        Probe{"StartedWithoutAnswering", says(milliseconds(20), started), false, "......", "", 6,
              Search::Heard::started},
        Probe{"GoneDuringTheProbe", BoardScript{milliseconds(-1), "", {}, milliseconds(150)}, false, "...",
              "", 1, Search::Heard::lost}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
