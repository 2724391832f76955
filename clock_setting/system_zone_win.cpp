// The zone on Windows: the system's time zone, with its rule for each year (a zone's rules may
// differ from year to year: the dynamic zone's table).
#include "system_zone.h"

#include <windows.h>

#include <map>
#include <memory>

namespace {

constexpr std::time_t from1970To2000 = 946684800;

struct YearRule {
    bool summerTime = false;
    int standard = 0;  // minutes east of UTC
    int summer = 0;
    std::time_t summerStarts = 0;  // UTC
    std::time_t summerEnds = 0;
};

clock_companion::ZoneChange changeOf(const SYSTEMTIME& date) {
    // wDay is the week, 5 the last; wDayOfWeek 0 is Sunday.
    return {static_cast<std::uint8_t>(date.wMonth), static_cast<std::uint8_t>(date.wDay),
            static_cast<std::uint8_t>(date.wDayOfWeek),
            static_cast<std::int16_t>(date.wHour * 60 + date.wMinute)};
}

std::time_t momentOf(const SYSTEMTIME& date, int year, int offsetBefore) {
    if (date.wYear != 0) {
        // A date with its year is that day alone, as the table of a zone whose rules change has it.
        const clock_companion::DateTime day(date.wYear, static_cast<std::uint8_t>(date.wMonth),
                                            static_cast<std::uint8_t>(date.wDay));
        const auto minutes = static_cast<std::time_t>(date.wHour * 60 + date.wMinute - offsetBefore);
        return from1970To2000 + static_cast<std::time_t>(clock_companion::daysSince2000(day)) * 86400 +
               minutes * 60 + date.wSecond;
    }
    // The board's own arithmetic for the yearly change: the same as the rule it is sent.
    const clock_companion::ZoneChange change = changeOf(date);
    return static_cast<std::time_t>(clock_companion::changeMoment(change, static_cast<std::uint16_t>(year),
                                                                  static_cast<std::int16_t>(offsetBefore))) +
           from1970To2000 + date.wSecond;
}

YearRule ruleOf(const DYNAMIC_TIME_ZONE_INFORMATION& zone, int year) {
    TIME_ZONE_INFORMATION info{};
    YearRule rule;
    if (!GetTimeZoneInformationForYear(static_cast<USHORT>(year),
                                       const_cast<DYNAMIC_TIME_ZONE_INFORMATION*>(&zone), &info)) {
        rule.standard = -static_cast<int>(zone.Bias + zone.StandardBias);
        return rule;
    }
    rule.standard = -static_cast<int>(info.Bias + info.StandardBias);
    rule.summer = -static_cast<int>(info.Bias + info.DaylightBias);
    rule.summerTime =
        info.DaylightDate.wMonth != 0 && info.StandardDate.wMonth != 0 && rule.summer != rule.standard;
    if (rule.summerTime) {
        rule.summerStarts = momentOf(info.DaylightDate, year, rule.standard);
        rule.summerEnds = momentOf(info.StandardDate, year, rule.summer);
    }
    return rule;
}

}  // namespace

ZoneReader readSystemZone() {
    auto zone = std::make_shared<DYNAMIC_TIME_ZONE_INFORMATION>();
    if (GetDynamicTimeZoneInformation(zone.get()) == TIME_ZONE_ID_INVALID) {
        TIME_ZONE_INFORMATION plain{};
        GetTimeZoneInformation(&plain);
        zone->Bias = plain.Bias;
    }
    auto years = std::make_shared<std::map<int, YearRule>>();
    return [zone, years](std::time_t when) {
        // The year as the UTC date has it: a change near New Year is counted in its year's rule.
        const int year =
            when < from1970To2000
                ? 1999
                : clock_companion::dateTimeAt(static_cast<std::uint32_t>(when - from1970To2000)).year;
        auto found = years->find(year);
        if (found == years->end()) found = years->emplace(year, ruleOf(*zone, year)).first;
        const YearRule& rule = found->second;
        if (!rule.summerTime) return ZoneOffset{rule.standard * 60, false};
        // Northern zones' summer lies within the year; southern ones' spans its New Year.
        const bool summer = rule.summerStarts < rule.summerEnds
                                ? when >= rule.summerStarts && when < rule.summerEnds
                                : when >= rule.summerStarts || when < rule.summerEnds;
        return ZoneOffset{(summer ? rule.summer : rule.standard) * 60, summer};
    };
}
