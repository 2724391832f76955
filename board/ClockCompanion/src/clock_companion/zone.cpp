#include "zone.h"

#include <string.h>

namespace clock_companion {

namespace {

const uint32_t secondsPerDay = 86400UL;
const uint8_t lastWeek = 5;
// Twelve bits, signed: minutes up to 34 hours either way.
const int16_t twelveBitsBias = 2048;
const uint8_t flagsAt = 2;
const uint8_t dataAt = 3;
const uint8_t checkAt = 16;
const uint8_t summerFlag = 1;
const uint8_t shiftFlag = 2;
const uint8_t indexFlag = 4;
const uint8_t summerAfterFlag = 8;
// Past these, an offset or a summer time no zone has: a message that says so is garbled.
const int16_t offsetLimit = 18 * 60;
const int16_t saveLimit = 4 * 60;

char sixBits(uint8_t value) {
    // '0' to 'S', then 'U' to 'p': no T.
    return static_cast<char>(value < 36 ? '0' + value : '0' + value + 1);
}

// 0xFF for a byte that carries none.
uint8_t valueOf(uint8_t byte) {
    if (byte < '0' || byte > 'p' || byte == 'T') return 0xFF;
    return static_cast<uint8_t>(byte < 'T' ? byte - '0' : byte - '0' - 1);
}

bool putTwelve(char* at, int16_t value) {
    if (value < -twelveBitsBias || value >= twelveBitsBias) return false;
    const uint16_t biased = static_cast<uint16_t>(value + twelveBitsBias);
    at[0] = sixBits(static_cast<uint8_t>(biased >> 6));
    at[1] = sixBits(static_cast<uint8_t>(biased & 63));
    return true;
}

__attribute__((noinline)) int16_t twelveAt(const uint8_t* at) {
    return static_cast<int16_t>(((valueOf(at[0]) << 6) | valueOf(at[1])) - twelveBitsBias);
}

// Two running sums of six bits over the bytes before the check, as Fletcher's: a byte changed,
// or two swapped, changes them.
void checkOf(const uint8_t* bytes, uint8_t& first, uint8_t& second) {
    first = 0;
    second = 0;
    for (uint8_t k = 0; k < checkAt; ++k) {
        first = static_cast<uint8_t>((first + bytes[k]) & 63);
        second = static_cast<uint8_t>((second + first) & 63);
    }
}

bool putChange(char* at, const ZoneChange& change) {
    if (change.month < 1 || change.month > 12 || change.week < 1 || change.week > lastWeek ||
        change.weekday > 6)
        return false;
    return putTwelve(at, static_cast<int16_t>((change.month << 6 | change.week << 3 | change.weekday) -
                                              twelveBitsBias)) &&
           putTwelve(at + 2, change.minutes);
}

bool changeAt(const uint8_t* at, ZoneChange& change) {
    const uint16_t packed = static_cast<uint16_t>(twelveAt(at) + twelveBitsBias);
    change.month = static_cast<uint8_t>(packed >> 6);
    change.week = static_cast<uint8_t>((packed >> 3) & 7);
    change.weekday = static_cast<uint8_t>(packed & 7);
    change.minutes = twelveAt(at + 2);
    return change.month >= 1 && change.month <= 12 && change.week >= 1 && change.week <= lastWeek &&
           change.weekday <= 6;
}

bool isOffset(int16_t offset) { return offset >= -offsetLimit && offset <= offsetLimit; }

// The one multiplication for them all.
__attribute__((noinline)) uint32_t secondsOf(int16_t minutes) {
    return static_cast<uint32_t>(static_cast<int32_t>(minutes) * 60);
}

}  // namespace

uint32_t changeMoment(const ZoneChange& change, uint16_t year, int16_t offsetBefore) {
    DateTime first;
    first.year = year;
    first.month = change.month;
    first.day = 1;
    const uint16_t days = daysSince2000(first);
    // Days after the first of the month: to its first such weekday (1 January 2000 was a
    // Saturday), then on by weeks while the month lasts.
    uint8_t day = static_cast<uint8_t>((change.weekday + 7 - (days + 6) % 7) % 7);
    const uint8_t monthEnd = daysInMonth(change.month, year);
    for (uint8_t week = 1; week < change.week && day + 7 < monthEnd; ++week)
        day = static_cast<uint8_t>(day + 7);
    // Unsigned arithmetic wraps: the minutes before midnight and the offset come out right.
    return static_cast<uint32_t>(days + day) * secondsPerDay +
           secondsOf(static_cast<int16_t>(change.minutes - offsetBefore));
}

bool nextZoneChange(const ZoneRule& rule, uint32_t moment, uint32_t& at, bool& summerAfter) {
    if (rule.save == 0) return false;
    DateTime date;
    dateTimeAt(moment, date);
    bool found = false;
    // A change of the year before may come after New Year's UTC moment, in a zone east of UTC.
    for (uint16_t year = date.year > 2000 ? date.year - 1 : 2000; year <= date.year + 1; ++year) {
        for (uint8_t which = 0; which < 2; ++which) {
            const bool starts = which == 0;
            const uint32_t when =
                starts ? changeMoment(rule.start, year, rule.standard)
                       : changeMoment(rule.end, year, static_cast<int16_t>(rule.standard + rule.save));
            if (when > moment && (!found || when < at)) {
                at = when;
                summerAfter = starts;
                found = true;
            }
        }
    }
    return found;
}

bool formatZoneMessage(const ZoneMessage& message, char* text) {
    memset(text, '0', zoneMessageLength);
    text[0] = 'T';
    text[1] = zoneMessageMark;
    uint8_t flags = message.summer ? summerFlag : 0;
    char* data = text + dataAt;
    bool fits;
    if (message.isRule) {
        const ZoneRule& rule = message.rule;
        fits = isOffset(rule.standard) && rule.save >= -saveLimit && rule.save <= saveLimit &&
               putTwelve(data, rule.standard) && putTwelve(data + 2, rule.save);
        // A rule without summer time has no changes: their places hold zeros.
        if (rule.save != 0) fits = fits && putChange(data + 4, rule.start) && putChange(data + 8, rule.end);
    } else {
        if (message.index > 1) return false;
        flags = static_cast<uint8_t>(flags | shiftFlag | (message.index ? indexFlag : 0) |
                                     (message.shift.summerAfter ? summerAfterFlag : 0));
        fits = isOffset(message.offset) && isOffset(message.shift.offsetAfter) &&
               putTwelve(data, message.offset) && putTwelve(data + 8, message.shift.offsetAfter);
        for (uint8_t k = 0; k < 6; ++k)
            data[2 + k] = sixBits(static_cast<uint8_t>((message.shift.moment >> (30 - 6 * k)) & 63));
    }
    if (!fits) return false;
    text[flagsAt] = sixBits(flags);
    uint8_t first;
    uint8_t second;
    checkOf(reinterpret_cast<const uint8_t*>(text), first, second);
    text[checkAt] = sixBits(first);
    text[checkAt + 1] = sixBits(second);
    text[zoneMessageLength - 1] = zoneMessageEnd;
    text[zoneMessageLength] = '\0';
    return true;
}

bool fitsZoneMessage(uint8_t at, uint8_t byte) {
    if (at == 1) return byte == zoneMessageMark;
    if (at == zoneMessageLength - 1) return byte == zoneMessageEnd;
    return valueOf(byte) != 0xFF;
}

bool parseZoneMessage(const uint8_t* bytes, ZoneMessage& message) {
    if (bytes[0] != 'T') return false;
    for (uint8_t k = 1; k < zoneMessageLength; ++k)
        if (!fitsZoneMessage(k, bytes[k])) return false;
    uint8_t first;
    uint8_t second;
    checkOf(bytes, first, second);
    if (valueOf(bytes[checkAt]) != first || valueOf(bytes[checkAt + 1]) != second) return false;
    const uint8_t flags = valueOf(bytes[flagsAt]);
    const uint8_t* data = bytes + dataAt;
    message.summer = (flags & summerFlag) != 0;
    message.isRule = (flags & shiftFlag) == 0;
    if (message.isRule) {
        if (flags & ~summerFlag) return false;
        ZoneRule& rule = message.rule;
        rule.standard = twelveAt(data);
        rule.save = twelveAt(data + 2);
        if (!isOffset(rule.standard) || rule.save < -saveLimit || rule.save > saveLimit) return false;
        if (rule.save == 0) {
            memset(&rule.start, 0, sizeof rule.start);
            memset(&rule.end, 0, sizeof rule.end);
            return !message.summer && data[12] == '0';
        }
        return changeAt(data + 4, rule.start) && changeAt(data + 8, rule.end) && data[12] == '0';
    }
    if (flags > (summerFlag | shiftFlag | indexFlag | summerAfterFlag)) return false;
    message.index = (flags & indexFlag) ? 1 : 0;
    message.offset = twelveAt(data);
    uint32_t moment = 0;
    for (uint8_t k = 0; k < 6; ++k) moment = (moment << 6) | valueOf(data[2 + k]);
    message.shift.moment = moment;
    message.shift.offsetAfter = twelveAt(data + 8);
    message.shift.summerAfter = (flags & summerAfterFlag) != 0;
    // The 36 bits of the moment hold 32: the first character holds two.
    return valueOf(data[2]) < 4 && isOffset(message.offset) && isOffset(message.shift.offsetAfter) &&
           data[10] == '0' && data[11] == '0' && data[12] == '0';
}

void Zone::plan() {
    // The rule's next change after the moment now in the clock's offset.
    shifts_ = 0;
    if (!isRule_) return;
    // Counted from the change just taken, or from the moment of the message.
    ZoneShift& next = next_[0];
    bool summerAfter;
    if (nextZoneChange(rule_, next.moment, next.moment, summerAfter)) {
        next.summerAfter = summerAfter;
        next.offsetAfter = static_cast<int16_t>(rule_.standard + (summerAfter ? rule_.save : 0));
        shifts_ = 1;
    }
}

const uint8_t Zone::planLater;

void Zone::take(const ZoneMessage& message) {
    summer_ = message.summer;
    if (message.isRule) {
        isRule_ = true;
        rule_ = message.rule;
        offset_ = static_cast<int16_t>(rule_.standard + (summer_ ? rule_.save : 0));
        // Worked out at the next look at the clock, which knows the moment.
        shifts_ = planLater;
    } else if (message.index == 0) {
        isRule_ = false;
        offset_ = message.offset;
        next_[0] = message.shift;
        shifts_ = 1;
    } else if (known_ && !isRule_ && shifts_ >= 1 && message.shift.moment > next_[0].moment) {
        next_[1] = message.shift;
        shifts_ = 2;
    }
    known_ = true;
}

uint32_t Zone::follow(uint32_t local) {
    if (!known_) return local;
    const uint32_t moment = local - secondsOf(offset_);
    if (shifts_ == planLater) {
        next_[0].moment = moment;
        plan();
    }
    // Every change since the clock was last looked at: a board that was off may have missed several.
    while (shifts_ > 0 && moment >= next_[0].moment) {
        const ZoneShift change = next_[0];
        local += secondsOf(static_cast<int16_t>(change.offsetAfter - offset_));
        offset_ = change.offsetAfter;
        summer_ = change.summerAfter;
        if (isRule_) {
            plan();
        } else {
            next_[0] = next_[1];
            --shifts_;
        }
    }
    return local;
}

uint32_t Zone::inOffsetInForce(uint32_t named, uint32_t local) const {
    // A few seconds either side: the message's last byte and the board's turn of the second come
    // within milliseconds of each other.
    const uint32_t near = 4;
    if (!known_ || shifts_ == 0 || shifts_ == planLater) return named;
    const ZoneShift& next = next_[0];
    const uint32_t clockMoment = local - secondsOf(offset_);
    const uint32_t namedMoment = named - secondsOf(next.offsetAfter);
    if (next.moment - clockMoment > near || namedMoment - next.moment >= near) return named;
    return named - secondsOf(static_cast<int16_t>(next.offsetAfter - offset_));
}

namespace {

uint8_t keptCheck(const uint8_t* bytes, uint8_t count) {
    uint8_t check = 0xA5;
    for (uint8_t k = 0; k < count; ++k) check = static_cast<uint8_t>((check << 1 | check >> 7) ^ bytes[k]);
    return check;
}

}  // namespace

void Zone::keep(uint8_t* bytes) const {
    memcpy(bytes, this, sizeof *this);
    bytes[sizeof *this] = keptCheck(bytes, sizeof *this);
}

bool Zone::restore(const uint8_t* bytes) {
    if (bytes[sizeof *this] != keptCheck(bytes, sizeof *this) || bytes[0] != 1) return false;
    memcpy(this, bytes, sizeof *this);
    return true;
}

}  // namespace clock_companion
