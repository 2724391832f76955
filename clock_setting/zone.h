// zone.h - the PC's time zone as a board that asks is told it: read, checked, and sent.
//
//   ZoneOffset        the offset east of UTC and whether summer time is on, at one moment
//   ZoneReader        gives them for any moment: the system's own local time (system_zone.h)
//   describeZone      the changes of the next ten years, found in the reader's offsets, and the
//                     yearly rule that gives them all to the second, checked with the board's own
//                     arithmetic; or, for a zone that no rule gives, the offset now and the changes
//   zoneMessagesFor   the zone messages that say a description to the board
//   asksForZone       whether the board's answer asks for them, by its mark " [zone]"
//   ZoneTeller        when they go while the monitor runs: after the answer, again when the zone
//                     has changed, and every ten minutes
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "clock_companion/zone.h"

struct ZoneOffset {
    int seconds = 0;  // east of UTC
    bool summer = false;
    bool operator==(const ZoneOffset& other) const {
        return seconds == other.seconds && summer == other.summer;
    }
    bool operator!=(const ZoneOffset& other) const { return !(*this == other); }
};

using ZoneReader = std::function<ZoneOffset(std::time_t)>;

struct ZoneTransition {
    std::time_t moment = 0;  // the first second of the new offset, UTC
    ZoneOffset after;
    bool operator==(const ZoneTransition& other) const {
        return moment == other.moment && after == other.after;
    }
};

struct ZoneDescription {
    bool sendable = false;  // false: an offset of seconds, or a time the board cannot count
    bool isRule = false;    // the rule gives every change of the next ten years
    clock_companion::ZoneRule rule{};
    ZoneOffset now;
    std::vector<ZoneTransition> changes;  // the next ten years', as the reader gives them
    bool operator==(const ZoneDescription& other) const;
};

constexpr int zoneCheckedYears = 10;

// The zone from `now` on, for zoneCheckedYears years.
ZoneDescription describeZone(const ZoneReader& reader, std::time_t now);

// A rule is one message; a zone without one gets the offset now and its next change, then the one
// after that (the board keeps two).
std::vector<std::string> zoneMessagesFor(const ZoneDescription& description);

constexpr std::string_view zoneMark = " [zone]";
bool asksForZone(std::string_view answer);

class ZoneTeller {
public:
    static constexpr std::int64_t rereadMicroseconds = 60 * 1000000LL;
    static constexpr std::int64_t resendMicroseconds = 600 * 1000000LL;

    // `reader` is asked afresh at each read: the user may change the zone, and the PC crosses its
    // changes.
    ZoneTeller(bool asked, std::function<ZoneReader()> reader);

    // Called right after a message on the second went, when the line is free for a second: the
    // zone messages to write now (none mostly). Reads the zone when a read is due.
    std::vector<std::string> due(std::int64_t nowMicroseconds);

private:
    bool asked_;
    std::function<ZoneReader()> reader_;
    bool told_ = false;
    std::int64_t readAt_ = 0;
    std::int64_t toldAt_ = 0;
    ZoneDescription last_;
};
