// The PC's zone as the program describes it and the board keeps it: the zone message's format,
// the rules found for the zones that matter, and every zone of the system's zone data followed by
// the board library's own code from 2027 to 2037 against localtime().
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "clock_companion/zone.h"
#include "system_zone.h"
#include "zone.h"

namespace {

using clock_companion::parseZoneMessage;
using clock_companion::ZoneChange;
using clock_companion::ZoneMessage;
using clock_companion::ZoneRule;

constexpr std::time_t from1970To2000 = 946684800;
constexpr std::time_t start2027 = 1798761600;  // 1 January 2027 00:00:00 UTC
constexpr std::time_t end2037 = 2145916800;    // 1 January 2038

const char* zoneInfo = "/usr/share/zoneinfo";

void useZone(const std::string& zone) {
    setenv("TZ", zone.c_str(), 1);
    tzset();
}

ZoneDescription describe(const std::string& zone) {
    useZone(zone);
    return describeZone(readSystemZone(), start2027);
}

ZoneMessage ruleMessage(ZoneRule rule, bool summer) {
    ZoneMessage message{};
    message.isRule = true;
    message.summer = summer;
    message.rule = rule;
    return message;
}

bool sameRule(const ZoneRule& a, const ZoneRule& b) {
    auto sameChange = [](const ZoneChange& x, const ZoneChange& y) {
        return x.month == y.month && x.week == y.week && x.weekday == y.weekday && x.minutes == y.minutes;
    };
    return a.standard == b.standard && a.save == b.save &&
           (a.save == 0 || (sameChange(a.start, b.start) && sameChange(a.end, b.end)));
}

TEST(ZoneMessage, RoundTripsEveryField) {
    const ZoneRule paris{60, 60, {3, 5, 0, 120}, {10, 5, 0, 180}};
    const ZoneRule extremes{-720, -240, {12, 1, 6, -2048}, {1, 4, 3, 2047}};
    const ZoneRule none{345, 0, {}, {}};
    struct Case {
        ZoneMessage message;
    } cases[] = {
        {ruleMessage(paris, false)},
        {ruleMessage(paris, true)},
        {ruleMessage(extremes, true)},
        {ruleMessage(none, false)},
    };
    for (const auto& c : cases) {
        char text[clock_companion::zoneMessageLength + 1];
        ASSERT_TRUE(formatZoneMessage(c.message, text));
        ASSERT_EQ(std::strlen(text), clock_companion::zoneMessageLength);
        EXPECT_EQ(text[0], 'T');
        EXPECT_EQ(text[clock_companion::zoneMessageLength - 1], '%');
        // Any T but the first would begin a time message in the board's sieve.
        EXPECT_EQ(std::strchr(text + 1, 'T'), nullptr) << text;
        ZoneMessage back{};
        ASSERT_TRUE(parseZoneMessage(reinterpret_cast<const std::uint8_t*>(text), back)) << text;
        EXPECT_TRUE(back.isRule);
        EXPECT_EQ(back.summer, c.message.summer);
        EXPECT_TRUE(sameRule(back.rule, c.message.rule)) << text;
    }

    ZoneMessage shift{};
    shift.offset = 60;
    shift.index = 1;
    shift.shift = {0xFEDCBA98U, 0, true};
    char text[clock_companion::zoneMessageLength + 1];
    ASSERT_TRUE(formatZoneMessage(shift, text));
    ZoneMessage back{};
    ASSERT_TRUE(parseZoneMessage(reinterpret_cast<const std::uint8_t*>(text), back)) << text;
    EXPECT_FALSE(back.isRule);
    EXPECT_EQ(back.offset, 60);
    EXPECT_EQ(back.index, 1);
    EXPECT_EQ(back.shift.moment, 0xFEDCBA98U);
    EXPECT_EQ(back.shift.offsetAfter, 0);
    EXPECT_TRUE(back.shift.summerAfter);
}

TEST(ZoneMessage, RefusesValuesWithoutRoom) {
    struct Case {
        ZoneRule rule;
    } cases[] = {
        {{19 * 60, 0, {}, {}}},                        // no zone is 19 hours off
        {{60, 300, {3, 5, 0, 120}, {10, 5, 0, 180}}},  // nor saves 5 hours
        {{60, 60, {13, 5, 0, 120}, {10, 5, 0, 180}}},  // month 13
        {{60, 60, {3, 6, 0, 120}, {10, 5, 0, 180}}},   // week 6
        {{60, 60, {3, 5, 7, 120}, {10, 5, 0, 180}}},   // weekday 7
        {{60, 60, {3, 5, 0, 2048}, {10, 5, 0, 180}}},  // past 34 hours
    };
    for (const auto& c : cases) {
        char text[clock_companion::zoneMessageLength + 1];
        EXPECT_FALSE(formatZoneMessage(ruleMessage(c.rule, false), text));
    }
}

// Every byte changed to every other that the message may carry, and every two neighbours swapped:
// none is taken.
TEST(ZoneMessage, GarbledIsNeverTaken) {
    char text[clock_companion::zoneMessageLength + 1];
    ASSERT_TRUE(formatZoneMessage(ruleMessage({60, 60, {3, 5, 0, 120}, {10, 5, 0, 180}}, false), text));
    int tried = 0;
    for (int at = 0; at < clock_companion::zoneMessageLength; ++at) {
        for (int byte = 0x20; byte < 0x7F; ++byte) {
            if (byte == text[at]) continue;
            std::string garbled(text);
            garbled[static_cast<std::size_t>(at)] = static_cast<char>(byte);
            ZoneMessage back{};
            EXPECT_FALSE(parseZoneMessage(reinterpret_cast<const std::uint8_t*>(garbled.data()), back))
                << garbled;
            ++tried;
        }
        if (at + 1 < clock_companion::zoneMessageLength && text[at] != text[at + 1]) {
            std::string swapped(text);
            std::swap(swapped[static_cast<std::size_t>(at)], swapped[static_cast<std::size_t>(at) + 1]);
            ZoneMessage back{};
            EXPECT_FALSE(parseZoneMessage(reinterpret_cast<const std::uint8_t*>(swapped.data()), back))
                << swapped;
        }
    }
    EXPECT_GT(tried, 1000);
}

TEST(ZoneMark, OnlyTheNewMarkAsks) {
    EXPECT_TRUE(asksForZone("ARDUINO clock set to 08:05:09 21/03/2014 [sync2] [zone]\r\n"));
    EXPECT_FALSE(asksForZone("ARDUINO clock set to 08:05:09 21/03/2014 [sync2]\r\n"));
    EXPECT_FALSE(asksForZone("ARDUINO clock set to 08:05:09 21/03/2014 [sync]\r\n"));
    EXPECT_FALSE(asksForZone("ARDUINO 08:05:09\r\n"));
    EXPECT_FALSE(asksForZone("ARDUINO [ZONE]"));
}

// The rules found for the zones that each test a corner, as their POSIX TZ strings in the zone
// files' footers give them.
TEST(ZoneDescription, RulesOfTheCornerZones) {
    struct Case {
        const char* zone;
        ZoneRule rule;
    } cases[] = {
        {"Europe/Paris", {60, 60, {3, 5, 0, 120}, {10, 5, 0, 180}}},         // CET-1CEST,M3.5.0,M10.5.0/3
        {"America/New_York", {-300, 60, {3, 2, 0, 120}, {11, 1, 0, 120}}},   // the second Sunday
        {"Australia/Sydney", {600, 60, {10, 1, 0, 120}, {4, 1, 0, 180}}},    // summer across New Year
        {"America/Santiago", {-240, 60, {9, 1, 6, 1440}, {4, 1, 6, 1440}}},  // M9.1.6/24
        {"Asia/Kolkata", {330, 0, {}, {}}},                                  // half an hour
        {"Asia/Kathmandu", {345, 0, {}, {}}},                                // 45 minutes
        {"Australia/Adelaide", {570, 60, {10, 1, 0, 120}, {4, 1, 0, 180}}},
        {"Australia/Lord_Howe", {630, 30, {10, 1, 0, 120}, {4, 1, 0, 120}}},  // half-hour summer time
        {"Europe/Dublin", {60, -60, {10, 5, 0, 120}, {3, 5, 0, 60}}},         // winter is the summer time
        {"Asia/Jerusalem", {120, 60, {3, 4, 4, 1560}, {10, 5, 0, 120}}},      // Thursday 26:00
        {"America/Nuuk", {-120, 60, {3, 5, 0, -60}, {10, 5, 0, 0}}},          // Saturday 23:00
        {"Pacific/Chatham", {765, 60, {9, 5, 0, 165}, {4, 1, 0, 225}}},
        {"UTC", {0, 0, {}, {}}},
        {"Asia/Tokyo", {540, 0, {}, {}}},
        {"CET-1CEST,M3.5.0,M10.5.0/3", {60, 60, {3, 5, 0, 120}, {10, 5, 0, 180}}},  // TZ as a rule
    };
    for (const auto& c : cases) {
        const ZoneDescription description = describe(c.zone);
        ASSERT_TRUE(description.sendable) << c.zone;
        ASSERT_TRUE(description.isRule) << c.zone;
        EXPECT_TRUE(sameRule(description.rule, c.rule))
            << c.zone << ": " << description.rule.standard << " " << description.rule.save << " "
            << int(description.rule.start.month) << "." << int(description.rule.start.week) << "."
            << int(description.rule.start.weekday) << "/" << description.rule.start.minutes;
        EXPECT_EQ(description.changes.size(), c.rule.save == 0 ? 0U : 20U) << c.zone;
    }
}

// A zone whose changes follow the moon, and one whose rule ends within the ten years: what is
// certain, no rule.
TEST(ZoneDescription, ZonesWithoutARuleGetTheirNextChanges) {
    for (const char* zone : {"Africa/Casablanca", "Asia/Gaza"}) {
        const ZoneDescription description = describe(zone);
        ASSERT_TRUE(description.sendable) << zone;
        EXPECT_FALSE(description.isRule) << zone;
        ASSERT_GE(description.changes.size(), 2U) << zone;
        const std::vector<std::string> messages = zoneMessagesFor(description);
        ASSERT_EQ(messages.size(), 2U);
        for (std::size_t k = 0; k < 2; ++k) {
            ZoneMessage message{};
            ASSERT_TRUE(parseZoneMessage(reinterpret_cast<const std::uint8_t*>(messages[k].data()), message));
            EXPECT_FALSE(message.isRule);
            EXPECT_EQ(message.index, k);
            EXPECT_EQ(message.offset * 60, description.now.seconds);
            EXPECT_EQ(static_cast<std::time_t>(message.shift.moment) + from1970To2000,
                      description.changes[k].moment);
            EXPECT_EQ(message.shift.offsetAfter * 60, description.changes[k].after.seconds);
        }
    }
    // A rule that stops: summer time until 2029 only, then standard time for good.
    int year = 2029;
    const ZoneReader stopping = [&year](std::time_t when) {
        useZone("CET-1CEST,M3.5.0,M10.5.0/3");
        std::tm local{};
        localtime_r(&when, &local);
        if (local.tm_year + 1900 > year) return ZoneOffset{3600, false};
        return ZoneOffset{static_cast<int>(local.tm_gmtoff), local.tm_isdst > 0};
    };
    const ZoneDescription description = describeZone(stopping, start2027);
    EXPECT_FALSE(description.isRule);
    EXPECT_EQ(description.changes.size(), 6U);
}

// The local time that the board shows, given the program's messages for `zone` at `from`, at
// each of `moments` in turn, its clock counting on from the PC's local time at `from`.
struct Board {
    clock_companion::Zone zone;
    std::uint32_t local = 0;
    std::time_t at = 0;

    bool start(const std::vector<std::string>& messages, std::time_t from, int offsetSeconds) {
        at = from;
        local = static_cast<std::uint32_t>(from - from1970To2000 + offsetSeconds);
        for (const std::string& text : messages) {
            ZoneMessage message{};
            if (!parseZoneMessage(reinterpret_cast<const std::uint8_t*>(text.data()), message)) return false;
            zone.take(message);
            local = zone.follow(local);
        }
        return true;
    }
    // The clock is looked at every second in a sketch's loop(); between the looks here it counts
    // on as the board's counter does, and the zone follows at the look.
    std::time_t localAt(std::time_t when) {
        local += static_cast<std::uint32_t>(when - at);
        at = when;
        local = zone.follow(local);
        return static_cast<std::time_t>(local) + from1970To2000;
    }
};

std::time_t localtimeAt(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    return when + local.tm_gmtoff;
}

std::vector<std::string> zonesOfTheSystem() {
    std::vector<std::string> zones;
    // tzdata's own list of the zones; links (Europe/Belfast) are files of the folder too.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(zoneInfo)) {
        if (!entry.is_regular_file()) continue;
        const std::string path = entry.path().string().substr(std::strlen(zoneInfo) + 1);
        if (path.rfind("posix/", 0) == 0 || path.rfind("right/", 0) == 0) continue;
        std::ifstream file(entry.path(), std::ios::binary);
        char magic[4] = {};
        file.read(magic, 4);
        if (std::string(magic, 4) == "TZif") zones.push_back(path);
    }
    std::sort(zones.begin(), zones.end());
    return zones;
}

// Every zone of the system's zone data, 2027 to 2037, at each change and a second either side,
// and every 25 hours (the samples walk through every hour of the day): the board's local time,
// from the program's messages and the library's code alone, against localtime().
TEST(ZoneTable, EveryZoneOfTheSystemFollowedByTheBoard) {
    const std::vector<std::string> zones = zonesOfTheSystem();
    ASSERT_GT(zones.size(), 300U) << "install tzdata: " << zoneInfo << " holds too few zones";
    std::vector<std::string> withoutRule;
    for (const std::string& zone : zones) {
        const ZoneDescription description = describe(zone);
        ASSERT_TRUE(description.sendable) << zone;
        if (!description.isRule) withoutRule.push_back(zone);
        // Without a rule, the board is right up to the last change it was given.
        std::time_t until = end2037;
        if (!description.isRule && description.changes.size() > clock_companion::Zone::shiftRoom)
            until = description.changes[clock_companion::Zone::shiftRoom].moment - 1;

        std::vector<std::time_t> moments;
        for (std::time_t when = start2027 + 3600; when < until; when += std::time_t{25} * 3600)
            moments.push_back(when);
        for (const ZoneTransition& change : description.changes)
            for (std::time_t when = change.moment - 1; when <= change.moment + 1; ++when)
                if (when < until) moments.push_back(when);
        std::sort(moments.begin(), moments.end());

        Board board;
        ASSERT_TRUE(board.start(zoneMessagesFor(description), start2027, description.now.seconds)) << zone;
        int faults = 0;
        for (const std::time_t when : moments) {
            const std::time_t shown = board.localAt(when);
            if (shown != localtimeAt(when) && ++faults <= 3)
                ADD_FAILURE() << zone << " at " << when << ": the board shows " << shown - when
                              << " s from UTC, localtime() " << localtimeAt(when) - when;
        }
    }
    // The zones of today's data whose changes no yearly rule gives.
    for (const std::string& zone : withoutRule) std::printf("without a rule: %s\n", zone.c_str());
    EXPECT_NE(std::find(withoutRule.begin(), withoutRule.end(), "Africa/Casablanca"), withoutRule.end());
    EXPECT_LT(withoutRule.size(), 20U);
}

// The PC crosses a change, or the user picks another zone: the teller reads again once a minute
// and says it again when it changed, and every ten minutes anyway.
TEST(ZoneTeller, ToldAfterTheAnswerAgainOnAChange) {
    std::string zone = "Europe/Paris";
    ZoneTeller teller(true, [&zone] {
        useZone(zone);
        return readSystemZone();
    });
    const std::int64_t second = 1000000;
    const std::int64_t start = start2027 * second;
    EXPECT_EQ(teller.due(start).size(), 1U);
    EXPECT_TRUE(teller.due(start + second).empty());
    EXPECT_TRUE(teller.due(start + ZoneTeller::rereadMicroseconds).empty());  // read, unchanged
    zone = "Asia/Tokyo";
    EXPECT_TRUE(teller.due(start + ZoneTeller::rereadMicroseconds + second).empty());  // not read yet
    const auto tokyo = teller.due(start + 2 * ZoneTeller::rereadMicroseconds);
    ASSERT_EQ(tokyo.size(), 1U);
    ZoneMessage message{};
    ASSERT_TRUE(parseZoneMessage(reinterpret_cast<const std::uint8_t*>(tokyo[0].data()), message));
    EXPECT_EQ(message.rule.standard, 540);
    EXPECT_EQ(teller.due(start + 2 * ZoneTeller::rereadMicroseconds + ZoneTeller::resendMicroseconds).size(),
              1U);

    ZoneTeller notAsked(false, [] { return readSystemZone(); });
    EXPECT_TRUE(notAsked.due(start).empty());
}

}  // namespace
