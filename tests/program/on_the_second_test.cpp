// The message on the second: a board whose answer carries the mark gets time messages timed so that
// their last byte reaches the board as the PC's second turns, while the monitor goes on showing what
// the board sends: one ending in '*' for the earlier mark " [sync]", again and again ending in '#'
// for today's " [sync2]". Against pseudo-terminals that play the board.
#include <dirent.h>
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
const std::string repeatsReply = "ARDUINO clock set to 09:05:01 21/03/2014 [sync2]\r\n";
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

// A message on the second in what a board received: its text, and where its last byte is.
struct SecondMessage {
    std::string text;
    std::size_t lastByte;
};
std::vector<SecondMessage> secondMessagesIn(const std::string& received) {
    std::vector<SecondMessage> messages;
    const std::regex message("T[0-9]{2}(,[0-9]{2}){5}#");
    for (std::sregex_iterator it(received.begin(), received.end(), message), end; it != end; ++it)
        messages.push_back({it->str(), static_cast<std::size_t>(it->position() + it->length() - 1)});
    return messages;
}

// A board on a pseudo-terminal that notes when each byte reaches it, on the realtime clock that the
// program paces its write by. It answers the first time message with `reply`; sends `line` once it
// has had `lineAfter` messages on the second ('#'); and sends STOP `stopAfter` the answer, or, with
// `stopAfterMessages`, that long after that many messages on the second have come.
struct TimedScript {
    std::string reply;
    milliseconds stopAfter;
    std::string line;
    std::size_t lineAfter = 0;
    std::size_t stopAfterMessages = 0;
};

class TimedBoard {
public:
    TimedBoard(const PseudoTerminal& terminal, TimedScript script)
        : terminal_(terminal), script_(std::move(script)), thread_([this] { run(); }) {}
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
    WallClock::time_point stoppedAt() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return stoppedAt_;
    }

private:
    void run() {
        bool answered = false;
        bool stopped = false;
        bool lineSent = false;
        WallClock::time_point stopFrom;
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
                terminal_.write(script_.reply);
                answered = true;
                std::lock_guard<std::mutex> lock(mutex_);
                answeredAt_ = now;
                stopFrom = now;
            }
            const auto messages = secondMessagesIn(received());
            if (!script_.line.empty() && !lineSent && messages.size() >= script_.lineAfter) {
                terminal_.write(script_.line);
                lineSent = true;
            }
            if (script_.stopAfterMessages > 0 && messages.size() < script_.stopAfterMessages)
                stopFrom = now + milliseconds(1);
            if (answered && !stopped && now - stopFrom > script_.stopAfter) {
                terminal_.write("STOP\r\n");
                stopped = true;
                std::lock_guard<std::mutex> lock(mutex_);
                stoppedAt_ = WallClock::now();
            }
        }
    }

    const PseudoTerminal& terminal_;
    const TimedScript script_;
    mutable std::mutex mutex_;
    std::string received_;
    std::vector<WallClock::time_point> receivedAt_;
    WallClock::time_point answeredAt_;
    WallClock::time_point stoppedAt_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

class OnTheSecond : public Program {
protected:
    TimedBoard& timedBoardOn(int port, const std::string& reply, milliseconds stopAfter) {
        return timedBoardOn(port, TimedScript{reply, stopAfter, "", 0, 0});
    }
    TimedBoard& timedBoardOn(int port, TimedScript script) {
        terminals.push_back(std::make_unique<PseudoTerminal>());
        ports.link("com" + std::to_string(port), terminals.back()->slavePath());
        timedBoards.push_back(std::make_unique<TimedBoard>(*terminals.back(), std::move(script)));
        return *timedBoards.back();
    }

    // The search's one time message, then messages on the second and nothing else, each the local
    // time of the run; the seconds they name.
    std::vector<WallClock::time_point> expectSecondMessages(const std::string& received) const {
        const auto messages = secondMessagesIn(received);
        EXPECT_EQ(timeMessagesIn(received).size(), 1u) << received;
        EXPECT_EQ(received.size(), 19 * (messages.size() + 1)) << received;
        std::vector<WallClock::time_point> named;
        for (const auto& message : messages) {
            EXPECT_TRUE(isLocalTimeOfTheRun(message.text, "T%H,%M,%S,%d,%m,%y#")) << message.text;
            named.push_back(secondNamedBy(message.text));
        }
        return named;
    }

    // On a loaded 2-core machine a woken process (the program, or the board's reader) can wait a few of
    // the scheduler's 12 ms periods for a core: up to 30 ms after the second is allowed. Never before
    // the write's lead of 20.8 ms: a pseudo-terminal has no line to take the 19.8 ms of a real one.
    void expectOnItsSecond(const TimedBoard& board, const std::vector<SecondMessage>& messages) const {
        if (underATool()) return;
        for (const auto& message : messages) {
            const double early =
                secondsBetween(board.receivedAt(message.lastByte), secondNamedBy(message.text));
            EXPECT_LE(early, 0.0210) << message.text;
            EXPECT_GE(early, -0.0300) << message.text;
        }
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

// Lines all through the messages on the second, each its own block (150 ms apart, more than the
// 50 ms that end a block), and one of 150 bytes that the 99-byte rule cuts: each is shown once,
// whole, about 50 ms after it came, as without them. The earlier mark's one message, and today's
// many.
struct Marked {
    const char* name;
    std::string reply;
    bool repeated;  // messages on the second ending in '#', or the one ending in '*'
};
void PrintTo(const Marked& marked, std::ostream* out) { *out << marked.name; }

class OnTheSecondWithLines : public OnTheSecond, public ::testing::WithParamInterface<Marked> {};

TEST_P(OnTheSecondWithLines, LinesMeanwhileAreShownAsTheyCome) {
    const std::string& reply = GetParam().reply;
    std::vector<BoardScript::Block> blocks;
    std::vector<std::string> shownFirst;  // what each block's first piece shows, and when it shows
    std::vector<int> fromMs;
    std::string expected;
    const std::size_t longBlock = 6;
    const std::string longLine(150, 'L');
    for (std::size_t k = 0; k < 30; ++k) {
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
    const Board& board = boardOn(5, answering(milliseconds(20), reply, blocks));

    const ProgramRun result = run();

    EXPECT_EQ(withStampsChecked(result.out), shownUntilTheMonitor(0, reply) + expected + "hh:mm:ss STOP\n");
    if (!GetParam().repeated)
        expectTimeMessages(board.received(), 2);
    else
        EXPECT_GE(expectSecondMessages(board.received()).size(), 3u) << board.received();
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

INSTANTIATE_TEST_SUITE_P(Mark, OnTheSecondWithLines,
                         ::testing::Values(Marked{"Earlier", markedReply, false},
                                           Marked{"Todays", repeatsReply, true}),
                         [](const auto& test) { return std::string(test.param.name); });

// Today's mark: the first message on the second 1 to 2 s after the answer, then one every second,
// each ending on the line as the second it names begins. Nothing more is shown.
TEST_F(OnTheSecond, TodaysMarkGetsOneEverySecondEachOnItsSecond) {
    const TimedBoard& board = timedBoardOn(5, repeatsReply, milliseconds(6500));

    const ProgramRun result = run();

    EXPECT_EQ(withStampsChecked(result.out), shownUntilTheMonitor(0, repeatsReply) + "hh:mm:ss STOP\n");
    EXPECT_EQ(result.exitStatus, 0);
    const std::string received = board.received();
    const auto named = expectSecondMessages(received);
    const auto messages = secondMessagesIn(received);
    // Five or six in the 6.5 s; a poll preempted past its moment passes over a second, once at most
    // here. One every two seconds would be three.
    ASSERT_GE(messages.size(), 4u) << received;
    EXPECT_LE(messages.size(), 6u) << received;
    int skipped = 0;
    for (std::size_t k = 1; k < named.size(); ++k) {
        const double apart = secondsBetween(named[k - 1], named[k]);
        EXPECT_TRUE(apart == 1 || apart == 2) << messages[k - 1].text << " then " << messages[k].text;
        if (apart == 2) ++skipped;
    }
    EXPECT_LE(skipped, 1) << received;
    // Only once the board had answered, and not before its next second.
    EXPECT_GT(board.receivedAt(19), board.answeredAt());
    expectOnItsSecond(board, messages);
    if (underATool()) return;
    const double firstAfter = secondsBetween(board.answeredAt(), board.receivedAt(messages[0].lastByte));
    EXPECT_GE(firstAfter, 0.9) << received;
    EXPECT_LE(firstAfter, 2.3) << received;
}

// A board reset meanwhile, or a daylight saving change: it answers a message on the second as it
// answers the search. The answer is shown as any line of the board, and the messages go on.
TEST_F(OnTheSecond, AnAnswerToAMessageOnTheSecondIsShown) {
    const std::string again = "ARDUINO clock set to 10:05:03 21/03/2014 [sync2]\r\n";
    const TimedBoard& board = timedBoardOn(5, TimedScript{repeatsReply, milliseconds(5500), again, 2, 0});

    const ProgramRun result = run();

    EXPECT_EQ(withStampsChecked(result.out), shownUntilTheMonitor(0, repeatsReply) + "hh:mm:ss " +
                                                 again.substr(0, again.size() - 2) + "\nhh:mm:ss STOP\n");
    EXPECT_EQ(result.exitStatus, 0);
    const auto messages = secondMessagesIn(board.received());
    EXPECT_GE(expectSecondMessages(board.received()).size(), 3u) << board.received();
    expectOnItsSecond(board, messages);
}

// STOP before the first message on the second, or 300 ms before the moment of the second one: the
// run ends there, with no message more.
struct StopInTheWait {
    const char* name;
    std::size_t afterMessages;  // STOP `after` these messages on the second, or the answer
    milliseconds after;
};
void PrintTo(const StopInTheWait& stop, std::ostream* out) { *out << stop.name; }

class OnTheSecondStopped : public OnTheSecond, public ::testing::WithParamInterface<StopInTheWait> {};

TEST_P(OnTheSecondStopped, AStopDuringTheWaitEndsTheRunThere) {
    const StopInTheWait& stop = GetParam();
    const TimedBoard& board =
        timedBoardOn(5, TimedScript{repeatsReply, stop.after, "", 0, stop.afterMessages});

    const ProgramRun result = run();
    const auto endedAt = WallClock::now();

    EXPECT_EQ(withStampsChecked(result.out), shownUntilTheMonitor(0, repeatsReply) + "hh:mm:ss STOP\n");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(expectSecondMessages(board.received()).size(), stop.afterMessages) << board.received();
    if (underATool()) return;
    // The block ends 50 ms after STOP; the next message would come 0.3 s later at the soonest.
    EXPECT_LT(secondsBetween(board.stoppedAt(), endedAt), 0.5);
}

INSTANTIATE_TEST_SUITE_P(Stop, OnTheSecondStopped,
                         ::testing::Values(StopInTheWait{"BeforeTheFirst", 0, milliseconds(300)},
                                           StopInTheWait{"BeforeTheSecond", 1, milliseconds(700)}),
                         [](const auto& test) { return std::string(test.param.name); });

// The program's process: this test's only child.
pid_t childOfThisTest() {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return -1;
    pid_t child = -1;
    while (const dirent* entry = readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        // pid (name) state ppid ...: the name may hold spaces and parentheses.
        std::istringstream rest(text.substr(text.rfind(')') + 1));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent && parent == getpid()) child = std::stoi(entry->d_name);
    }
    closedir(proc);
    return child;
}

// The program held up (SIGSTOP) from 100 ms before the moment of a message on the second until
// 300 ms after it: it must not write that message late, but the next second's on time.
TEST_F(OnTheSecond, APollMoreThan2msLateWaitsForTheNextSecond) {
    if (underATool()) GTEST_SKIP() << "the program runs too slowly under a tool to be held at a moment";
    const TimedBoard& board = timedBoardOn(5, repeatsReply, milliseconds(5000));
    std::atomic<bool> running{true};
    WallClock::time_point held;
    WallClock::time_point heldUntil;
    std::string heldSecond;  // the message due while the program was held
    std::thread holder([&] {
        std::vector<SecondMessage> messages;
        while (running && (messages = secondMessagesIn(board.received())).empty())
            std::this_thread::sleep_for(milliseconds(1));
        if (messages.empty()) return;
        const auto next = secondNamedBy(messages[0].text) + std::chrono::seconds(1);
        const auto moment = next - std::chrono::microseconds(20792);
        const pid_t program = childOfThisTest();
        if (program <= 0) return;
        std::this_thread::sleep_until(moment - milliseconds(100));
        kill(program, SIGSTOP);
        held = WallClock::now();
        std::this_thread::sleep_until(moment + milliseconds(300));
        kill(program, SIGCONT);
        heldUntil = WallClock::now();
        const std::time_t second = WallClock::to_time_t(next);
        std::tm local{};
        localtime_r(&second, &local);
        char text[32];
        std::strftime(text, sizeof text, "T%H,%M,%S,%d,%m,%y#", &local);
        heldSecond = text;
    });
    const ProgramRun result = run();
    running = false;
    holder.join();

    EXPECT_EQ(withStampsChecked(result.out), shownUntilTheMonitor(0, repeatsReply) + "hh:mm:ss STOP\n");
    EXPECT_EQ(result.exitStatus, 0);
    ASSERT_FALSE(heldSecond.empty()) << "the program was not held";
    const auto messages = secondMessagesIn(board.received());
    expectSecondMessages(board.received());
    expectOnItsSecond(board, messages);
    const auto late = std::find_if(messages.begin(), messages.end(),
                                   [&](const SecondMessage& message) { return message.text == heldSecond; });
    if (late != messages.end() && board.receivedAt(late->lastByte) < held)
        GTEST_SKIP() << "this test was held up itself: the message had gone before the program was stopped";
    EXPECT_EQ(late, messages.end()) << heldSecond << " written after the program was held";
    // The one after it went on time.
    ASSERT_FALSE(messages.empty());
    EXPECT_GT(board.receivedAt(messages.back().lastByte), heldUntil);
}

// The PC's clock set back (NTP as a dual-boot PC starts) or on while the messages go: they follow it
// within a few seconds, naming the new time, so that the board is set to it. The program's clock is
// moved by libfaketime, which reads its offset from a file at every call; its monotonic clock stays.
struct ClockStep {
    const char* name;
    int seconds;
};
void PrintTo(const ClockStep& step, std::ostream* out) { *out << step.name; }

class OnTheSecondAfterAStep : public OnTheSecond, public ::testing::WithParamInterface<ClockStep> {};

TEST_P(OnTheSecondAfterAStep, TheMessagesFollowThePcsClock) {
    if (onWine) GTEST_SKIP() << "the clock is moved through the Linux program's C library";
    const std::string offsetFile = ports.path() + "/faketime";
    RunOptions options;
    options.environment = fakedClock({{"FAKETIME_TIMESTAMP_FILE", offsetFile}, {"FAKETIME_NO_CACHE", "1"}});
    if (options.environment.empty()) GTEST_SKIP() << "libfaketime is not installed (Debian's faketime)";

    const int step = GetParam().seconds;
    const TimedBoard& board = timedBoardOn(5, repeatsReply, milliseconds(9000));
    std::ofstream(offsetFile) << "+0\n";
    // In the messages' first minute, well after the first: 4.5 s from the start.
    WallClock::time_point steppedAt;
    std::thread stepper([&] {
        std::this_thread::sleep_for(milliseconds(4500));
        std::ofstream(offsetFile) << (step > 0 ? "+" : "") << step << "\n";
        steppedAt = WallClock::now();
    });
    const ProgramRun result = run(plainProgram, options);
    stepper.join();

    EXPECT_EQ(result.exitStatus, 0);
    const std::string received = board.received();
    const auto messages = secondMessagesIn(received);
    ASSERT_GE(messages.size(), 5u) << received;
    // One jump, by the step (the next message 1 to 2 s after it, the one before up to a second
    // before), and every second on both sides of it.
    std::size_t jumps = 0;
    for (std::size_t k = 1; k < messages.size(); ++k) {
        const double apart =
            secondsBetween(secondNamedBy(messages[k - 1].text), secondNamedBy(messages[k].text));
        if (apart == 1 || apart == 2) continue;
        ++jumps;
        EXPECT_GE(apart, step + 1) << messages[k - 1].text << " then " << messages[k].text;
        EXPECT_LE(apart, step + 3) << messages[k - 1].text << " then " << messages[k].text;
        // Within 3 s of the step, and more after it: a second and a half more for a loaded machine.
        EXPECT_LT(secondsBetween(steppedAt, board.receivedAt(messages[k].lastByte)), 4.5) << messages[k].text;
        EXPECT_GE(messages.size() - k, 2u) << received;
    }
    EXPECT_EQ(jumps, 1u) << received;
}

INSTANTIATE_TEST_SUITE_P(Steps, OnTheSecondAfterAStep,
                         ::testing::Values(ClockStep{"BackAnHour", -3600}, ClockStep{"BackAMinute", -60},
                                           ClockStep{"OnADay", 86400}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
