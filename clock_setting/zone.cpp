/*
 * Turns a lookup of offsets into the messages that tell a board its zone. describeZone samples the
 * reader day by day, narrows each difference down to its second and tries to fit the changes to
 * one yearly rule, which it keeps only if replaying the rule gives the same list. zoneMessagesFor
 * then writes either that rule or the offset now with the nearest changes. ZoneTeller drives both:
 * due() spaces the reads and compares each with the description last told, so an unchanged zone
 * stays quiet until the resend interval has run out.
 */
#include "zone.h"

#include <algorithm>
#include <optional>

namespace {

using clock_companion::ZoneChange;
using clock_companion::ZoneRule;

constexpr std::time_t secondsPerDay = 86400;
constexpr std::time_t from1970To2000 = 946684800;
// Longest a zone stays in one offset between two daily looks is more than a day: no zone changes
// twice within one.
constexpr std::time_t searchStep = secondsPerDay;

// The first second after `from` (whose offset is `before`) up to `to` at which the offset differs.
std::time_t firstChange(const ZoneReader& reader, std::time_t from, std::time_t to,
                        const ZoneOffset& before) {
    // Halves the span while keeping two things true: the offset at `from` is `before`, the one at
    // `to` is not. The caller must pass them so. A day takes about 17 reads.
    while (to - from > 1) {
        const std::time_t middle = from + (to - from) / 2;
        if (reader(middle) == before)
            from = middle;
        else
            to = middle;
    }
    return to;
}

std::vector<ZoneTransition> changesOf(const ZoneReader& reader, std::time_t from, std::time_t to) {
    std::vector<ZoneTransition> changes;
    ZoneOffset before = reader(from);
    for (std::time_t at = from; at < to;) {
        const std::time_t next = std::min(at + searchStep, to);
        const ZoneOffset offset = reader(next);
        if (offset != before) {
            const std::time_t moment = firstChange(reader, at, next, before);
            // The offset is read at the change itself and the search goes on from there, not from
            // `next`, so the rest of that day is still looked at. A change exactly at `to` is
            // included, one at `from` is not.
            before = reader(moment);
            changes.push_back({moment, before});
            at = moment;
        } else {
            at = next;
        }
    }
    return changes;
}

// Days since 1970 into a civil date (Howard Hinnant's algorithm), the weekday too.
struct Civil {
    int year;
    int month;
    int day;
    int weekday;
};
Civil civilOf(std::int64_t days) {
    // Years are counted from 1 March here, which puts the leap day last; `mp` 0 is March, and
    // January and February (10 and 11) belong to the next civil year. Day 0 gives dayOfYear 306,
    // `mp` 10, and so 1 January 1970.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(z - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    Civil civil{};
    civil.day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    civil.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    civil.year = static_cast<int>(static_cast<std::int64_t>(yearOfEra) + era * 400 + (civil.month <= 2));
    // Adding 11 keeps the sum positive for days before 1970, where the remainder goes down to -6;
    // day 0 gives 4, with Sunday as 0.
    civil.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1 January 1970 was a Thursday
    return civil;
}

int daysInMonth(int month, int year) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// For a divisor above zero, rounds towards minus infinity: -1 / 86400 gives -1 where plain
// division gives 0, so a moment before 1970 falls in its own day.
std::int64_t floorDivide(std::int64_t value, std::int64_t divisor) {
    const std::int64_t quotient = value / divisor;
    return value % divisor < 0 ? quotient - 1 : quotient;
}

// One yearly change that falls at each of `localMoments` (local seconds since 1970, in the offset
// before the change): the same weekday of the same month, the same week of it (or the last), at
// the same time of day, that day's or, for a change written at 24:00 or later or before 0:00, a
// day or two before or after it.
std::optional<ZoneChange> fitChange(const std::vector<std::int64_t>& localMoments) {
    static constexpr int dayShifts[] = {0, 1, -1, 2, -2};
    for (const int shift : dayShifts) {
        int month = 0;
        int weekday = 0;
        int minutes = 0;
        // Bit n stands for week n, and bit 5 for the last one. Each moment strikes out the weeks
        // it cannot be, and what is left fits them all.
        unsigned weeks = 0x3E;  // 1 to 5
        bool fits = true;
        for (std::size_t k = 0; k < localMoments.size() && fits; ++k) {
            const std::int64_t local = localMoments[k];
            // No shift of whole days can mend odd seconds, so this gives up at once instead of
            // trying the next shift.
            if (local % 60 != 0) return std::nullopt;
            const std::int64_t days = floorDivide(local, secondsPerDay) - shift;
            const Civil civil = civilOf(days);
            // Counted from the shifted day, so it may lie outside 0 to 1439: midnight at the start
            // of a Sunday is, with shift 1, minute 1440 of the Saturday.
            const int dayMinutes = static_cast<int>((local - days * secondsPerDay) / 60);
            if (k == 0) {
                month = civil.month;
                weekday = civil.weekday;
                minutes = dayMinutes;
            }
            // A day may be both a numbered week and the last: 28 March gives weeks 4 and 5, 31
            // March only 5. Together they leave 5, the last week.
            unsigned possible = 0;
            if (civil.day <= 28) possible |= 1U << ((civil.day - 1) / 7 + 1);
            if (civil.day + 7 > daysInMonth(civil.month, civil.year)) possible |= 1U << 5;
            weeks &= possible;
            fits = civil.month == month && civil.weekday == weekday && dayMinutes == minutes && weeks != 0;
        }
        if (!fits || minutes < -2048 || minutes >= 2048) continue;
        // Takes the lowest week left; the test above made sure that at least one bit is set, or
        // this loop would not end.
        int week = 1;
        while ((weeks & (1U << week)) == 0) ++week;
        return ZoneChange{static_cast<std::uint8_t>(month), static_cast<std::uint8_t>(week),
                          static_cast<std::uint8_t>(weekday), static_cast<std::int16_t>(minutes)};
    }
    return std::nullopt;
}

std::optional<ZoneRule> fitRule(const ZoneOffset& now, const std::vector<ZoneTransition>& changes) {
    if (now.seconds % 60 != 0) return std::nullopt;
    ZoneRule rule{};
    // No change in the whole span: a fixed offset, with `save` and both change dates left at zero.
    if (changes.empty()) {
        rule.standard = static_cast<std::int16_t>(now.seconds / 60);
        return rule;
    }
    std::optional<ZoneOffset> standard;
    std::optional<ZoneOffset> summer;
    // The offset now and the one after the first change must be one of each kind. If both have the
    // same summer flag, one optional stays empty and no rule is fitted.
    for (const ZoneOffset& offset : {now, changes.front().after})
        (offset.summer ? summer : standard) = offset;
    if (!standard || !summer || summer->seconds % 60 != 0 || standard->seconds % 60 != 0) return std::nullopt;
    std::vector<std::int64_t> starts;
    std::vector<std::int64_t> ends;
    for (const ZoneTransition& change : changes) {
        // A third offset anywhere in the span cannot be said by one standard time and one saving.
        if (change.after != *standard && change.after != *summer) return std::nullopt;
        // Each change is written in the local time before it.
        if (change.after.summer)
            starts.push_back(static_cast<std::int64_t>(change.moment) + standard->seconds);
        else
            ends.push_back(static_cast<std::int64_t>(change.moment) + summer->seconds);
    }
    // fitChange needs at least one moment: an empty list would contradict nothing and come back as
    // a change in month 0.
    if (starts.empty() || ends.empty()) return std::nullopt;
    const auto start = fitChange(starts);
    const auto end = fitChange(ends);
    if (!start || !end) return std::nullopt;
    rule.standard = static_cast<std::int16_t>(standard->seconds / 60);
    rule.save = static_cast<std::int16_t>((summer->seconds - standard->seconds) / 60);
    rule.start = *start;
    rule.end = *end;
    return rule;
}

// The changes that the board, given `rule`, makes from `from` to `to`, by its own arithmetic.
std::vector<ZoneTransition> changesOfRule(const ZoneRule& rule, std::time_t from, std::time_t to) {
    std::vector<ZoneTransition> changes;
    // The caller must have checked that the span lies within 32 bits of seconds since 2000, or
    // this cast would wrap. A change exactly at `to` counts, as in changesOf, so that the two
    // lists can be compared.
    auto moment = static_cast<std::uint32_t>(from - from1970To2000);
    std::uint32_t at = 0;
    bool summerAfter = false;
    while (clock_companion::nextZoneChange(rule, moment, at, summerAfter) &&
           static_cast<std::time_t>(at) + from1970To2000 <= to) {
        const int offset = (rule.standard + (summerAfter ? rule.save : 0)) * 60;
        changes.push_back({static_cast<std::time_t>(at) + from1970To2000, {offset, summerAfter}});
        moment = at;
    }
    return changes;
}

}  // namespace

bool ZoneDescription::operator==(const ZoneDescription& other) const {
    // The changes and the offset now say it all: the rule is drawn from them.
    return sendable == other.sendable && isRule == other.isRule && now == other.now &&
           changes == other.changes;
}

ZoneDescription describeZone(const ZoneReader& reader, std::time_t now) {
    ZoneDescription description;
    // Multiplied before the division by 100, so that the quarter days count: ten years are 3652.5
    // days, 315576000 s.
    const std::time_t end = now + static_cast<std::time_t>(zoneCheckedYears * 36525LL * secondsPerDay / 100);
    description.now = reader(now);
    description.changes = changesOf(reader, now, end);
    // The board counts seconds since 2000 in 32 bits, and offsets in whole minutes.
    description.sendable =
        now > from1970To2000 && end - from1970To2000 < 0xFFFFFFFFLL && description.now.seconds % 60 == 0 &&
        std::all_of(description.changes.begin(), description.changes.end(),
                    [](const ZoneTransition& change) { return change.after.seconds % 60 == 0; });
    // Must come before the rule is tried, since changesOfRule narrows the moments to 32 bits.
    if (!description.sendable) return description;
    if (const auto rule = fitRule(description.now, description.changes)) {
        // Sent only if the board's arithmetic gives every change, to the second.
        description.isRule = changesOfRule(*rule, now, end) == description.changes;
        // A rule that misses even one change is dropped, and the changes themselves are sent
        // instead.
        if (description.isRule) description.rule = *rule;
    }
    return description;
}

std::vector<std::string> zoneMessagesFor(const ZoneDescription& description) {
    std::vector<std::string> messages;
    if (!description.sendable) return messages;
    char text[clock_companion::zoneMessageLength + 1];
    clock_companion::ZoneMessage message{};
    message.summer = description.now.summer;
    if (description.isRule) {
        message.isRule = true;
        message.rule = description.rule;
        if (formatZoneMessage(message, text)) messages.emplace_back(text);
        return messages;
    }
    // Set once, as each of the messages below repeats the offset now and differs only in its index
    // and its change. The division is exact, because a sendable description has whole minutes
    // only.
    message.offset = static_cast<std::int16_t>(description.now.seconds / 60);
    for (std::size_t k = 0; k < description.changes.size() && k < clock_companion::Zone::shiftRoom; ++k) {
        const ZoneTransition& change = description.changes[k];
        message.index = static_cast<std::uint8_t>(k);
        message.shift.moment = static_cast<std::uint32_t>(change.moment - from1970To2000);
        message.shift.offsetAfter = static_cast<std::int16_t>(change.after.seconds / 60);
        message.shift.summerAfter = change.after.summer;
        // A message that formatZoneMessage turns down is left out, and the others still go.
        if (formatZoneMessage(message, text)) messages.emplace_back(text);
    }
    return messages;
}

bool asksForZone(std::string_view answer) { return answer.find(zoneMark) != std::string_view::npos; }

ZoneTeller::ZoneTeller(bool asked, std::function<ZoneReader()> reader)
    : asked_(asked), reader_(std::move(reader)) {}

std::vector<std::string> ZoneTeller::due(std::int64_t nowMicroseconds) {
    // The first call for a board that asked reads at once; later ones wait for the reread
    // interval.
    if (!asked_ || (told_ && nowMicroseconds - readAt_ < rereadMicroseconds)) return {};
    readAt_ = nowMicroseconds;
    const auto now = static_cast<std::time_t>(floorDivide(nowMicroseconds, 1000000));
    ZoneDescription description = describeZone(reader_(), now);
    // Compared with what was last told, not last read. The list also differs once a change has
    // passed or a new one has come within the ten years, so either sends the zone again early.
    if (told_ && description == last_ && nowMicroseconds - toldAt_ < resendMicroseconds) return {};
    // Set even if the description turns out not to be sendable and gives no messages; otherwise
    // every call would read the whole span again.
    told_ = true;
    toldAt_ = nowMicroseconds;
    last_ = std::move(description);
    // Uses `last_`, as `description` has just been moved from.
    return zoneMessagesFor(last_);
}
