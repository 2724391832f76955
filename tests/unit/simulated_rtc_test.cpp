// The simulated RTC's own second: writing the seconds register restarts the chip's countdown, so
// that its next second turns a whole second after the write, on a DS1307 and on a DS3231 alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <vector>

#include "simulated_rtc.h"

namespace {

// One write on the bus: the register pointer, then `values` from it on.
void busWrite(SimulatedRtc& rtc, std::uint8_t pointer, const std::vector<std::uint8_t>& values) {
    ASSERT_TRUE(rtc.start(SimulatedRtc::address << 1));
    ASSERT_TRUE(rtc.write(pointer));
    for (const std::uint8_t value : values) ASSERT_TRUE(rtc.write(value));
    rtc.stop();
}

TEST(SimulatedRtc, WritingTheSecondsRestartsTheCountdown) {
    const struct {
        const char* name;
        SimulatedRtc::Kind kind;
        double at;  // seconds since power-up
        std::uint8_t pointer;
        std::vector<std::uint8_t> values;
        double next;  // the next turn of its second
    } cases[] = {
        {"the whole time at 0.3", SimulatedRtc::ds3231, 0.3, 0, {0x30, 0x20, 0x10, 2, 0x22, 0x12, 0x26}, 1.3},
        {"the seconds alone just before the grid's turn", SimulatedRtc::ds3231, 2.999, 0, {0x30}, 3.999},
        {"a DS1307 started by clearing its halt bit", SimulatedRtc::ds1307, 2.25, 0, {0x30}, 3.25},
        {"a DS1307 at 0.5", SimulatedRtc::ds1307, 0.5, 0, {0x30, 0x20}, 1.5},
        // The pointer wraps after 0x12 on a DS3231: the second byte lands in the seconds.
        {"a write that wraps onto the seconds", SimulatedRtc::ds3231, 0.6, 0x12, {0x00, 0x30}, 1.6},
        {"the minutes alone: the countdown runs on", SimulatedRtc::ds3231, 0.5, 1, {0x20, 0x10}, 1},
        {"the pointer alone (a read's set-up)", SimulatedRtc::ds3231, 1.5, 0, {}, 2},
        {"the control register", SimulatedRtc::ds3231, 0.4, 0x0E, {0x1C}, 1},
    };
    for (const auto& c : cases) {
        SimulatedRtc rtc(c.kind);
        rtc.advanceTo(c.at);
        busWrite(rtc, c.pointer, c.values);
        EXPECT_DOUBLE_EQ(rtc.nextSecondAt(), c.next) << c.name;
        const std::uint8_t seconds = rtc.reg(0);
        EXPECT_EQ(rtc.advanceTo(c.next - 0.001), 0) << c.name;
        EXPECT_EQ(rtc.reg(0), seconds) << c.name << ": turned before its second was up";
        EXPECT_EQ(rtc.advanceTo(c.next), 1) << c.name;
        EXPECT_EQ(rtc.reg(0) & 0x7F, (seconds & 0x7F) + 1) << c.name;
        EXPECT_EQ(rtc.advanceTo(c.next + 2.5), 2) << c.name << ": then once a second";
    }
}

// A halted DS1307 counts no seconds, whatever its countdown does; a new DS3231 counts from its
// power-up, on the grid of whole seconds since then.
TEST(SimulatedRtc, ChipsAsTheyComeKeepTheirGrid) {
    SimulatedRtc halted(SimulatedRtc::ds1307);
    EXPECT_EQ(halted.advanceTo(3.5), 3);
    EXPECT_EQ(halted.reg(0), 0x80);
    SimulatedRtc fresh(SimulatedRtc::ds3231);
    EXPECT_EQ(fresh.advanceTo(2.5), 2);
    EXPECT_EQ(fresh.reg(0), 0x02);
    EXPECT_DOUBLE_EQ(fresh.nextSecondAt(), 3);
}

// The day-of-the-week register counts 1 to 7 on both chips: a time set on a Sunday gives 7, never
// 0, which the chips do not have.
TEST(SimulatedRtc, SundayIsDaySeven) {
    const struct {
        int day;  // of December 2026
        std::uint8_t weekday;
    } cases[] = {{27, 7}, {28, 1}, {26, 6}};
    for (const auto& c : cases) {
        std::tm time{};
        time.tm_year = 126;
        time.tm_mon = 11;
        time.tm_mday = c.day;
        time.tm_hour = 12;
        timegm(&time);  // its tm_wday
        SimulatedRtc rtc(SimulatedRtc::ds3231);
        rtc.setTime(time);
        EXPECT_EQ(int{rtc.reg(3)}, int{c.weekday}) << c.day << " December 2026";
    }
}

}  // namespace
