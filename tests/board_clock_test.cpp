// The companion sketch's logic, compiled for the PC.
#include "board_clock.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

// Checks the calendar conversion, the time message parser and the companion's timed output without
// a board. The calendar tests turn a count of seconds since 2000 into date fields and back, and
// compare the fields with the system's calendar or with fixed text. The parser tests feed messages
// one character at a time. The companion tests pass in the millisecond count themselves, so hours
// or a counter wrap need no real waiting; a message must be received before the companion has
// anything to send.
DateTime at(uint16_t year, uint8_t month, uint8_t day, uint8_t hour = 0, uint8_t minute = 0,
            uint8_t second = 0) {
    return DateTime{year, month, day, hour, minute, second};
}

std::string text(const DateTime& time) {
    // Holds exactly "HH:MM:SS DD/MM/YYYY", 19 characters, and the terminating null.
    char out[20];
    formatDateTime(time, out);
    return out;
}

TEST(BoardCalendar, EveryDayMatchesTheSystemCalendar) {
    const std::time_t epoch2000 = 946684800;          // 2000-01-01 00:00:00 UTC
    // The last day tried is 49639, and 49639 * 86400 + 45296 = 4288854896 still fits in 32 bits.
    for (uint32_t day = 0; day < 136 * 365; ++day) {  // up to 2135, where the count of seconds ends
        const uint32_t seconds = day * 86400 + 12 * 3600 + 34 * 60 + 56;
        // The sum passes 32 bits for the later days, so the addition is done in time_t, which must
        // be 64 bits wide here.
        const std::time_t when = epoch2000 + static_cast<std::time_t>(seconds);
        std::tm reference{};
        gmtime_r(&when, &reference);
        const DateTime time = dateTimeAt(seconds);
        ASSERT_EQ(time.year, reference.tm_year + 1900) << "day " << day;
        ASSERT_EQ(time.month, reference.tm_mon + 1) << "day " << day;
        ASSERT_EQ(time.day, reference.tm_mday) << "day " << day;
        ASSERT_EQ(text(time).substr(0, 8), "12:34:56");
        // The way back must give the same count, so both directions are held to the same calendar.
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

// Feeds `bytes` and returns the time of the last valid message completed, or "" if none was.
std::string parse(const std::string& bytes) {
    // One parser takes the whole input, so what an unfinished or refused message leaves behind
    // meets the next one; a new parser for each call keeps the cases apart.
    TimeMessageParser parser;
    std::string found;
    for (const char c : bytes)
        if (parser.feed(c)) found = text(parser.time());
    return found;
}

TEST(TimeMessageParser, TakesWellFormedMessagesInRangeOnly) {
    using namespace std::string_literals;
    struct Case {
        // A std::string with the s suffix keeps its length, so the case that begins with a zero
        // byte is not cut to nothing.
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
        {"T10,00,00,01,01,20#", ""},
        {"T10;00,00,01,01,20*", ""},
        {"T1a,00,00,01,01,20*", ""},
        {"t10,00,00,01,01,20*", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.bytes), c.time) << c.bytes;
}

// What the companion sends from `fromMs` to `toMs`, looked at every millisecond.
std::string sent(Companion& companion, uint32_t fromMs, uint32_t toMs) {
    std::string out;
    // The end is excluded, so adjoining ranges ask no millisecond twice. The test is != and not <,
    // because toMs is smaller than fromMs when the range crosses the counter's wrap.
    for (uint32_t now = fromMs; now != toMs; ++now)
        if (const char* line = companion.nextLine(now)) out += line;
    return out;
}

void receive(Companion& companion, const std::string& bytes, uint32_t nowMs) {
    // Every byte gets the same time, as if the message arrived within one millisecond.
    for (const char c : bytes) companion.receive(c, nowMs);
}

TEST(Companion, AnswersThenSendsItsClockAndStops) {
    Companion companion(3, 1000);
    EXPECT_EQ(sent(companion, 0, 5000), "");  // silent until its clock is set
    EXPECT_FALSE(companion.clockIsSet());

    receive(companion, "T23,59,58,31,12,26*", 5000);
    // One call, at 5000, must already give the answer; the first clock line is due only at 6000.
    EXPECT_EQ(sent(companion, 5000, 5001), "ARDUINO clock set to 23:59:58 31/12/2026\r\n");
    EXPECT_EQ(sent(companion, 5001, 12000),
              "clock 23:59:59 31/12/2026\r\n"
              "clock 00:00:00 01/01/2027\r\n"
              "clock 00:00:01 01/01/2027\r\n"
              "STOP\r\n");
    EXPECT_EQ(sent(companion, 12000, 20000), "");

    // A new message sets the clock again and starts a new run.
    receive(companion, "T08,00,00,01,03,27*", 20000);
    // Stops at 21500, between the line due at 21000 and the one due at 22000, so just one clock
    // line follows the answer.
    EXPECT_EQ(sent(companion, 20000, 21500),
              "ARDUINO clock set to 08:00:00 01/03/2027\r\n"
              "clock 08:00:01 01/03/2027\r\n");
}

TEST(Companion, KeepsTimeAcrossTheWrapOfItsMillisecondCounter) {
    Companion companion(0, 1000);
    // The counter returns to 0 after 1501 ms: the first line falls before the wrap, the second at
    // count 499 and the third at 1499.
    const uint32_t setAt = 0xFFFFFFFFUL - 1500;
    receive(companion, "T12,00,00,15,06,26*", setAt);
    const std::string lines = sent(companion, setAt, setAt + 3001);
    EXPECT_EQ(lines,
              "ARDUINO clock set to 12:00:00 15/06/2026\r\n"
              "clock 12:00:01 15/06/2026\r\n"
              "clock 12:00:02 15/06/2026\r\n"
              "clock 12:00:03 15/06/2026\r\n");
    EXPECT_EQ(lines.find("STOP"), std::string::npos);
}

TEST(Companion, KeepsASteadyPaceWhenCalledLate) {
    Companion companion(0, 1000);
    receive(companion, "T12,00,00,15,06,26*", 0);
    // Takes the answer to the message, so that the loop below collects clock lines only.
    companion.nextLine(0);
    // Asked only every 300 ms: the lines still fall on each whole second after the set time.
    std::string out;
    // The line due at 1000 is first asked for at 1200, the one due at 2000 at 2100. Were each
    // second counted from the late call instead, the second line would be due at 2200 and come at
    // 2400.
    for (uint32_t now = 0; now <= 3000; now += 300)
        if (const char* line = companion.nextLine(now)) out += std::to_string(now) + " " + line;
    EXPECT_EQ(out,
              "1200 clock 12:00:01 15/06/2026\r\n"
              "2100 clock 12:00:02 15/06/2026\r\n"
              "3000 clock 12:00:03 15/06/2026\r\n");
}

}  // namespace
