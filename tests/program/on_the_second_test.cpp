// The message on the second: a board whose answer carries the mark gets one more time message,
// timed so that its last byte reaches the board as the PC's second turns, while the monitor goes
// on showing what the board sends. Against pseudo-terminals, and on the simulated board, where the
// board's error is measured from the simulated chip.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.h"

namespace {

using WallClock = std::chrono::system_clock;

const std::string markedReply = "ARDUINO clock set to 09:05:01 21/03/2014 [sync]\r\n";
const std::string plainReply = "ARDUINO clock set to 09:05:01 21/03/2014\r\n";

double secondsBetween(WallClock::time_point from, WallClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The moment the local second named by a time message "Thh,mm,ss,DD,MM,YY*" begins (the test's zone).
WallClock::time_point secondNamedBy(const std::string& message) {
    std::tm local{};
    local.tm_hour = std::stoi(message.substr(1, 2));
    local.tm_min = std::stoi(message.substr(4, 2));
    local.tm_sec = std::stoi(message.substr(7, 2));
    local.tm_mday = std::stoi(message.substr(10, 2));
    local.tm_mon = std::stoi(message.substr(13, 2)) - 1;
    local.tm_year = std::stoi(message.substr(16, 2)) + 100;
    local.tm_isdst = -1;
    return WallClock::from_time_t(std::mktime(&local));
}

// A board on a pseudo-terminal that notes when each byte reaches it, on the realtime clock that the
// program paces its write by: it answers the first time message with `reply`, and sends STOP
// `stopAfter` the answer.
class TimedBoard {
public:
    TimedBoard(const PseudoTerminal& terminal, std::string reply, milliseconds stopAfter)
        : terminal_(terminal), reply_(std::move(reply)), stopAfter_(stopAfter), thread_([this] { run(); }) {}
    ~TimedBoard() {
        stopping_ = true;
        thread_.join();
    }
    TimedBoard(const TimedBoard&) = delete;
    TimedBoard& operator=(const TimedBoard&) = delete;

    std::string received() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    // When the byte at `index` of received() came.
    WallClock::time_point receivedAt(std::size_t index) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return receivedAt_.at(index);
    }
    WallClock::time_point answeredAt() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return answeredAt_;
    }

private:
    void run() {
        bool answered = false;
        bool stopped = false;
        while (!stopping_) {
            pollfd entry{terminal_.master(), POLLIN, 0};
            if (poll(&entry, 1, 1) > 0 && (entry.revents & POLLIN)) {
                char bytes[256];
                const ssize_t got = read(terminal_.master(), bytes, sizeof bytes);
                const auto now = WallClock::now();
                std::lock_guard<std::mutex> lock(mutex_);
                for (ssize_t k = 0; k < got; ++k) {
                    received_ += bytes[k];
                    receivedAt_.push_back(now);
                }
            }
            const auto now = WallClock::now();
            if (!answered && received().find('*') != std::string::npos) {
                terminal_.write(reply_);
                answered = true;
                std::lock_guard<std::mutex> lock(mutex_);
                answeredAt_ = now;
            }
            if (answered && !stopped && now - answeredAt() > stopAfter_) {
                terminal_.write("STOP\r\n");
                stopped = true;
            }
        }
    }

    const PseudoTerminal& terminal_;
    const std::string reply_;
    const milliseconds stopAfter_;
    mutable std::mutex mutex_;
    std::string received_;
    std::vector<WallClock::time_point> receivedAt_;
    WallClock::time_point answeredAt_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

class OnTheSecond : public Program {
protected:
    TimedBoard& timedBoardOn(int port, const std::string& reply, milliseconds stopAfter) {
        terminals.push_back(std::make_unique<PseudoTerminal>());
        ports.link("com" + std::to_string(port), terminals.back()->slavePath());
        timedBoards.push_back(std::make_unique<TimedBoard>(*terminals.back(), reply, stopAfter));
        return *timedBoards.back();
    }
    std::vector<std::unique_ptr<TimedBoard>> timedBoards;
};

// The last byte of the second message reaches the board 20.8 ms before the whole second it names:
// a pseudo-terminal has no line to take the 19.8 ms of a real one, so the write's lead shows whole.
TEST_F(OnTheSecond, SecondMessageEndsOnTheSecondItNames) {
    const TimedBoard& board = timedBoardOn(5, markedReply, milliseconds(2500));

    const ProgramRun result = run();

    EXPECT_EQ(withStampsChecked(result.out), shownUntilTheMonitor(0, markedReply) + "hh:mm:ss STOP\n");
    EXPECT_EQ(result.exitStatus, 0);
    const std::string received = board.received();
    const auto messages = timeMessagesIn(received);
    ASSERT_EQ(messages.size(), 2u) << received;
    ASSERT_EQ(received.size(), 38u) << received;
    EXPECT_TRUE(isLocalTimeMessage(messages[1])) << messages[1];
    const auto lastByte = board.receivedAt(37);
    // Only once the board had answered.
    EXPECT_GT(board.receivedAt(19), board.answeredAt());
    if (underATool()) return;
    // Never before its moment, 20.8 ms before the second. Up to 50 ms after it: the program may
    // write 2 ms late, and on a loaded 2-core machine a woken process (the program, or this test's
    // reader) can wait a few of the scheduler's 12 ms periods for a core. A message named by the
    // second it was written in would come 979 ms late; one written at any moment, mostly far off.
    const double early = secondsBetween(lastByte, secondNamedBy(messages[1]));
    EXPECT_LE(early, 0.0210) << messages[1];
    EXPECT_GE(early, -0.0300) << messages[1];
}

TEST_F(OnTheSecond, TraceLevelOneShowsTheWrite) {
    if (access(traceProgram.back().c_str(), X_OK) != 0) GTEST_SKIP() << "no trace program in this build";
    boardOn(5, answering(milliseconds(20), markedReply, {{milliseconds(2500), "STOP\r\n"}}));

    const ProgramRun result = run(traceProgram);

    const std::string out = withStampsChecked(result.out);
    const std::string head = monitorHeader(5);
    const auto monitor = out.find(head);
    ASSERT_NE(monitor, std::string::npos) << out;
    EXPECT_TRUE(
        std::regex_match(out.substr(monitor + head.size()),
                         std::regex("\non the second: 19 Bytes were written:T[0-9]{2}(,[0-9]{2}){5}\\* "
                                    "\\(l=19\\)\nhh:mm:ss   6:<STOP>\n")))
        << out;
}

// A sketch of before, whose answer has no mark, gets the one message of the search, and the program
// shows what it showed before; a marked one gets the second message too.
struct Answer {
    const char* name;
    std::string reply;
    std::size_t messages;
};
void PrintTo(const Answer& answer, std::ostream* out) { *out << answer.name; }

class OnTheSecondByAnswer : public OnTheSecond, public ::testing::WithParamInterface<Answer> {};

TEST_P(OnTheSecondByAnswer, OnlyAMarkedOneGetsTheSecondMessage) {
    const Answer& answer = GetParam();
    const Board& board =
        boardOn(5, answering(milliseconds(20), answer.reply, {{milliseconds(2500), "STOP\r\n"}}));

    const ProgramRun result = run();

    EXPECT_EQ(withStampsChecked(result.out), shownUntilTheMonitor(0, answer.reply) + "hh:mm:ss STOP\n");
    EXPECT_EQ(result.exitStatus, 0);
    expectTimeMessages(board.received(), answer.messages);
}

INSTANTIATE_TEST_SUITE_P(Mark, OnTheSecondByAnswer,
                         ::testing::Values(Answer{"None", plainReply, 1}, Answer{"Marked", markedReply, 2},
                                           Answer{"InCapitals", "ARDUINO [SYNC]\r\n", 1}),
                         [](const auto& test) { return std::string(test.param.name); });

// Lines all through the wait for the moment, each its own block (150 ms apart, more than the 50 ms
// that end a block), and one of 150 bytes that the 99-byte rule cuts: each is shown once, whole,
// about 50 ms after it came, as without the wait.
TEST_F(OnTheSecond, LinesDuringTheWaitAreShownAsTheyCome) {
    std::vector<BoardScript::Block> blocks;
    std::vector<std::string> shownFirst;  // what each block's first piece shows, and when it shows
    std::vector<int> fromMs;
    std::string expected;
    const std::size_t longBlock = 6;
    const std::string longLine(150, 'L');
    for (std::size_t k = 0; k < 16; ++k) {
        char line[16];
        std::snprintf(line, sizeof line, "line %02zu", k);
        const std::string text = k == longBlock ? longLine : line;
        blocks.push_back({milliseconds(150), text + "\r\n"});
        expected += k == longBlock
                        ? "hh:mm:ss " + longLine.substr(0, 99) + "\nhh:mm:ss " + longLine.substr(99) + "\n"
                        : "hh:mm:ss " + text + "\n";
        shownFirst.push_back(" " + text.substr(0, 99));
        // 99 bytes are a block at once; a shorter line ends 50 ms after its last byte.
        fromMs.push_back(k == longBlock ? 0 : 45);
    }
    blocks.push_back({milliseconds(300), "STOP\r\n"});
    const Board& board = boardOn(5, answering(milliseconds(20), markedReply, blocks));

    const ProgramRun result = run();

    EXPECT_EQ(withStampsChecked(result.out),
              shownUntilTheMonitor(0, markedReply) + expected + "hh:mm:ss STOP\n");
    expectTimeMessages(board.received(), 2);
    if (underATool()) return;
    const auto sent = board.sentAt();
    ASSERT_EQ(sent.size(), blocks.size() + 1);
    for (std::size_t k = 0; k < shownFirst.size(); ++k) {
        const std::string& line = shownFirst[k];
        const auto shown =
            std::find_if(result.outPieces.begin(), result.outPieces.end(),
                         [&](const auto& piece) { return piece.second.find(line) != std::string::npos; });
        ASSERT_NE(shown, result.outPieces.end()) << line;
        const auto latency = std::chrono::duration_cast<milliseconds>(shown->first - sent[k + 1]);
        // As the same line shows without the wait; up to 350 ms on a loaded machine.
        EXPECT_LT(latency.count(), 350) << line;
        EXPECT_GE(latency.count(), fromMs[k]) << line;
    }
}

}  // namespace
