// The board library, compiled for the PC with a stand-in core (a port the test feeds, a millis()
// it sets and a yield() that moves it on), and a simulated RTC on a bus that the test can cut.
#include "ClockCompanion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "StreamCommands.h"
#include "simulated_rtc.h"
#include "time_library_stand_in.h"

using namespace clock_companion;

namespace {
unsigned long currentMillis = 0;
// Bytes that reach the port at a given millis(), for the calls that wait.
TestPort* laterPort = nullptr;
std::vector<std::pair<unsigned long, std::string>> later;
}  // namespace

// micros(): currentMillis in µs, and up to 999 more that a test of the rate sets.
unsigned long extraMicros = 0;
unsigned long millis() { return currentMillis; }
unsigned long micros() { return currentMillis * 1000 + extraMicros; }
void setMillis(unsigned long now) { currentMillis = now; }
// A millisecond passes at each yield() of a call that waits, and what falls due arrives.
void yield() {
    ++currentMillis;
    for (auto it = later.begin(); it != later.end();) {
        if (laterPort != nullptr && it->first <= currentMillis) {
            laterPort->input += it->second;
            it = later.erase(it);
        } else {
            ++it;
        }
    }
}

namespace {

DateTime at(uint16_t year, uint8_t month, uint8_t day, uint8_t hour = 0, uint8_t minute = 0,
            uint8_t second = 0) {
    return DateTime(year, month, day, hour, minute, second);
}

std::string text(const DateTime& time) {
    char out[20];
    formatDateTime(time, out);
    return out;
}

// The date, the weekday (0 for Sunday, as C's tm_wday and the RTC libraries count) and the count
// of seconds, day after day, against the C library's own calendar.
TEST(BoardCalendar, EveryDayMatchesTheSystemCalendar) {
    const std::time_t epoch2000 = 946684800;          // 2000-01-01 00:00:00 UTC
    for (uint32_t day = 0; day < 136 * 365; ++day) {  // up to 2135, where the count of seconds ends
        const uint32_t seconds = day * 86400 + 12 * 3600 + 34 * 60 + 56;
        const std::time_t when = epoch2000 + static_cast<std::time_t>(seconds);
        std::tm reference{};
        gmtime_r(&when, &reference);
        const DateTime time = dateTimeAt(seconds);
        ASSERT_EQ(time.year, reference.tm_year + 1900) << "day " << day;
        ASSERT_EQ(time.month, reference.tm_mon + 1) << "day " << day;
        ASSERT_EQ(time.day, reference.tm_mday) << "day " << day;
        ASSERT_EQ(time.dayOfTheWeek, reference.tm_wday) << "day " << day;
        ASSERT_EQ(dayOfTheWeekOf(time), reference.tm_wday) << "day " << day;
        ASSERT_EQ(text(time).substr(0, 8), "12:34:56");
        ASSERT_EQ(secondsSince2000(time), seconds) << "day " << day;
    }
}

TEST(BoardCalendar, TheClockTurnsOverIntoTheNextDayMonthAndYear) {
    struct Case {
        DateTime before;
        const char* after;  // one second later
    } cases[] = {
        {at(2014, 3, 21, 23, 59, 59), "00:00:00 22/03/2014"},
        {at(2023, 1, 31, 23, 59, 59), "00:00:00 01/02/2023"},
        {at(2023, 2, 28, 23, 59, 59), "00:00:00 01/03/2023"},
        {at(2024, 2, 28, 23, 59, 59), "00:00:00 29/02/2024"},
        {at(2024, 2, 29, 23, 59, 59), "00:00:00 01/03/2024"},
        {at(2000, 2, 28, 23, 59, 59), "00:00:00 29/02/2000"},  // divisible by 400: a leap year
        {at(2100, 2, 28, 23, 59, 59), "00:00:00 01/03/2100"},  // divisible by 100: not one
        {at(2026, 4, 30, 23, 59, 59), "00:00:00 01/05/2026"},
        {at(2099, 12, 31, 23, 59, 59), "00:00:00 01/01/2100"},
        {at(2026, 12, 22, 8, 5, 59), "08:06:00 22/12/2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(dateTimeAt(secondsSince2000(c.before) + 1)), c.after);
}

// A date as a sketch writes it: a brace list without the day of the week (which builds without a
// warning: this file is built with -Wextra -Werror), RTC libraries' (year, month, day, hour, minute,
// second), the date alone, seconds since 1970, or nothing: 2000-01-01 00:00:00, as RTClib's
// DateTime() is, not whatever the stack held. The day of the week is worked out. Before 2000 no date
// is shown, and it is no day.
TEST(BoardCalendar, ADateTimeAsSketchesWriteIt) {
    const ClockCompanion::DateTime braces = {2024, 3, 21, 8, 5, 9};
    const ClockCompanion::DateTime rtcLibrarys(2024, 3, 21, 8, 5, 9);
    const ClockCompanion::DateTime dateOnly(2024, 3, 21);
    const ClockCompanion::DateTime fromSeconds(1395389109UL);  // since 1970
    const ClockCompanion::DateTime none{};
    const struct {
        const char* name;
        const DateTime& time;
        const char* text;
        int dayOfTheWeek;
        uint32_t unixTime;
    } cases[] = {
        {"a brace list", braces, "08:05:09 21/03/2024", 4, 1711008309u},  // a Thursday
        {"RTC libraries' order", rtcLibrarys, "08:05:09 21/03/2024", 4, 1711008309u},
        {"a date alone", dateOnly, "00:00:00 21/03/2024", 4, 1710979200u},
        {"a Sunday", DateTime(2026, 12, 20, 23, 59, 59), "23:59:59 20/12/2026", 0, 1797811199u},
        {"seconds since 1970", fromSeconds, "08:05:09 21/03/2014", 5, 1395389109u},
        {"the last second before 2100", DateTime(4102444799UL), "23:59:59 31/12/2099", 4, 4102444799u},
        {"nothing: as RTClib's", none, "00:00:00 01/01/2000", 6, 946684800u},  // a Saturday
        {"seconds before 2000: no time", DateTime(946684799UL), "--:--:-- --/--/----", DateTime::noDay, 0},
        {"1999", DateTime(1999, 12, 31, 23, 59, 59), "--:--:-- --/--/----", DateTime::noDay, 0},
        {"the clock past 2099", dateTimeAt(secondsSince2000(DateTime(2099, 12, 31, 23, 59, 59)) + 1),
         "00:00:00 01/01/2100", 5, 4102444800u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text(c.time), c.text) << c.name;
        EXPECT_EQ(c.time.dayOfTheWeek, c.dayOfTheWeek) << c.name;
        EXPECT_EQ(c.time.unixTime(), c.unixTime) << c.name;
    }
    // Made where other bytes were, as on a stack.
    alignas(DateTime) unsigned char room[sizeof(DateTime)];
    std::memset(room, 0xA5, sizeof room);
    const DateTime* left = new (room) DateTime;
    EXPECT_EQ(text(*left), "00:00:00 01/01/2000");
    EXPECT_EQ(left->dayOfTheWeek, 6);
}

// == and the order, by the fields from the year to the second, as RTClib compares: every operator
// agrees. The day of the week is worked out from the date, and plays no part; no time (year 0)
// comes before every date.
TEST(BoardCalendar, DateTimesCompareByTheirFields) {
    DateTime noTime(0UL);
    const DateTime base(2024, 3, 21, 8, 5, 9);
    DateTime otherDay = base;
    otherDay.dayOfTheWeek = 2;
    const struct {
        const char* name;
        DateTime earlier;
        DateTime later;  // the same as `earlier` where `same`
        bool same;
    } cases[] = {
        {"the same", base, base, true},
        {"the same but for a day of the week set by hand", base, otherDay, true},
        {"a second", base, DateTime(2024, 3, 21, 8, 5, 10), false},
        {"a minute, fewer seconds", base, DateTime(2024, 3, 21, 8, 6, 0), false},
        {"an hour", base, DateTime(2024, 3, 21, 9, 0, 0), false},
        {"a day", DateTime(2024, 3, 20, 23, 59, 59), base, false},
        {"a month, fewer days", DateTime(2024, 2, 29, 23, 0, 0), DateTime(2024, 3, 1), false},
        {"a year, fewer months", DateTime(2023, 12, 31), DateTime(2024, 1, 1), false},
        {"no time before any date", noTime, DateTime(2000, 1, 1), false},
    };
    for (const auto& c : cases) {
        const DateTime& a = c.earlier;
        const DateTime& b = c.later;
        EXPECT_EQ(a == b, c.same) << c.name;
        EXPECT_EQ(a != b, !c.same) << c.name;
        EXPECT_EQ(a < b, !c.same) << c.name;
        EXPECT_FALSE(b < a) << c.name;
        EXPECT_EQ(b > a, !c.same) << c.name;
        EXPECT_FALSE(a > b) << c.name;
        EXPECT_TRUE(a <= b) << c.name;
        EXPECT_EQ(b <= a, c.same) << c.name;
        EXPECT_TRUE(b >= a) << c.name;
        EXPECT_EQ(a >= b, c.same) << c.name;
    }
}

// Feeds `bytes` and returns the time of the last valid message completed, or "" if none was.
std::string parse(const std::string& bytes) {
    MessageSieve sieve;
    std::string found;
    for (const char c : bytes) {
        DateTime time{};
        if (sieve.feed(static_cast<uint8_t>(c), time)) found = text(time);
    }
    return found;
}

TEST(MessageSieve, TakesWellFormedMessagesInRangeOnly) {
    using namespace std::string_literals;
    struct Case {
        std::string bytes;
        const char* time;
    } cases[] = {
        {"T08,05,09,21,03,14*", "08:05:09 21/03/2014"},
        {"T00,00,00,01,01,00*", "00:00:00 01/01/2000"},
        {"T23,59,59,31,12,99*", "23:59:59 31/12/2099"},
        {"T12,00,00,29,02,24*", "12:00:00 29/02/2024"},
        {"\x00\xff garbage T1x T08,05,09,21,03,14*"s, "08:05:09 21/03/2014"},  // skipped before it
        {"T08,05,T08,05,09,21,03,14*", "08:05:09 21/03/2014"},                 // a T starts afresh
        {"T08,05,09,21,03,14*T09,00,00,22,03,14*", "09:00:00 22/03/2014"},     // again and again
        {"T24,00,00,01,01,20*", ""},
        {"T10,60,00,01,01,20*", ""},
        {"T10,00,60,01,01,20*", ""},
        {"T10,00,00,00,01,20*", ""},
        {"T10,00,00,32,01,20*", ""},
        {"T10,00,00,31,04,20*", ""},
        {"T10,00,00,29,02,23*", ""},
        {"T10,00,00,01,00,20*", ""},
        {"T10,00,00,01,13,20*", ""},
        {"T10,00,00,01,01,20", ""},
        {"T10,00,00,01,01,20#", "10:00:00 01/01/2020"},  // the message on the second
        {"T10,00,00,01,01,20+", ""},
        {"T10;00,00,01,01,20*", ""},
        {"T1a,00,00,01,01,20*", ""},
        {"t10,00,00,01,01,20*", ""},
        {"T08,05,09,21,03,1x4*", ""},  // a bad byte spoils the message, even with the digits after it
        {",08,05,09,21,03,14*", ""},   // no T
        // A character next to '0' in the code table would make a field in range if taken for a digit.
        {"T1/,00,00,01,01,20*", ""},  // hour 9
        {"T10,2:,00,01,01,20*", ""},  // minute 30
        {"T10,00,1:,01,01,20*", ""},  // second 20
        {"T10,00,00,1:,01,20*", ""},  // day 20
        {"T10,00,00,01,0:,20*", ""},  // month 10
        {"T10,00,00,01,01,1/*", ""},  // year 2009
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.bytes), c.time) << c.bytes;
}

TEST(Bcd, EveryValueOfAFieldRoundTrips) {
    for (uint8_t value = 0; value < 100; ++value) {
        const uint8_t bcd = toBcd(value);
        EXPECT_EQ(bcd >> 4, value / 10);
        EXPECT_EQ(bcd & 0x0F, value % 10);
        EXPECT_EQ(fromBcd(bcd), value);
    }
}

TEST(RtcRegisters, ImageOfADateTime) {
    struct Case {
        DateTime time;
        std::vector<uint8_t> registers;  // 0x00 to 0x06: seconds, minutes, hours, weekday, day, month, year
    } cases[] = {
        {at(2014, 3, 21, 8, 5, 9), {0x09, 0x05, 0x08, 5, 0x21, 0x03, 0x14}},  // a Friday
        {at(2000, 1, 1, 0, 0, 0), {0x00, 0x00, 0x00, 6, 0x01, 0x01, 0x00}},   // a Saturday
        {at(2099, 12, 31, 23, 59, 59), {0x59, 0x59, 0x23, 4, 0x31, 0x12, 0x99}},
        {at(2026, 12, 20, 12, 30, 45), {0x45, 0x30, 0x12, 7, 0x20, 0x12, 0x26}},  // a Sunday, 24-hour mode
        {at(2024, 2, 29, 19, 0, 0), {0x00, 0x00, 0x19, 4, 0x29, 0x02, 0x24}},
    };
    for (const auto& c : cases) {
        uint8_t registers[rtcTimeRegisters];
        timeRegisters(c.time, registers);
        EXPECT_EQ(std::vector<uint8_t>(registers, registers + rtcTimeRegisters), c.registers) << text(c.time);
        DateTime back{};
        ASSERT_TRUE(timeFromRegisters(registers, back));
        EXPECT_EQ(text(back), text(c.time));
    }
}

TEST(RtcRegisters, RefusesWhatNoRunningClockHolds) {
    struct Case {
        std::vector<uint8_t> registers;
        const char* time;  // "" when refused
    } cases[] = {
        {{0x30, 0x20, 0x10, 2, 0x22, 0x12, 0x26}, "10:20:30 22/12/2026"},
        {{0x30, 0x20, 0x52, 2, 0x22, 0x12, 0x26}, "00:20:30 22/12/2026"},  // 12-hour mode, 12 AM
        {{0x30, 0x20, 0x71, 2, 0x22, 0x12, 0x26}, "23:20:30 22/12/2026"},  // 12-hour mode, 11 PM
        {{0x30, 0x20, 0x10, 2, 0x22, 0x92, 0x26}, "10:20:30 22/12/2026"},  // a DS3231's century bit
        {{0xB0, 0x20, 0x10, 2, 0x22, 0x12, 0x26}, ""},                     // clock halted
        {{0x60, 0x20, 0x10, 2, 0x22, 0x12, 0x26}, ""},
        {{0x30, 0x5A, 0x10, 2, 0x22, 0x12, 0x26}, ""},
        {{0x30, 0x20, 0x24, 2, 0x22, 0x12, 0x26}, ""},
        {{0x30, 0x20, 0x53, 2, 0x22, 0x12, 0x26}, ""},  // 13 o'clock in 12-hour mode
        {{0x30, 0x20, 0x40, 2, 0x22, 0x12, 0x26}, ""},  // 0 o'clock in 12-hour mode
        {{0x30, 0x20, 0x10, 2, 0x00, 0x12, 0x26}, ""},
        {{0x30, 0x20, 0x10, 2, 0x31, 0x04, 0x26}, ""},
        {{0x30, 0x20, 0x10, 2, 0x29, 0x02, 0x23}, ""},
        {{0x30, 0x20, 0x10, 2, 0x22, 0x13, 0x26}, ""},
        {{0x30, 0x20, 0x10, 2, 0x22, 0x00, 0x26}, ""},
        {{0x30, 0x20, 0x10, 2, 0x22, 0x12, 0xA0}, ""},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, ""},  // nobody on the bus
    };
    for (const auto& c : cases) {
        DateTime time = at(2000, 1, 1);
        const bool valid = timeFromRegisters(c.registers.data(), time);
        EXPECT_EQ(valid ? text(time) : "", c.time) << int(c.registers[0]) << " " << int(c.registers[2]);
    }
}

// The bus to a simulated chip, as Wire drives it, counting the writes.
class SimulatedBus : public RtcBus {
public:
    explicit SimulatedBus(SimulatedRtc& chip) : chip_(chip) {}

    bool readRegisters(uint8_t first, uint8_t* values, uint8_t count) override {
        if (!selectRegister(first)) return false;
        if (!chip_.start(SimulatedRtc::address << 1 | 1)) return false;
        for (uint8_t k = 0; k < count; ++k) values[k] = chip_.read();
        chip_.stop();
        return true;
    }
    bool writeRegisters(uint8_t first, const uint8_t* values, uint8_t count) override {
        ++writes;
        bool acknowledged = chip_.start(SimulatedRtc::address << 1) && chip_.write(first);
        for (uint8_t k = 0; acknowledged && k < count; ++k) acknowledged = chip_.write(values[k]);
        chip_.stop();
        return acknowledged;
    }

    int writes = 0;

private:
    bool selectRegister(uint8_t first) {
        const bool acknowledged = chip_.start(SimulatedRtc::address << 1) && chip_.write(first);
        chip_.stop();
        return acknowledged;
    }
    SimulatedRtc& chip_;
};

std::tm utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    const std::time_t seconds = timegm(&time);
    gmtime_r(&seconds, &time);
    return time;
}

// A board with the library, its serial port, and an RTC module of either kind.
const std::string startedLine = "ClockCompanion started\r\n";

// Starts `board` on `port` as a sketch does, and lets the line be quiet for the hold since: what
// comes from now on is the sketch's, not a reset's noise. millis() ends where it was.
void startQuietly(ClockCompanion& board, TestPort& port) {
    const unsigned long now = millis();
    setMillis(now - ClockCompanion::holdMs);
    board.begin(port);
    board.update();
    setMillis(now);
    board.update();
}

class Library : public ::testing::Test {
protected:
    void SetUp() override { setMillis(1000); }

    std::string send(const std::string& bytes) {
        serial.input += bytes;
        companion.update();
        std::string answer = serial.output;
        serial.output.clear();
        return answer;
    }
    // Starts the library, which says so once, before any time message.
    void begin() {
        startQuietly(companion, serial);
        EXPECT_EQ(serial.output, startedLine);
        serial.output.clear();
    }
    void startWithRtc() {
        begin();
        companion.useRTC(rtc);
    }
    std::string nowText() { return text(companion.now()); }

    TestPort serial;
    ClockCompanion companion;
    SimulatedRtc ds1307{SimulatedRtc::ds1307};
    SimulatedRtc ds3231{SimulatedRtc::ds3231};
    SimulatedBus bus{ds3231};
    Rtc rtc{bus};
};

TEST_F(Library, AnswersATimeMessageAtOnceAndKeepsTheTimeWithMillis) {
    begin();
    EXPECT_FALSE(companion.isTimeSet());
    EXPECT_EQ(send("T23,59,5"), "");
    EXPECT_EQ(send("8,31,12,26*"), "ARDUINO clock set to 23:59:58 31/12/2026 [sync2]\r\n");
    EXPECT_TRUE(companion.isTimeSet());
    EXPECT_TRUE(companion.timeChanged());
    EXPECT_FALSE(companion.timeChanged());  // once per message
    setMillis(1999);
    EXPECT_EQ(nowText(), "23:59:58 31/12/2026");
    setMillis(3000);
    EXPECT_EQ(nowText(), "00:00:00 01/01/2027");

    // A new message sets it again.
    EXPECT_EQ(send("T08,00,00,01,03,27*"), "ARDUINO clock set to 08:00:00 01/03/2027 [sync2]\r\n");
    EXPECT_TRUE(companion.timeArrived());  // the old name of timeChanged()
    EXPECT_FALSE(companion.timeChanged());
}

// The value tells a set time from an unset one: year 0 until the first time comes. Then the date
// has its weekday, and the time is also given as seconds since 1970, as time libraries take it.
TEST_F(Library, TheTimeSaysWhetherItIsSetAndGivesItsWeekdayAndUnixTime) {
    begin();
    const DateTime unset = companion.now();
    EXPECT_EQ(unset.year, 0);
    EXPECT_EQ(unset.month, 0);
    EXPECT_EQ(unset.day, 0);
    EXPECT_EQ(text(unset), "--:--:-- --/--/----");   // in a log, no date at all
    EXPECT_EQ(unset.dayOfTheWeek, DateTime::noDay);  // not Sunday
    EXPECT_EQ(companion.unixTime(), 0u);
    const struct {
        const char* message;
        uint8_t dayOfTheWeek;
        uint32_t unixTime;
    } cases[] = {
        {"T00,00,00,01,01,00*", 6, 946684800u},   // a Saturday
        {"T10,20,30,20,12,26*", 0, 1797762030u},  // a Sunday
        {"T10,20,30,21,12,26*", 1, 1797848430u},  // a Monday
        {"T23,59,59,31,12,99*", 4, 4102444799u},  // a Thursday
    };
    for (const auto& c : cases) {
        send(c.message);
        EXPECT_EQ(companion.now().dayOfTheWeek, c.dayOfTheWeek) << c.message;
        EXPECT_EQ(companion.unixTime(), c.unixTime) << c.message;
        EXPECT_EQ(companion.now().unixTime(), c.unixTime) << c.message;
    }
}

// Kept up at each update(), the board's own clock is right over any stretch of time, across the
// 49.7-day wrap of millis(), and a now() after a long gap counts the seconds at once.
TEST_F(Library, TheBoardsClockIsRightOverMonthsOfUpdates) {
    begin();
    send("T12,00,00,01,01,26*");
    unsigned long at = 1000;
    for (int day = 0; day < 60; day += 10) {
        at += 10UL * 86400000UL;  // wraps past 2^32 after five turns
        setMillis(at & 0xFFFFFFFFUL);
        companion.update();
    }
    EXPECT_EQ(nowText(), "12:00:00 02/03/2026");
    setMillis((at + 3 * 86400000UL + 1500) & 0xFFFFFFFFUL);  // three days without a call
    EXPECT_EQ(nowText(), "12:00:01 05/03/2026");
}

TEST_F(Library, KeepsTimeAcrossTheWrapOfMillis) {
    begin();
    setMillis(0xFFFFFFFFUL - 1500);
    send("T12,00,00,15,06,26*");
    setMillis(1500);  // 3001 ms later
    EXPECT_EQ(nowText(), "12:00:03 15/06/2026");
}

TEST_F(Library, RefusedMessagesChangeNothing) {
    ds3231.setTime(utc(2026, 12, 22, 10, 20, 30));
    ds3231.reg(0x0F) = 0;
    startWithRtc();
    const int writesBefore = bus.writes;
    for (const char* message : {"T24,00,00,01,01,20*", "T10,00,00,29,02,23*", "T1/,00,00,01,01,20*",
                                "T10,00,00,01,0:,20*", "T10,00,00,01,01,20+"}) {
        EXPECT_EQ(send(message), "") << message;
        EXPECT_FALSE(companion.timeChanged()) << message;
    }
    EXPECT_EQ(bus.writes, writesBefore);
    EXPECT_EQ(ds3231.text(), "10:20:30 22/12/2026");
}

TEST_F(Library, StartsFromTheRtcWithoutWritingIt) {
    struct Case {
        const char* name;
        SimulatedRtc::Kind kind;
        void (*prepare)(SimulatedRtc&);
        const char* time;  // "" when the board must not know the time
    } cases[] = {
        {"running DS3231", SimulatedRtc::ds3231,
         [](SimulatedRtc& c) {
             c.setTime(utc(2026, 12, 22, 10, 20, 30));
             c.reg(0x0F) = 0x08;
         },
         "10:20:30 22/12/2026"},
        {"running DS1307", SimulatedRtc::ds1307,
         [](SimulatedRtc& c) { c.setTime(utc(2030, 2, 28, 23, 0, 1)); }, "23:00:01 28/02/2030"},
        {"new DS3231 (oscillator-stop flag)", SimulatedRtc::ds3231,
         [](SimulatedRtc& c) { c.setTime(utc(2026, 12, 22, 10, 20, 30)); }, ""},
        {"new DS1307 (halted)", SimulatedRtc::ds1307, [](SimulatedRtc&) {}, ""},
        {"DS1338 with its oscillator-stop flag", SimulatedRtc::ds1307,
         [](SimulatedRtc& c) {
             c.setTime(utc(2026, 12, 22, 10, 20, 30));
             c.reg(0x07) = 0x20;
         },
         ""},
        {"impossible date", SimulatedRtc::ds1307,
         [](SimulatedRtc& c) {
             c.setTime(utc(2026, 12, 22, 10, 20, 30));
             c.reg(4) = 0x31;
             c.reg(5) = 0x04;
         },
         ""},
        {"no chip", SimulatedRtc::ds3231, [](SimulatedRtc& c) { c.setAnswering(false); }, ""},
    };
    for (const auto& c : cases) {
        SimulatedRtc module(c.kind);
        c.prepare(module);
        const std::vector<uint8_t> before(&module.reg(0), &module.reg(0) + module.size());
        SimulatedBus moduleBus(module);
        Rtc moduleRtc(moduleBus);
        ClockCompanion board;
        serial.output.clear();
        board.begin(serial);
        board.useRTC(moduleRtc);
        EXPECT_EQ(board.isTimeSet() ? text(board.now()) : "", c.time) << c.name;
        board.update();
        EXPECT_EQ(moduleBus.writes, 0) << c.name;
        EXPECT_EQ(std::vector<uint8_t>(&module.reg(0), &module.reg(0) + module.size()), before) << c.name;
        EXPECT_EQ(serial.output, startedLine) << c.name;  // and nothing from the RTC
    }
}

TEST_F(Library, TellsTheKindsApartByReadingOnly) {
    struct Case {
        const char* name;
        SimulatedRtc::Kind kind;
        uint8_t fill;  // the DS1307's RAM
        RtcKind expected;
        int second = 30;
    } cases[] = {
        {"DS3231", SimulatedRtc::ds3231, 0, ds3231Rtc},
        {"DS1307, RAM of zeros", SimulatedRtc::ds1307, 0x00, ds1307Rtc},
        {"DS1307, RAM of ones", SimulatedRtc::ds1307, 0xFF, ds1307Rtc},
        {"DS1307, RAM of 0x30", SimulatedRtc::ds1307, 0x30, ds1307Rtc},
        // Zeros after the wrap, as a DS3231's temperature and status may read, at second :00.
        {"DS1307, RAM of zeros, on the minute", SimulatedRtc::ds1307, 0x00, ds1307Rtc, 0},
        {"DS1307, RAM of 0x80, on the minute", SimulatedRtc::ds1307, 0x80, ds1307Rtc, 0},
        {"DS3231 on the minute", SimulatedRtc::ds3231, 0, ds3231Rtc, 0},
        // An MPU-6050's name, 0x68, where its WHO_AM_I register would be read (0x75 is 0x35 here).
        {"DS1307, RAM of 0x68", SimulatedRtc::ds1307, 0x68, ds1307Rtc},
    };
    for (const auto& c : cases) {
        SimulatedRtc module(c.kind);
        module.setTime(utc(2026, 12, 22, 10, 20, c.second));
        if (c.kind == SimulatedRtc::ds1307)
            for (int k = 8; k < 0x40; ++k) module.reg(static_cast<uint8_t>(k)) = c.fill;
        SimulatedBus moduleBus(module);
        Rtc moduleRtc(moduleBus);
        EXPECT_EQ(moduleRtc.probe(), c.expected) << c.name;
        EXPECT_EQ(moduleBus.writes, 0) << c.name;
    }
}

TEST_F(Library, SetsADs3231AndTakesItsTimeFromIt) {
    startWithRtc();
    EXPECT_FALSE(companion.isTimeSet());
    ds3231.reg(0x0E) = 0x1C;
    ds3231.reg(0x07) = 0x45;  // an alarm the sketch set

    EXPECT_EQ(send("T08,05,09,21,03,14*"), "ARDUINO DS3231 set to 08:05:09 21/03/2014 [sync2]\r\n");
    const std::vector<uint8_t> image = {0x09, 0x05, 0x08, 5, 0x21, 0x03, 0x14};
    EXPECT_EQ(std::vector<uint8_t>(&ds3231.reg(0), &ds3231.reg(7)), image);
    EXPECT_EQ(ds3231.reg(0x0F), 0x08);  // oscillator-stop flag cleared, the 32 kHz output kept
    EXPECT_EQ(ds3231.reg(0x0E), 0x1C);
    EXPECT_EQ(ds3231.reg(0x07), 0x45);

    // The time comes from the chip, not from millis().
    ds3231.tick();
    ds3231.tick();
    EXPECT_EQ(nowText(), "08:05:11 21/03/2014");
    EXPECT_STREQ(companion.clockName(), "DS3231");
}

// The seconds may turn between two reads of the probe, whichever: the chip is still told apart.
class TickingBus : public SimulatedBus {
public:
    TickingBus(SimulatedRtc& chip, int tickAfter) : SimulatedBus(chip), chip_(chip), tickAfter_(tickAfter) {}
    bool readRegisters(uint8_t first, uint8_t* values, uint8_t count) override {
        const bool answered = SimulatedBus::readRegisters(first, values, count);
        if (++reads == tickAfter_) chip_.tick();
        return answered;
    }
    int reads = 0;

private:
    SimulatedRtc& chip_;
    int tickAfter_;
};

TEST_F(Library, TellsTheKindsApartWhileTheSecondsTurn) {
    for (const auto kind : {SimulatedRtc::ds3231, SimulatedRtc::ds1307}) {
        for (int tickAfter = 1; tickAfter <= 6; ++tickAfter) {
            SimulatedRtc module(kind);
            module.setTime(utc(2026, 12, 31, 23, 59, 59));  // every time register turns
            if (kind == SimulatedRtc::ds3231) module.reg(0x0F) = 0;
            TickingBus ticking(module, tickAfter);
            Rtc moduleRtc(ticking);
            EXPECT_EQ(moduleRtc.probe(), kind == SimulatedRtc::ds3231 ? ds3231Rtc : ds1307Rtc)
                << "a turn after read " << tickAfter;
        }
    }
}

// A DS1307 whose RAM reads as a DS3231's would, past the wrap, but for one thing only a DS3231
// keeps: each of them tells.
TEST_F(Library, ADs1307ThatLooksLikeADs3231ButForOneThingStaysADs1307) {
    const struct {
        const char* name;
        uint8_t status;       // RAM 0x0F
        uint8_t temperature;  // RAM 0x12, a DS3231's temperature low byte
    } cases[] = {{"status bit 4 set", 0x10, 0x40}, {"temperature's low bits set", 0x00, 0x41}};
    for (const auto& c : cases) {
        SimulatedRtc module(SimulatedRtc::ds1307);
        module.setTime(utc(2026, 12, 22, 10, 20, 30));
        module.reg(0x0F) = c.status;
        module.reg(0x11) = 0x19;
        module.reg(0x12) = c.temperature;
        for (uint8_t k = 0; k < 8; ++k) module.reg(static_cast<uint8_t>(0x13 + k)) = module.reg(k);
        SimulatedBus moduleBus(module);
        Rtc moduleRtc(moduleBus);
        EXPECT_EQ(moduleRtc.probe(), ds1307Rtc) << c.name;
    }
}

// Another chip at 0x68, as a register file with its own pointer rules.
class OtherChip : public RtcBus {
public:
    // `wrapAfter`: the last register, after which the pointer goes back to 0 (none: it goes on,
    // and reads past the end give 0).
    OtherChip(std::vector<uint8_t> registers, int wrapAfter)
        : registers_(std::move(registers)), wrapAfter_(wrapAfter) {}

    bool readRegisters(uint8_t first, uint8_t* values, uint8_t count) override {
        unsigned at = first;
        for (uint8_t k = 0; k < count; ++k) {
            values[k] = at < registers_.size() ? registers_[at] : 0;
            at = static_cast<int>(at) == wrapAfter_ ? 0 : at + 1;
        }
        return true;
    }
    bool writeRegisters(uint8_t, const uint8_t*, uint8_t) override {
        ++writes;
        return true;
    }

    std::vector<uint8_t> registers_;
    int wrapAfter_;
    int writes = 0;
};

// Chips that share the address and are no clock of ours are never written: the board keeps its
// own time, and says so.
TEST_F(Library, LeavesOtherChipsAtTheAddressAlone) {
    // An MPU-6050 motion sensor as it powers up: asleep, its data zero, its name at 0x75.
    std::vector<uint8_t> mpu6050(0x76, 0);
    mpu6050[0x6B] = 0x40;
    mpu6050[0x75] = 0x68;
    // A PCF8523 RTC as it powers up: its seconds at 0x03 with the oscillator-stop flag, its
    // pointer wrapping after 0x13.
    std::vector<uint8_t> pcf8523(0x14, 0);
    pcf8523[0x02] = 0xE0;
    pcf8523[0x03] = 0x80;
    pcf8523[0x06] = 0x01;
    pcf8523[0x08] = 0x01;
    // A chip that wraps as a DS1307 does, after 0x3F, but sets a bit at 0x07 that a DS1307 keeps clear.
    std::vector<uint8_t> wrapsAt3F(0x40, 0);
    wrapsAt3F[0x07] = 0x40;
    const struct {
        const char* name;
        OtherChip chip;
    } cases[] = {
        {"MPU-6050", {mpu6050, -1}}, {"PCF8523", {pcf8523, 0x13}}, {"not a DS1307", {wrapsAt3F, 0x3F}}};
    for (const auto& c : cases) {
        OtherChip chip = c.chip;
        Rtc other(chip);
        ClockCompanion board;
        serial.output.clear();
        serial.input.clear();
        serial.taken = 0;
        startQuietly(board, serial);
        board.useRTC(other);
        EXPECT_EQ(other.kind(), otherChip) << c.name;
        serial.output.clear();
        serial.input = "T10,20,30,22,12,26*";
        serial.taken = 0;
        board.update();
        EXPECT_EQ(serial.output,
                  "ARDUINO clock set to 10:20:30 22/12/2026 (0x68 is no DS1307 or DS3231) [sync2]\r\n")
            << c.name;
        EXPECT_EQ(chip.writes, 0) << c.name;
        EXPECT_EQ(chip.registers_, c.chip.registers_) << c.name;
    }
}

TEST_F(Library, SetsADs1307AndLeavesItsRamAlone) {
    SimulatedBus bus1307(ds1307);
    Rtc rtc1307(bus1307);
    begin();
    companion.useRTC(rtc1307);
    for (int k = 8; k < 0x40; ++k) ds1307.reg(static_cast<uint8_t>(k)) = static_cast<uint8_t>(k * 7);
    ds1307.reg(7) = 0x10;  // square-wave output on

    EXPECT_EQ(send("T23,59,59,31,12,99*"), "ARDUINO DS1307 set to 23:59:59 31/12/2099 [sync2]\r\n");
    EXPECT_EQ(ds1307.reg(0), 0x59);  // clock-halt bit clear: the oscillator runs
    EXPECT_EQ(ds1307.reg(2), 0x23);  // 24-hour mode
    EXPECT_EQ(ds1307.reg(7), 0x10);
    for (int k = 8; k < 0x40; ++k)
        EXPECT_EQ(ds1307.reg(static_cast<uint8_t>(k)), static_cast<uint8_t>(k * 7));
}

TEST_F(Library, FallsBackToMillisWhenTheRtcStopsAnswering) {
    startWithRtc();
    send("T10,00,00,22,12,26*");
    setMillis(2000);
    ds3231.tick();
    EXPECT_EQ(nowText(), "10:00:01 22/12/2026");

    ds3231.setAnswering(false);
    EXPECT_EQ(nowText(), "10:00:01 22/12/2026");
    setMillis(4000);
    EXPECT_EQ(nowText(), "10:00:03 22/12/2026");
    EXPECT_STREQ(companion.clockName(), "clock");
    EXPECT_EQ(send("T10,05,00,22,12,26*"),
              "ARDUINO clock set to 10:05:00 22/12/2026 (no RTC answers) [sync2]\r\n");

    // Plugged back in: the next message uses it again.
    ds3231.setAnswering(true);
    EXPECT_EQ(send("T10,06,00,22,12,26*"), "ARDUINO DS3231 set to 10:06:00 22/12/2026 [sync2]\r\n");
}

// One failed read of the RTC does not give it up: a second later the time comes from it again.
TEST_F(Library, AFailedRtcReadIsTriedAgainASecondLater) {
    startWithRtc();
    send("T10,00,00,22,12,26*");
    ds3231.setAnswering(false);
    EXPECT_EQ(nowText(), "10:00:00 22/12/2026");
    EXPECT_STREQ(companion.clockName(), "clock");
    ds3231.setAnswering(true);
    for (int k = 0; k < 3; ++k) ds3231.tick();    // the chip runs on; millis() does not
    EXPECT_EQ(nowText(), "10:00:00 22/12/2026");  // not yet
    setMillis(2100);
    EXPECT_EQ(nowText(), "10:00:03 22/12/2026");  // from the chip
    EXPECT_STREQ(companion.clockName(), "DS3231");
}

TEST_F(Library, WithoutAnRtcTheAnswerSaysSo) {
    ds3231.setAnswering(false);
    startWithRtc();
    EXPECT_EQ(send("T10,00,00,22,12,26*"),
              "ARDUINO clock set to 10:00:00 22/12/2026 (no RTC answers) [sync2]\r\n");
    setMillis(2500);
    EXPECT_EQ(nowText(), "10:00:01 22/12/2026");
    // A module plugged in later is looked for again, and used, at the next message.
    ds3231.setAnswering(true);
    EXPECT_EQ(send("T10,00,05,22,12,26*"), "ARDUINO DS3231 set to 10:00:05 22/12/2026 [sync2]\r\n");
}

// Each good read of the RTC sets the board's own clock too: when the bus is cut, the time goes on
// from the RTC's last, not from the message's.
TEST_F(Library, TheBoardsClockFollowsTheRtc) {
    startWithRtc();
    send("T10,00,00,22,12,26*");
    for (int k = 0; k < 5; ++k) ds3231.tick();  // the RTC gains 5 s on millis()
    EXPECT_EQ(nowText(), "10:00:05 22/12/2026");
    ds3231.setAnswering(false);
    EXPECT_EQ(nowText(), "10:00:05 22/12/2026");
    setMillis(2000);
    EXPECT_EQ(nowText(), "10:00:06 22/12/2026");
}

// An Rtc that was never probed writes nothing.
TEST_F(Library, AnRtcNeverProbedIsNeverWritten) {
    Rtc fresh(bus);
    DateTime time;
    time.year = 2026, time.month = 12, time.day = 22, time.hour = 10, time.minute = 0, time.second = 0;
    EXPECT_FALSE(fresh.write(time));
    EXPECT_EQ(bus.writes, 0);
}

// What useRTC() says it found, and what the answer to the PC then names.
TEST_F(Library, UseRtcSaysWhatItFound) {
    std::vector<uint8_t> mpu6050(0x76, 0);
    mpu6050[0x6B] = 0x40;
    mpu6050[0x75] = 0x68;
    using Kind = ClockCompanion::ClockKind;
    struct Case {
        const char* name;
        int chip;  // 0 none, 1 DS1307, 2 DS3231, 3 an MPU-6050; each new: never set
        bool found;
        Kind kind;  // as soon as it was found, before the PC sets it
        const char* clockName;
        const char* answer;
    } cases[] = {
        {"no chip", 0, false, ClockCompanion::boardClock, "clock",
         "ARDUINO clock set to 10:20:30 22/12/2026 (no RTC answers) [sync2]\r\n"},
        {"DS1307", 1, true, ClockCompanion::ds1307Clock, "DS1307",
         "ARDUINO DS1307 set to 10:20:30 22/12/2026 [sync2]\r\n"},
        {"DS3231", 2, true, ClockCompanion::ds3231Clock, "DS3231",
         "ARDUINO DS3231 set to 10:20:30 22/12/2026 [sync2]\r\n"},
        {"MPU-6050", 3, false, ClockCompanion::boardClock, "clock",
         "ARDUINO clock set to 10:20:30 22/12/2026 (0x68 is no DS1307 or DS3231) [sync2]\r\n"},
    };
    for (const auto& c : cases) {
        SimulatedRtc module(c.chip == 1 ? SimulatedRtc::ds1307 : SimulatedRtc::ds3231);
        module.setAnswering(c.chip == 1 || c.chip == 2);
        SimulatedBus moduleBus(module);
        OtherChip other(mpu6050, -1);
        Rtc moduleRtc(c.chip == 3 ? static_cast<RtcBus&>(other) : moduleBus);
        TestPort port;
        ClockCompanion board;
        startQuietly(board, port);
        EXPECT_EQ(board.useRTC(moduleRtc), c.found) << c.name;
        EXPECT_FALSE(board.isTimeSet()) << c.name;
        EXPECT_EQ(board.clockKind(), c.kind) << c.name;
        EXPECT_STREQ(board.clockName(), c.clockName) << c.name;
        port.output.clear();
        port.input = "T10,20,30,22,12,26*";
        board.update();
        EXPECT_EQ(port.output, c.answer) << c.name;
        EXPECT_EQ(board.clockKind(), c.kind) << c.name;
        EXPECT_LE(port.output.size(), 99u) << c.name;  // one read of the PC
        EXPECT_EQ(other.writes, 0) << c.name;
    }
}

// The object is the sketch's own input: every byte that is no part of a time message, in the order
// it came, the answer to a message at once.
TEST_F(Library, HandsTheSketchEveryByteThatIsNoTimeMessage) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string bytes;
        std::string sketchReads;
        std::string answer;  // "" for none
    } cases[] = {
        {"a plain byte", "?", "?", ""},
        {"bytes of any value", "\x00\xff\r\n"s, "\x00\xff\r\n"s, ""},
        {"a T that begins nothing", "T\r\n", "T\r\n", ""},
        {"a message between commands", "?T10,20,30,22,12,26*l", "?l",
         "ARDUINO clock set to 10:20:30 22/12/2026 [sync2]\r\n"},
        {"a broken message, with the byte that broke it", "T10,20,3x0,22", "T10,20,3x0,22", ""},
        {"a T that starts afresh", "T10,2T10,20,30,22,12,26*", "T10,2",
         "ARDUINO clock set to 10:20:30 22/12/2026 [sync2]\r\n"},
        {"a message out of range, whole", "T24,00,00,01,01,20*!", "T24,00,00,01,01,20*!", ""},
    };
    for (const auto& c : cases) {
        TestPort port;
        ClockCompanion board;
        startQuietly(board, port);
        port.output.clear();
        std::string read;
        // A byte at a time, the sketch reading in between, as a loop() does.
        for (const char byte : c.bytes) {
            port.input += byte;
            board.update();
            while (board.available() > 0) {
                EXPECT_EQ(board.peek(), static_cast<unsigned char>(board.peek())) << c.name;
                read += static_cast<char>(board.read());
            }
        }
        setMillis(millis() + ClockCompanion::holdMs);  // what was held is handed on after the hold
        while (board.available() > 0) read += static_cast<char>(board.read());
        EXPECT_EQ(read, c.sketchReads) << c.name;
        EXPECT_EQ(port.output, c.answer) << c.name;
        EXPECT_EQ(board.read(), -1) << c.name;
    }
}

// A T alone is held while a message may be coming: handed on once no byte has come for the hold,
// however seldom loop() runs; not while the message's bytes keep coming.
TEST_F(Library, HoldsAByteThatMayBeginAMessageForTheHoldOnly) {
    begin();
    // The hold is counted on millis()' low 16 bits: across their wrap (every 65.5 s) and millis()'
    // own too.
    for (const unsigned long typedAt : {1000UL, 65530UL, 0xFFFFFFF0UL}) {
        setMillis(typedAt);
        send("T");
        setMillis(typedAt + ClockCompanion::holdMs - 1);
        EXPECT_EQ(companion.available(), 0) << typedAt;
        setMillis(typedAt + ClockCompanion::holdMs);
        EXPECT_EQ(companion.available(), 1) << typedAt;
        EXPECT_EQ(companion.read(), 'T') << typedAt;
    }

    // A message whose bytes come as slowly as a loop() of 100 ms reads them is still one.
    setMillis(5000);
    const std::string message = "T10,20,30,22,12,26*";
    std::string answers;
    for (std::size_t k = 0; k < message.size(); k += 5) {
        setMillis(millis() + 100);
        answers += send(message.substr(k, 5));
    }
    EXPECT_EQ(answers, "ARDUINO clock set to 10:20:30 22/12/2026 [sync2]\r\n");
    EXPECT_EQ(companion.available(), 0);
}

std::string letters(std::size_t count) {
    std::string bytes;
    for (std::size_t k = 0; k < count; ++k) bytes += static_cast<char>('a' + k % 26);
    return bytes;
}

// A sketch that reads from the object keeps every byte that the core's receive buffer would have
// kept for it (63 on an AVR board), however long loop() waits between its reads: the library takes
// what its room holds, 32 bytes, and leaves the rest in the core's buffer. A time message among
// them takes none of that room and is answered as soon as the library reads it.
TEST_F(Library, TheSketchKeepsWhatTheCoresBufferWouldHaveKept) {
    const std::string message = "T10,20,30,22,12,26*";
    const std::string answer = "ARDUINO clock set to 10:20:30 22/12/2026 [sync2]\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // each arrives, then loop() runs once without reading
        bool answeredAtOnce;              // the answer out before the sketch reads a byte
        int leftInCore;                   // bytes in the core's buffer when the sketch reads
    } cases[] = {
        {"a line of 44", {letters(42) + "\r\n"}, false, 12},
        {"a line of 58", {letters(56) + "\r\n"}, false, 26},
        {"the core's whole buffer", {letters(63)}, false, 31},
        {"forty commands", {std::string(40, '?')}, false, 8},
        {"a message among 60 bytes", {letters(30), message, letters(30)}, true, 28},
        {"a message behind 31 bytes", {letters(31) + message}, true, 0},
        {"a message read in two looks behind 31 bytes",
         {letters(31) + message.substr(0, 17), message.substr(17)},
         true,
         0},
        {"a message behind a full room waits for the sketch", {letters(32) + message}, false, 19},
    };
    for (const auto& c : cases) {
        TestPort port;
        ClockCompanion board;
        startQuietly(board, port);
        board.available();  // from its first loop()
        port.output.clear();
        std::string sent;
        for (const std::string& piece : c.pieces) {
            port.receive(piece);
            sent += piece;
            board.update();
            board.available();  // a sketch that reads from the object looks in every loop()
        }
        EXPECT_EQ(port.output, c.answeredAtOnce ? answer : "") << c.name;
        EXPECT_EQ(port.available(), c.leftInCore) << c.name;
        std::string read;
        while (board.available() > 0) read += static_cast<char>(board.read());
        const std::size_t at = sent.find(message);
        const bool hasMessage = at != std::string::npos;
        if (hasMessage) sent.erase(at, message.size());
        EXPECT_EQ(read, sent) << c.name;
        EXPECT_EQ(port.output, hasMessage ? answer : "") << c.name;
    }
}

// A sketch that never reads from the object (the Companion example) keeps no more than the room,
// the newest bytes: the library reads on, so that it keeps finding the PC's messages.
TEST_F(Library, ASketchThatNeverReadsLosesItsOldestBytesAndNoMessage) {
    begin();
    const std::string noise = letters(100);
    EXPECT_EQ(send(noise + "T10,20,30,22,12,26*" + noise.substr(0, 40)),
              "ARDUINO clock set to 10:20:30 22/12/2026 [sync2]\r\n");
    // Full, with 18 bytes of a message held: the message still completes.
    send(noise.substr(0, MessageSieve::capacity - 18) + "T10,20,30,23,12,2");
    EXPECT_EQ(send("6*"), "ARDUINO clock set to 10:20:30 23/12/2026 [sync2]\r\n");
    std::string read;
    while (companion.available() > 0) read += static_cast<char>(companion.read());
    EXPECT_EQ(read, noise.substr(0, MessageSieve::capacity - 18));
}

// A command library given a Stream reads from the object, whole lines, with the PC's time message
// among them taken out and answered.
TEST_F(Library, ACommandLibraryGivenTheObjectGetsItsLinesWhole) {
    begin();
    static std::vector<std::string> heard;
    heard.clear();
    StreamCommands commands(&companion);
    commands.addCommand(
        "led", [](StreamCommands&, const std::string& arguments) { heard.push_back("led " + arguments); });
    commands.setDefaultHandler([](StreamCommands& sender, const std::string& line) {
        heard.push_back("? " + line);
        sender.stream()->print("what?\r\n");
    });
    const std::vector<std::string> pieces = {"led o", "n\r\nledT10,20,30,22,12,26*", " off\r\nhelp\r", "\n"};
    for (const std::string& piece : pieces) {
        serial.receive(piece);
        companion.update();
        commands.readCommands();
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"led on", "led off", "? help"}));
    EXPECT_EQ(serial.output, "ARDUINO clock set to 10:20:30 22/12/2026 [sync2]\r\nwhat?\r\n");
}

// Bytes `every` ms apart from `first` ms after begin(), the letters a to z again and again.
std::vector<std::pair<unsigned long, std::string>> stream(unsigned long first, unsigned long every,
                                                          int count) {
    std::vector<std::pair<unsigned long, std::string>> bytes;
    for (int k = 0; k < count; ++k)
        bytes.emplace_back(first + static_cast<unsigned long>(k) * every,
                           std::string(1, static_cast<char>('a' + k % 26)));
    return bytes;
}
std::string alphabet(int from, int to) {
    std::string text;
    for (int k = from; k < to; ++k) text += static_cast<char>('a' + k % 26);
    return text;
}

// After begin(), until the line has first been quiet for 10 ms, what comes may be the tail of the
// PC's message that the board's reset cut, garbled: not handed on, so that a sketch that answers
// each unknown byte does not keep the PC from its answer. A time message among it still counts,
// and a terminal's reply to the start-up line (25 ms on the line) is the sketch's. A tail is at
// most 18 bytes, back to back: no more is dropped, and a steady stream from the PC (a 60 Hz
// host's byte every 16 ms, or bytes back to back) reaches the sketch but for its first bytes.
TEST(LibraryStart, BytesBeforeTheLineIsFirstQuietAreNoiseATailsLengthAtMost) {
    using namespace std::string_literals;
    const std::string garbled = "\xf8\x80\x86\x98\xe0\xf8\x06\x98\x80\xf8\x80\x86\x98\xe0\x1e\x98\xf8\x80"s;
    const std::string message = "T10,20,30,22,12,26*";
    const std::string answer = "ARDUINO clock set to 10:20:30 22/12/2026 [sync2]\r\n";
    auto behind = [](std::vector<std::pair<unsigned long, std::string>> first,
                     const std::vector<std::pair<unsigned long, std::string>>& then) {
        first.insert(first.end(), then.begin(), then.end());
        return first;
    };
    struct Case {
        const char* name;
        std::vector<std::pair<unsigned long, std::string>> bytes;  // ms after begin(); 0: before it
        std::string sketchReads;
        std::string answer;
    } cases[] = {
        {"a cut message, then a command", {{2, garbled}, {80, "?"}}, "?", ""},
        {"a time message right behind the noise", {{2, garbled + message}}, "", answer},
        {"the noise a byte a millisecond",
         {{1, "\x80"}, {2, "\xf8"}, {3, "\x80"}, {4, "\x98"}, {60, "l"}},
         "l",
         ""},
        {"a T at the noise's end", {{2, garbled.substr(0, 16) + "T1"}, {90, "?"}}, "?", ""},
        {"no noise: a command once the line has been quiet", {{11, "?"}}, "?", ""},
        {"a reply to the start-up line", {{26, "?"}}, "?", ""},
        {"a command before that is taken for noise", {{5, "?"}, {80, "l"}}, "l", ""},
        {"a pause within the noise shorter than the quiet",
         {{2, garbled.substr(0, 14)}, {9, "\xf8\x80"}, {80, "?"}},
         "?",
         ""},
        // What the issue's sketches met: none of 500 bytes a 60 Hz host sent after a reset.
        {"a byte every 16 ms behind the noise", behind({{1, garbled}}, stream(16, 16, 12)), alphabet(0, 12),
         ""},
        {"a byte every 16 ms from the start", stream(0, 16, 12), alphabet(1, 12), ""},
        {"bytes back to back from the start, never quiet", stream(1, 1, 60), alphabet(18, 60), ""},
        {"a byte every 5 ms from the start", stream(0, 5, 30), alphabet(18, 30), ""},
        {"bytes that waited in the core's buffer for begin()", {{0, alphabet(0, 40)}}, alphabet(18, 40), ""},
    };
    for (const auto& c : cases) {
        TestPort port;
        ClockCompanion board;
        setMillis(5000);
        board.begin(port);
        std::string read;
        auto next = c.bytes.begin();
        for (unsigned long ms = 0; ms <= 200; ++ms) {
            setMillis(5000 + ms);
            for (; next != c.bytes.end() && next->first == ms; ++next) port.input += next->second;
            board.update();
            while (board.available() > 0) read += static_cast<char>(board.read());
        }
        EXPECT_EQ(read, c.sketchReads) << c.name;
        EXPECT_EQ(port.output, startedLine + c.answer) << c.name;
    }
}

// The start-up line goes out at the library's first look at the port, not in begin(): a
// Serial.begin() after begin() would keep it in the core's send buffer until the next write.
TEST(LibraryStart, TheStartUpLineGoesAtTheFirstLookAtThePort) {
    const struct {
        const char* name;
        void (*look)(ClockCompanion&);
    } cases[] = {
        {"update()", [](ClockCompanion& board) { board.update(); }},
        {"available()", [](ClockCompanion& board) { board.available(); }},
        {"read()", [](ClockCompanion& board) { board.read(); }},
        {"peek()", [](ClockCompanion& board) { board.peek(); }},
        {"waitForTime()", [](ClockCompanion& board) { board.waitForTime(0); }},
    };
    for (const auto& c : cases) {
        TestPort port;
        ClockCompanion board;
        board.begin(port);
        EXPECT_EQ(port.output, "") << c.name;
        c.look(board);
        EXPECT_EQ(port.output, startedLine) << c.name;
        board.update();
        EXPECT_EQ(port.output, startedLine) << c.name;  // once
    }
}

// What the object prints goes to the port, flush() too.
TEST_F(Library, PrintsToThePort) {
    // Before begin() there is no port yet: nothing goes out, and nothing breaks.
    EXPECT_EQ(companion.print("early"), 0u);
    companion.flush();
    begin();
    companion.print("clock ");
    companion.write(static_cast<uint8_t>('!'));
    companion.flush();
    EXPECT_EQ(serial.output, "clock !");
    EXPECT_EQ(serial.flushes, 1);
}

// A time library's sync, as the README shows it: the time is handed over at once, right.
TEST_F(Library, TheTimeArrivedIsRightAtOnceForATimeLibrary) {
    begin();
    uint32_t libraryTime = 0;  // what a time library's setTime() was given
    const auto loop = [&] {
        companion.update();
        if (companion.timeChanged()) libraryTime = companion.unixTime();
    };
    loop();
    EXPECT_EQ(libraryTime, 0u);
    serial.input += "T10,20,30,22,12,26*";
    loop();
    EXPECT_EQ(libraryTime, 1797934830u);
    setMillis(1999);
    loop();
    EXPECT_EQ(libraryTime, 1797934830u);  // once per message
}

// The library as a time library's sync provider instead: asked in setup(), before the PC's time has
// come, it has none, and the time library asks again only after its interval, 300 s later. The
// README's pattern sets it as the time comes.
ClockCompanion* provider = nullptr;
uint32_t fromTheLibrary() { return provider->unixTime(); }

TEST_F(Library, AsASyncProviderTheTimeComesAfterTheTimeLibrarysInterval) {
    begin();
    provider = &companion;
    TimeLibraryStandIn asProvider;
    TimeLibraryStandIn byThePattern;
    asProvider.setSyncProvider(fromTheLibrary);  // in setup()
    const unsigned long start = millis();
    const auto loop = [&] {
        companion.update();
        if (companion.timeChanged()) byThePattern.setTime(companion.unixTime());
    };
    loop();
    setMillis(start + 1500);
    serial.input += "T10,20,30,22,12,26*";
    loop();
    EXPECT_EQ(byThePattern.timeStatus(), TimeLibraryStandIn::timeSet);
    EXPECT_EQ(byThePattern.now(), 1797934830u);
    for (const unsigned long after : {2000UL, 299000UL}) {
        setMillis(start + after);
        loop();
        EXPECT_EQ(asProvider.timeStatus(), TimeLibraryStandIn::timeNotSet) << after;
    }
    setMillis(start + 300000);
    loop();
    EXPECT_EQ(asProvider.timeStatus(), TimeLibraryStandIn::timeSet);
    EXPECT_EQ(asProvider.now(), byThePattern.now());
}

// waitForTime(): in setup(), it waits for the PC's time up to its limit, answers it, and returns as
// soon as it came.
TEST_F(Library, WaitForTimeReturnsOnTheMessageOrAtItsLimit) {
    struct Case {
        const char* name;
        long messageAfter;  // ms after the call; -1: none
        bool rtcRunning;
        bool result;
        unsigned long returnsAfter;
    } cases[] = {
        {"message after 120 ms", 120, false, true, 120},
        {"message already there", 0, false, true, 0},
        {"no message", -1, false, false, 500},
        {"no message, a running RTC", -1, true, true, 500},
    };
    for (const auto& c : cases) {
        SimulatedRtc module(SimulatedRtc::ds3231);
        if (c.rtcRunning) {
            module.setTime(utc(2026, 12, 22, 10, 0, 0));
            module.reg(0x0F) = 0;
        }
        SimulatedBus moduleBus(module);
        Rtc moduleRtc(moduleBus);
        TestPort port;
        ClockCompanion board;
        setMillis(1000);
        startQuietly(board, port);
        board.useRTC(moduleRtc);
        port.output.clear();
        laterPort = &port;
        if (c.messageAfter >= 0) later.push_back({1000 + c.messageAfter, "T10,20,30,22,12,26*"});
        if (c.messageAfter == 0) yield();
        const unsigned long start = millis();
        EXPECT_EQ(board.waitForTime(500), c.result) << c.name;
        EXPECT_EQ(millis() - start, c.returnsAfter) << c.name;
        EXPECT_EQ(port.output.find("ARDUINO") == 0, c.messageAfter >= 0) << c.name << ": " << port.output;
        EXPECT_EQ(board.timeChanged(), c.messageAfter >= 0) << c.name;  // for loop() to see
        later.clear();
        laterPort = nullptr;
    }
}

// adjust(): the sketch's own time (a GPS, buttons) sets the board's clock and an identified RTC
// only; a date that does not exist is refused and changes nothing.
TEST_F(Library, AdjustSetsTheClockAndOnlyAnIdentifiedRtc) {
    std::vector<uint8_t> mpu6050(0x76, 0);
    mpu6050[0x75] = 0x68;
    struct Case {
        const char* name;
        DateTime time;
        bool accepted;
        int chip;  // 0 DS3231, 1 an MPU-6050
    } cases[] = {
        {"a date, a DS3231", at(2027, 5, 6, 7, 8, 9), true, 0},
        {"a date, an MPU-6050", at(2027, 5, 6, 7, 8, 9), true, 1},
        {"29 February 2027", at(2027, 2, 29, 7, 8, 9), false, 0},
        {"hour 24", at(2027, 5, 6, 24, 0, 0), false, 0},
        {"year 2100", at(2100, 1, 1), false, 0},
        {"month 0", at(2027, 0, 6), false, 1},
    };
    for (const auto& c : cases) {
        SimulatedRtc module(SimulatedRtc::ds3231);
        module.setTime(utc(2026, 12, 22, 10, 20, 30));
        module.reg(0x0F) = 0;
        SimulatedBus moduleBus(module);
        OtherChip other(mpu6050, -1);
        Rtc moduleRtc(c.chip == 1 ? static_cast<RtcBus&>(other) : moduleBus);
        TestPort port;
        ClockCompanion board;
        board.begin(port);
        board.useRTC(moduleRtc);
        EXPECT_EQ(board.adjust(c.time), c.accepted) << c.name;
        const std::string expected = c.accepted ? text(c.time) : (c.chip == 0 ? "10:20:30 22/12/2026" : "");
        EXPECT_EQ(board.isTimeSet() ? text(board.now()) : "", expected) << c.name;
        if (c.chip == 0) {
            EXPECT_EQ(module.text(), c.accepted ? text(c.time) : "10:20:30 22/12/2026") << c.name;
        }
        EXPECT_EQ(other.writes, 0) << c.name;
        EXPECT_EQ(port.output, "") << c.name;         // no word to the PC
        EXPECT_FALSE(board.timeChanged()) << c.name;  // not the PC's time
    }
}

// The PC's messages and what each does. A message on the second ('#') that names a time within a
// second and a half of the board's clock only moves the clock's phase (the next second turns a
// second after its last byte), and the RTC's, on an identified chip only: no answer, but
// timeChanged() for a time library. One further off is a new time, answered, as is every time
// message ('*'): the search sends it again when it saw no answer, and each one is answered.
TEST_F(Library, EachMessageSetsThePhaseOrANewTimeByItsKindAndDistance) {
    std::vector<uint8_t> mpu6050(0x76, 0);
    mpu6050[0x75] = 0x68;
    // phaseBack: the PC's second began at the look before, as early as the message can have come.
    enum Outcome { phase, phaseBack, answered, nothing };
    struct Case {
        const char* name;
        unsigned long after;  // ms after the first message (10:00:00 at 1000)
        const char* message;
        int chip;             // 0 none, 1 DS3231, 2 an MPU-6050
        unsigned long pause;  // ms since the last look at the port, 0: none
        Outcome outcome;
        const char* answer;  // "" for none
    } cases[] = {
        {"a second ahead", 700, "T10,00,01,22,12,26#", 0, 0, phase, ""},
        {"the same second", 300, "T10,00,00,22,12,26#", 0, 0, phase, ""},
        {"1.4 s ahead", 600, "T10,00,02,22,12,26#", 0, 0, phase, ""},
        {"a DS3231 in use", 700, "T10,00,01,22,12,26#", 1, 0, phase, ""},
        {"an MPU-6050 at 0x68", 700, "T10,00,01,22,12,26#", 2, 0, phase, ""},
        {"a minute later", 60300, "T10,01,00,22,12,26#", 0, 0, phase, ""},
        {"a loop() of 100 ms", 700, "T10,00,01,22,12,26#", 0, 100, phase, ""},
        {"a loop() of 900 ms", 1700, "T10,00,02,22,12,26#", 0, 900, phase, ""},
        {"a loop() of 100 ms, the clock 300 ms ahead", 1300, "T10,00,01,22,12,26#", 0, 100, phaseBack, ""},
        {"a loop() of 100 ms, the clock 50 ms ahead", 1050, "T10,00,01,22,12,26#", 0, 100, nothing, ""},
        {"two seconds ahead", 0, "T10,00,02,22,12,26#", 0, 0, answered,
         "ARDUINO clock set to 10:00:02 22/12/2026 [sync2]\r\n"},
        {"two seconds behind", 100, "T09,59,58,22,12,26#", 1, 0, answered,
         "ARDUINO DS3231 set to 09:59:58 22/12/2026 [sync2]\r\n"},
        {"after a second without a look", 1500, "T10,00,02,22,12,26#", 0, 1000, nothing, ""},
        {"the search's message again", 700, "T10,00,01,22,12,26*", 0, 0, answered,
         "ARDUINO clock set to 10:00:01 22/12/2026 [sync2]\r\n"},
        {"the search's message, the same second", 300, "T10,00,00,22,12,26*", 1, 0, answered,
         "ARDUINO DS3231 set to 10:00:00 22/12/2026 [sync2]\r\n"},
    };
    for (const auto& c : cases) {
        SimulatedRtc module(SimulatedRtc::ds3231);
        SimulatedBus moduleBus(module);
        OtherChip other(mpu6050, -1);
        Rtc moduleRtc(c.chip == 2 ? static_cast<RtcBus&>(other) : moduleBus);
        TestPort port;
        ClockCompanion board;
        setMillis(1000);
        board.begin(port);
        if (c.chip != 0) board.useRTC(moduleRtc);
        port.input = "T10,00,00,22,12,26*";
        board.update();
        ASSERT_TRUE(board.timeChanged()) << c.name;
        ASSERT_TRUE(board.newTimeArrived()) << c.name;
        const int writesBefore = moduleBus.writes;
        const unsigned long moment = 1000 + c.after;
        for (unsigned long look = 1000; look + 500 < moment - c.pause; look += 500) {
            setMillis(look);  // a loop() that keeps the clock up
            board.update();
        }
        setMillis(moment - c.pause);
        board.update();
        board.timeChanged();
        setMillis(moment);
        port.output.clear();
        port.input += c.message;
        board.update();
        EXPECT_EQ(port.output, c.answer) << c.name;
        EXPECT_EQ(board.timeChanged(), c.outcome != nothing) << c.name;
        EXPECT_EQ(board.newTimeArrived(), c.outcome == answered) << c.name;
        const std::string message = c.message;
        const DateTime set = at(2026, 12, 22, static_cast<uint8_t>(std::stoi(message.substr(1, 2))),
                                static_cast<uint8_t>(std::stoi(message.substr(4, 2))),
                                static_cast<uint8_t>(std::stoi(message.substr(7, 2))));
        if (c.outcome != answered && c.outcome != nothing && c.chip == 1) {
            EXPECT_EQ(module.text(), text(set)) << c.name;
        }
        if (c.outcome != nothing) {
            // The next second turns a second after the message's last byte (or the look before).
            const unsigned long begun = c.outcome == phaseBack ? moment - c.pause : moment;
            setMillis(begun + 999);
            EXPECT_EQ(text(board.now()), text(set)) << c.name;
            setMillis(begun + 1000);
            if (c.chip == 1) module.tick();  // its second, counted from the write
            EXPECT_EQ(text(board.now()), text(dateTimeAt(secondsSince2000(set) + 1))) << c.name;
            if (c.outcome == phase) {
                EXPECT_EQ(moduleBus.writes - writesBefore, c.chip == 1 ? 1 : 0) << c.name;
            }
        } else {
            // Nothing moved: the clock turns on the first message's grid.
            setMillis(moment + 1100);
            EXPECT_EQ(text(board.now()), text(dateTimeAt(secondsSince2000(at(2026, 12, 22, 10, 0, 0)) +
                                                         static_cast<uint32_t>((c.after + 1100) / 1000))))
                << c.name;
            EXPECT_EQ(moduleBus.writes, writesBefore) << c.name;
        }
        EXPECT_EQ(other.writes, 0) << c.name;
    }
}

TEST(SimulatedRtc, CountsWithATrueCalendar) {
    struct Case {
        std::tm before;
        const char* after;
    } cases[] = {
        {utc(2025, 12, 31, 23, 59, 59), "00:00:00 01/01/2026"},
        {utc(2028, 2, 28, 23, 59, 59), "00:00:00 29/02/2028"},
        {utc(2027, 2, 28, 23, 59, 59), "00:00:00 01/03/2027"},
        {utc(2026, 4, 30, 23, 59, 59), "00:00:00 01/05/2026"},
    };
    for (const auto& c : cases) {
        SimulatedRtc chip(SimulatedRtc::ds1307);
        chip.setTime(c.before);
        chip.tick();
        EXPECT_EQ(chip.text(), c.after);
    }
    SimulatedRtc halted(SimulatedRtc::ds1307);
    halted.tick();
    EXPECT_EQ(halted.text(), "not set");
}

}  // namespace
