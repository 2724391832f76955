// The zone message: a board whose answer asks for it with " [zone]" gets the PC's zone after its
// first message on the second, and nothing new is shown; the earlier marks and none get what they
// always got. Against pseudo-terminals that play the board.
#include <regex>

#include "program_fixture.h"
#include "system_zone.h"

namespace {

const std::string zoneReply = "ARDUINO clock set to 09:05:01 21/03/2014 [sync2] [zone]\r\n";

std::vector<std::string> zoneMessagesIn(const std::string& received) {
    std::vector<std::string> messages;
    const std::regex message("TZ[0-p]{16}%");
    for (std::sregex_iterator it(received.begin(), received.end(), message), end; it != end; ++it)
        messages.push_back(it->str());
    return messages;
}

using ZoneOnTheWire = Program;

TEST_F(ZoneOnTheWire, AskedForItComesAfterTheFirstMessageOnTheSecond) {
    const Board& board =
        boardOn(5, answering(milliseconds(100), zoneReply, {{milliseconds(3500), "STOP\r\n"}}));

    const ProgramRun result = run();

    EXPECT_EQ(withStampsChecked(result.out), shownUntilTheMonitor(0, zoneReply) + "hh:mm:ss STOP\n");
    EXPECT_EQ(result.exitStatus, 0);
    const std::string received = board.received();
    const auto zones = zoneMessagesIn(received);
    // The test's zone, as the program reads it in the test's TZ.
    setenv("TZ", testZone.c_str(), 1);
    const auto expected = zoneMessagesFor(describeZone(readSystemZone(), std::time(nullptr)));
    ASSERT_EQ(zones, expected) << received;
    // Right behind the first message on the second, whole: nothing between them, nothing cut.
    const std::size_t second = received.find('#');
    ASSERT_NE(second, std::string::npos) << received;
    EXPECT_EQ(received.substr(second + 1, zones[0].size()), zones[0]) << received;
    // Each message on the second whole still, whatever follows it.
    EXPECT_TRUE(std::regex_match(received, std::regex("T[0-9,]{17}\\*(T[0-9,]{17}#(TZ[0-p]{16}%)*)+")))
        << received;
}

class ZoneMessageByAnswer : public Program, public ::testing::WithParamInterface<const char*> {};

TEST_P(ZoneMessageByAnswer, OnlyTheNewMarkGetsIt) {
    const std::string reply = std::string("ARDUINO clock set to 09:05:01 21/03/2014") + GetParam() + "\r\n";
    const Board& board = boardOn(5, answering(milliseconds(100), reply, {{milliseconds(2500), "STOP\r\n"}}));

    const ProgramRun result = run();

    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(board.received().find("TZ"), std::string::npos) << board.received();
}

INSTANTIATE_TEST_SUITE_P(EarlierMarks, ZoneMessageByAnswer,
                         ::testing::Values("", " [sync]", " [sync2]", " [ZONE]"));

}  // namespace
