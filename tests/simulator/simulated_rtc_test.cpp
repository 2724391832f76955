// The simulated RTC's own second: writing the seconds register restarts the chip's countdown, so
// that its next second turns a whole second after the write, on a DS1307 and on a DS3231 alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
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

// A chip set to `time` (UTC fields), its countdown at 0.75 s of 1.
SimulatedRtc setChip(SimulatedRtc::Kind kind, int year, int month, int day, int hour, int minute,
                     int second) {
    SimulatedRtc rtc(kind);
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    timegm(&time);
    rtc.setTime(time);
    if (kind == SimulatedRtc::ds3231) rtc.reg(0x0F) = 0x08;  // its oscillator-stop flag cleared, as set
    rtc.advanceTo(0.75);
    return rtc;
}

// On its battery the chip counts the time the board was off, as at each second: across midnights
// (its day of the week), months and years, with its countdown carried through. A halted DS1307
// counts nothing, nor a DS3231 told to stop its oscillator on the battery (EOSC), which then says
// that it stopped (OSF). Kept and taken back, with the time between spent off.
TEST(SimulatedRtc, CountsTheTimeOffOnItsBattery) {
    const struct {
        const char* name;
        SimulatedRtc chip;
        double off;
        const char* shows;
        int weekday;
        double next;  // its next second after the start
    } cases[] = {
        {"a short cut", setChip(SimulatedRtc::ds3231, 2026, 12, 24, 10, 20, 30), 0.1, "10:20:30 24/12/2026",
         4, 0.15},
        {"off to the turn", setChip(SimulatedRtc::ds3231, 2026, 12, 24, 10, 20, 30), 0.25,
         "10:20:31 24/12/2026", 4, 1},
        {"an hour", setChip(SimulatedRtc::ds3231, 2026, 12, 24, 10, 20, 30), 3600, "11:20:30 24/12/2026", 4,
         0.25},
        {"over the new year, three midnights", setChip(SimulatedRtc::ds3231, 2026, 12, 31, 23, 59, 59),
         172801, "00:00:00 03/01/2027", 7, 0.25},
        {"ten years, a DS1307", setChip(SimulatedRtc::ds1307, 2026, 12, 24, 10, 20, 30), 315619200,
         "10:20:30 24/12/2036", 3, 0.25},
        {"a PC clock set back meanwhile", setChip(SimulatedRtc::ds3231, 2026, 12, 24, 10, 20, 30), -50,
         "10:20:30 24/12/2026", 4, 0.25},
    };
    for (const auto& c : cases) {
        std::string error;
        const std::string kept = c.chip.kept(1800000000);
        auto rtc = SimulatedRtc::fromKept(c.chip.size() == 0x40 ? SimulatedRtc::ds1307 : SimulatedRtc::ds3231,
                                          kept, 1800000000 + c.off, error);
        ASSERT_TRUE(rtc) << c.name << ": " << error << "\n" << kept;
        EXPECT_EQ(rtc->text(), c.shows) << c.name;
        EXPECT_EQ(int{rtc->reg(3)}, c.weekday) << c.name;
        EXPECT_NEAR(rtc->nextSecondAt(), c.next, 1e-6) << c.name;
    }
}

TEST(SimulatedRtc, StoppedOscillatorsCountNothingOff) {
    // A DS1307 as it comes, halted, with its RAM (0x08 to 0x3F) written.
    SimulatedRtc halted(SimulatedRtc::ds1307);
    for (int k = 8; k < 0x40; ++k)
        halted.reg(static_cast<std::uint8_t>(k)) = static_cast<std::uint8_t>(k * 3);
    halted.advanceTo(0.75);
    // A DS3231 set, then told to stop its oscillator on the battery.
    SimulatedRtc told = setChip(SimulatedRtc::ds3231, 2026, 12, 24, 10, 20, 30);
    told.reg(0x0E) = 0x9C;
    for (SimulatedRtc* chip : {&halted, &told}) {
        std::string error;
        const SimulatedRtc::Kind kind = chip->size() == 0x40 ? SimulatedRtc::ds1307 : SimulatedRtc::ds3231;
        auto rtc = SimulatedRtc::fromKept(kind, chip->kept(1800000000), 1800003600, error);
        ASSERT_TRUE(rtc) << error;
        for (int k = 0; k < chip->size(); ++k) {
            const auto index = static_cast<std::uint8_t>(k);
            // The DS3231 says its oscillator stopped.
            const std::uint8_t expected = kind == SimulatedRtc::ds3231 && k == 0x0F ? 0x88 : chip->reg(index);
            EXPECT_EQ(int{rtc->reg(index)}, int{expected}) << "register " << k;
        }
        EXPECT_EQ(rtc->text(), "not set");
        EXPECT_NEAR(rtc->nextSecondAt(), 0.25, 1e-6);
    }
}

// What is not a kept chip of the kind asked for is refused, with the reason.
TEST(SimulatedRtc, WhatIsNotAKeptChipIsRefused) {
    const std::string registers3231 = " 00 00 00 01 01 01 00 00 00 00 00 00 00 00 1C 88 00 00 00\n";
    const struct {
        const char* text;
        SimulatedRtc::Kind kind;
        const char* error;
    } cases[] = {
        {"", SimulatedRtc::ds3231, "not a kept RTC"},
        {"10:20:30 24/12/2026\n", SimulatedRtc::ds3231, "not a kept RTC"},
        {"ds3231 1800000000 0.5\n 00 00\n", SimulatedRtc::ds3231, "it has not the chip's 19 registers"},
        {"ds3231 1800000000 0.5\n 00 00 00 01 01 01 00 00 00 00 00 00 00 00 1C 88 00 00 100\n",
         SimulatedRtc::ds3231, "it has not the chip's 19 registers"},
        {"ds3231 1800000000 0\n", SimulatedRtc::ds3231, "its next second is not within a second"},
        {"ds3231 1800000000 1.5\n", SimulatedRtc::ds3231, "its next second is not within a second"},
        {"ds3231 1800000000 0.5\n", SimulatedRtc::ds1307, "it holds a ds3231, not a ds1307"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(SimulatedRtc::fromKept(c.kind, c.text, 1800000001, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
    std::string error;
    EXPECT_TRUE(SimulatedRtc::fromKept(SimulatedRtc::ds3231, "ds3231 1800000000 0.5\n" + registers3231,
                                       1800000001, error))
        << error;
}

}  // namespace
