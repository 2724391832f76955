// The simulated board's serial line, bit by bit: what a UART set to one baud rate reads of bytes
// sent at another.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "serial_line.h"

namespace {

// In cycles of a 16 MHz chip: the PC's 9600 baud, and the chip's receivers as the programs set
// them (the sketch's 9600 with U2X: UBRR 207; Optiboot's 115200 with U2X: UBRR 16; the old
// boot loader's 57600 without U2X: UBRR 16).
constexpr double pc9600 = 16e6 / 9600;
constexpr double sketch9600 = 8 * 208;
constexpr double optiboot115200 = 8 * 17;
constexpr double oldBoot57600 = 16 * 17;

std::string shown(const std::vector<SerialLine::Frame>& frames) {
    std::string text;
    for (const auto& frame : frames) {
        char item[16];
        std::snprintf(item, sizeof item, "%s%02X%s", text.empty() ? "" : " ", frame.value,
                      frame.framingError ? "!" : "");
        text += item;
    }
    return text;
}

TEST(SerialLine, ReadsWhatItsOwnBaudRateMakesOfTheBytes) {
    const struct {
        const char* name;
        std::string bytes;
        double receiver;
        const char* read;  // each frame in hex, ! for a framing error
    } cases[] = {
        {"the same rate, 0.2 % apart", "T0*", sketch9600, "54 30 2A"},
        {"every bit pattern's edges", std::string("\x00\xff\x55\xaa", 4), sketch9600, "00 FF 55 AA"},
        // Each low stretch of a 9600-baud 'T' holds a whole fast frame: zeros, and a low stop bit.
        {"into Optiboot", "T", optiboot115200, "00! 00! 00! 00!"},
        {"into the old boot loader", "T", oldBoot57600, "00! E0 E0 E0"},
        {"a receiver 4 % slow", "T0*", pc9600 * 1.04, "54 30 2A"},
        // 8 % slow: its sixth sample falls in data bit 6, its last in the stop bit.
        {"a receiver 8 % slow", "T", pc9600 * 1.08, "B4"},
    };
    for (const auto& c : cases) {
        SerialLine line;
        for (const char byte : c.bytes) line.send(static_cast<std::uint8_t>(byte), 0, pc9600);
        EXPECT_EQ(shown(line.receive(1e9, c.receiver, true)), c.read) << c.name;
    }
}

// The chip sees a byte (its RXC) when the stop bit is done, at the receiver's own rate: not before,
// and read once. nextFrameAt() names that moment in advance, for the frame being read or the next
// to start.
TEST(SerialLine, AFrameComesOnlyOnceItsStopBitIsDone) {
    const struct {
        const char* name;
        double receiver;
        std::uint8_t read;
        bool framingError;
    } cases[] = {
        {"the sketch's 9600", sketch9600, 'A', false},
        {"a receiver 4 % slow", pc9600 * 1.04, 'A', false},
        // 'A' (0x41): its start bit alone holds a whole fast frame, zeros with a low stop bit.
        {"Optiboot's 115200", optiboot115200, 0x00, true},
    };
    for (const auto& c : cases) {
        SerialLine line;
        line.send('A', 1000, pc9600);
        const double end = 1000 + 10 * c.receiver;
        EXPECT_DOUBLE_EQ(line.nextFrameAt(c.receiver), end) << c.name;
        EXPECT_EQ(line.receive(end - 1, c.receiver, true).size(), 0u) << c.name;
        EXPECT_DOUBLE_EQ(line.nextFrameAt(pc9600), end) << c.name << ": the frame being read keeps its rate";
        const auto frames = line.receive(end, c.receiver, true);
        ASSERT_EQ(frames.size(), 1u) << c.name;
        EXPECT_EQ(frames[0].value, c.read) << c.name;
        EXPECT_EQ(frames[0].framingError, c.framingError) << c.name;
        EXPECT_DOUBLE_EQ(frames[0].at, end) << c.name;
    }
    SerialLine line;
    EXPECT_EQ(line.nextFrameAt(sketch9600), std::numeric_limits<double>::infinity()) << "nothing sent";
    line.send('A', 1000, pc9600);
    EXPECT_EQ(line.receive(1e9, sketch9600, true).size(), 1u);
    EXPECT_EQ(line.receive(2e9, sketch9600, true).size(), 0u) << "read once";
    EXPECT_EQ(line.nextFrameAt(sketch9600), std::numeric_limits<double>::infinity()) << "all read";
}

TEST(SerialLine, BytesSentTogetherFollowEachOtherAtTheSendersPace) {
    SerialLine line;
    line.send('a', 0, pc9600);
    line.send('b', 0, pc9600);  // waits for the first frame
    EXPECT_DOUBLE_EQ(line.idleFrom(), 20 * pc9600);
    line.send('c', 50 * pc9600, pc9600);  // after a pause
    EXPECT_DOUBLE_EQ(line.idleFrom(), 60 * pc9600);
    const auto frames = line.receive(1e9, sketch9600, true);
    EXPECT_EQ(shown(frames), "61 62 63");
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_NEAR(frames[1].at - frames[0].at, 10 * pc9600, 2);
}

// A fall that is high again by the middle of the receiver's start bit is a glitch, not a frame: a
// 115200-baud 0xFF (one short low bit) into a 9600-baud receiver gives nothing.
TEST(SerialLine, AStartBitShorterThanHalfABitIsNoFrame) {
    SerialLine line;
    line.send(0xFF, 0, pc9600 / 12);
    EXPECT_EQ(shown(line.receive(1e9, pc9600, true)), "");
}

// A receiver that is off (a chip in reset, before the program turns it on) misses what goes by,
// and once on, starts at the next start bit.
TEST(SerialLine, AReceiverThatIsOffMissesWhatGoesBy) {
    SerialLine line;
    line.send('x', 0, pc9600);
    EXPECT_EQ(line.receive(11 * pc9600, sketch9600, false).size(), 0u);
    line.send('y', 11 * pc9600, pc9600);
    EXPECT_EQ(shown(line.receive(1e9, sketch9600, true)), "79");
}

// Turned on in the middle of a frame, a receiver takes the next falling edge for a start bit.
TEST(SerialLine, AReceiverTurnedOnMidFrameReadsFromTheNextFallingEdge) {
    SerialLine line;
    line.send('T', 0, pc9600);  // 0x54: start 0, then 0 0 1 0 1 0 1 0, stop 1
    EXPECT_EQ(line.receive(2 * pc9600, sketch9600, false).size(), 0u);
    // The next fall is data bit 3, at bit time 4: low, high, low, high, low, then the stop bits.
    EXPECT_EQ(shown(line.receive(1e9, sketch9600, true)), "F5");
}

// A chip whose oscillator runs E ppm off its 16 MHz: its UART's bits keep their count of its cycles
// (UBRR), while the PC's keep their true length, 16 MHz x (1 + E/10^6) / 9600 of the chip's cycles.
// Within the bridge's range, up to 5 %, both ends read each other; past it a frame's stop bit
// slips out from under the receiver's sample.
TEST(SerialLine, AChipOffItsFrequencyTalksWithinFivePerCent) {
    const struct {
        double ppm;
        const char* chipReads;
        const char* pcReads;
    } cases[] = {
        {-3283, "54 30 2A 55 AA", "54 30 2A 55 AA"},  // a Nano clone's resonator
        {2000, "54 30 2A 55 AA", "54 30 2A 55 AA"},
        {3283, "54 30 2A 55 AA", "54 30 2A 55 AA"},
        {-50000, "54 30 2A 55 AA", "54 30 2A 55 AA"},  // the bridge's range
        {50000, "54 30 2A 55 AA", "54 30 2A 55 AA"},
        {-55000, "54! 52! 55! F5", "54! 30! 2A! 55! AA"},  // past it
        {55000, "54! 30! 2A! 55! AA", "54! 52! 55! F5"},
    };
    for (const auto& c : cases) {
        const double pc = pc9600 * (1 + c.ppm / 1e6);
        SerialLine toChip;
        SerialLine toPc;
        for (const char byte : std::string("T0*\x55\xaa")) {
            toChip.send(static_cast<std::uint8_t>(byte), 0, pc);
            toPc.send(static_cast<std::uint8_t>(byte), 0, sketch9600);
        }
        EXPECT_EQ(shown(toChip.receive(1e9, sketch9600, true)), c.chipReads) << c.ppm << " ppm";
        EXPECT_EQ(shown(toPc.receive(1e9, pc, true)), c.pcReads) << c.ppm << " ppm";
    }
}

}  // namespace
