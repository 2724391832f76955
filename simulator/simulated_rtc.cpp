/*
 * Keeps the time only in the chip's BCD registers: time() decodes and checks them, setTime()
 * encodes them, and tick() goes through both, so whatever the firmware writes is what counts on.
 * Alongside run now_ and nextSecond_, which advanceTo() moves; call it before a bus write, because
 * a write of the seconds restarts the countdown from now_. offFor() covers a long absence in one
 * jump, and fromKept() uses it after restoring the registers that kept() wrote.
 */
#include "simulated_rtc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace {

int fromBcd(std::uint8_t bcd) { return (bcd >> 4) * 10 + (bcd & 0x0F); }
// Holds for 0 to 99: 59 becomes 5 << 4 | 9 = 0x59.
std::uint8_t toBcd(int value) { return static_cast<std::uint8_t>((value / 10) << 4 | value % 10); }
bool isBcd(std::uint8_t value) { return (value & 0x0F) <= 9 && (value >> 4) <= 9; }

constexpr std::uint8_t clockHalt = 0x80;
constexpr std::uint8_t twelveHourMode = 0x40;
constexpr std::uint8_t ds3231Control = 0x0E;
constexpr std::uint8_t ds3231Status = 0x0F;
constexpr std::uint8_t oscillatorOffOnBattery = 0x80;  // the DS3231's EOSC, in its control register
constexpr std::uint8_t oscillatorStopped = 0x80;       // its OSF, in its status register

const char* nameOf(SimulatedRtc::Kind kind) { return kind == SimulatedRtc::ds1307 ? "ds1307" : "ds3231"; }

long long daysOf(std::time_t seconds) {
    // Rounds down for times before 1970 as well: -1 gives -86400 / 86400 = day -1, where plain
    // division would give 0.
    return static_cast<long long>(seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400);
}

}  // namespace

SimulatedRtc::SimulatedRtc(Kind kind) : kind_(kind) {
    registers_[3] = 1;  // day of the week
    registers_[4] = 1;  // 1 January 2000
    registers_[5] = 1;
    if (kind == ds1307) {
        registers_[0] = clockHalt;
    } else {
        registers_[ds3231Control] = 0x1C;  // the chip's power-on value
        registers_[ds3231Status] = 0x88;   // oscillator stopped, 32 kHz output on
    }
}

bool SimulatedRtc::start(std::uint8_t addressByte) {
    // The address byte is the 7-bit address shifted left with the read bit below it: 0xD0 writes
    // to 0x68, 0xD1 reads from it.
    selected_ = answering_ && (addressByte >> 1) == address;
    reading_ = (addressByte & 1) != 0;
    // Only the flag is cleared, not the pointer itself, so a read after a repeated start begins at
    // the register just selected.
    pointerSet_ = false;
    return selected_;
}

bool SimulatedRtc::write(std::uint8_t value) {
    if (!selected_ || reading_) return false;
    if (!pointerSet_) {
        pointer_ = static_cast<std::uint8_t>(value % size());
        pointerSet_ = true;
        return true;
    }
    registers_[pointer_] = value;
    // The write takes effect on the chip's acknowledge, and resets its countdown chain.
    if (pointer_ == 0) nextSecond_ = now_ + 1;
    pointer_ = static_cast<std::uint8_t>((pointer_ + 1) % size());
    return true;
}

std::uint8_t SimulatedRtc::read() {
    if (!selected_ || !reading_) return 0xFF;  // nobody drives the bus
    const std::uint8_t value = registers_[pointer_];
    pointer_ = static_cast<std::uint8_t>((pointer_ + 1) % size());
    return value;
}

void SimulatedRtc::stop() { selected_ = false; }

std::optional<std::tm> SimulatedRtc::time() const {
    const std::uint8_t* r = registers_;
    if (kind_ == ds1307 && (r[0] & clockHalt)) return {};
    // Drops the upper bits, among them the DS3231's century bit, which would otherwise spoil the
    // month.
    const std::uint8_t month = r[5] & 0x1F;
    for (const std::uint8_t value : {r[0], r[1], r[4], month, r[6]})
        if (!isBcd(value)) return {};
    std::tm time{};
    if (r[2] & twelveHourMode) {
        const int hour = fromBcd(r[2] & 0x1F);
        if (!isBcd(r[2] & 0x1F) || hour < 1 || hour > 12) return {};
        // 12 counts as 0 before the PM bit adds its 12 hours: 0x52 is midnight (0), 0x72 is noon
        // (12).
        time.tm_hour = hour % 12 + ((r[2] & 0x20) ? 12 : 0);
    } else {
        if (!isBcd(r[2]) || fromBcd(r[2]) > 23) return {};
        time.tm_hour = fromBcd(r[2]);
    }
    time.tm_sec = fromBcd(r[0] & 0x7F);
    time.tm_min = fromBcd(r[1]);
    time.tm_mday = fromBcd(r[4]);
    time.tm_mon = fromBcd(month) - 1;
    time.tm_year = 100 + fromBcd(r[6]);
    // A date the calendar does not have (31 April, 29 February 2023) does not count.
    std::tm normalised = time;
    // timegm() rewrites an impossible date, 31 April becoming 1 May, so a changed day or month
    // betrays it. It also fills in the weekday.
    const std::time_t seconds = timegm(&normalised);
    if (time.tm_sec > 59 || time.tm_min > 59 || time.tm_mon < 0 || seconds == -1 ||
        normalised.tm_mday != time.tm_mday || normalised.tm_mon != time.tm_mon)
        return {};
    return normalised;
}

// Expects fields already in range, tm_wday included, as gmtime_r() leaves them. The hour keeps the
// 12 or 24 hour mode the register is in, and the weekday runs from Monday as 1 to Sunday as 7.
void SimulatedRtc::setTime(const std::tm& time) {
    const bool twelveHours = (registers_[2] & twelveHourMode) != 0;
    registers_[0] = toBcd(time.tm_sec);  // clears the clock-halt bit
    registers_[1] = toBcd(time.tm_min);
    if (twelveHours) {
        const int hour = time.tm_hour % 12 == 0 ? 12 : time.tm_hour % 12;
        registers_[2] =
            static_cast<std::uint8_t>(twelveHourMode | (time.tm_hour >= 12 ? 0x20 : 0) | toBcd(hour));
    } else {
        registers_[2] = toBcd(time.tm_hour);
    }
    registers_[3] = static_cast<std::uint8_t>(time.tm_wday == 0 ? 7 : time.tm_wday);
    registers_[4] = toBcd(time.tm_mday);
    registers_[5] = toBcd(time.tm_mon + 1);
    // Two digits only, so the year after 2099 reads as 2000 again.
    registers_[6] = toBcd(time.tm_year % 100);
}

void SimulatedRtc::tick() {
    auto now = time();
    if (!now) return;  // halted, or counting from values no date has
    std::time_t seconds = timegm(&*now) + 1;
    std::tm next{};
    gmtime_r(&seconds, &next);
    // Saved because setTime() overwrites it with the calendar's weekday, while the firmware may
    // number its days differently.
    const std::uint8_t weekday = registers_[3];
    setTime(next);
    // The chip counts its day of the week on at midnight, from whatever it was set to.
    registers_[3] = next.tm_hour == 0 && next.tm_min == 0 && next.tm_sec == 0
                        ? static_cast<std::uint8_t>(weekday % 7 + 1)
                        : weekday;
}

int SimulatedRtc::advanceTo(double now) {
    int ticks = 0;
    // A turn due exactly at `now` is included. From nextSecond_ = 1, advancing to 2.5 ticks twice
    // and leaves it at 3.
    for (; nextSecond_ <= now; nextSecond_ += 1, ++ticks) tick();
    now_ = now;
    return ticks;
}

std::string SimulatedRtc::text() const {
    const auto now = time();
    // A DS3231 can hold a valid date and still be reported as not set, as long as its
    // oscillator-stop flag stands.
    if (!now || (kind_ == ds3231 && (registers_[ds3231Status] & oscillatorStopped))) return "not set";
    char out[32];
    std::strftime(out, sizeof out, "%H:%M:%S %d/%m/%Y", &*now);
    return out;
}

void SimulatedRtc::offFor(double seconds) {
    const bool counting = kind_ == ds1307 ? (registers_[0] & clockHalt) == 0
                                          : (registers_[ds3231Control] & oscillatorOffOnBattery) == 0;
    if (!counting) {
        if (kind_ == ds3231) registers_[ds3231Status] |= oscillatorStopped;
        return;
    }
    const double left = nextSecond_ - now_;
    if (seconds < left) {
        // The chip's clock starts again from 0 at power-up, so what remains of the countdown
        // becomes the next turn's time.
        now_ = 0;
        nextSecond_ = left - seconds;
        return;
    }
    // Days or years off: counted at once rather than second by second.
    const auto turns = static_cast<long long>(std::floor(seconds - left)) + 1;
    now_ = 0;
    nextSecond_ = left + static_cast<double>(turns) - seconds;
    auto before = time();
    if (!before) return;  // counting from values no date has: tick() leaves them too
    const std::time_t from = timegm(&*before);
    const std::time_t to = from + static_cast<std::time_t>(turns);
    std::tm next{};
    gmtime_r(&to, &next);
    const std::uint8_t weekday = registers_[3];
    setTime(next);
    // As tick() counts it at each midnight, from whatever it was set to.
    const long long midnights = daysOf(to) - daysOf(from);
    registers_[3] =
        midnights == 0 ? weekday : static_cast<std::uint8_t>((weekday % 7 + (midnights - 1)) % 7 + 1);
}

std::string SimulatedRtc::kept(double utc) const {
    char head[64];
    std::snprintf(head, sizeof head, "%s %.6f %.6f\n", nameOf(kind_), utc, nextSecond_ - now_);
    std::string text = head;
    for (int k = 0; k < size(); ++k) {
        char byte[4];
        // Two hex digits, a separator and the terminating null fill the four bytes exactly.
        std::snprintf(byte, sizeof byte, "%02X%c", registers_[k],
                      k % 16 == 15 || k == size() - 1 ? '\n' : ' ');
        text += byte;
    }
    return text;
}

std::optional<SimulatedRtc> SimulatedRtc::fromKept(Kind kind, const std::string& text, double utc,
                                                   std::string& error) {
    std::istringstream in(text);
    std::string name;
    double saved = 0;
    double left = 0;
    if (!(in >> name >> saved >> left) || (name != "ds1307" && name != "ds3231")) {
        error = "not a kept RTC";
        return {};
    }
    if (name != nameOf(kind)) {
        error = "it holds a " + name + ", not a " + nameOf(kind);
        return {};
    }
    // Keeps the rule that the next turn lies ahead by at most a second, on which offFor() bases
    // its count.
    if (!(left > 0 && left <= 1)) {
        error = "its next second is not within a second";
        return {};
    }
    SimulatedRtc rtc(kind);
    for (int k = 0; k < rtc.size(); ++k) {
        unsigned value = 0;
        // The stream stays in hex from here on, which is why the decimal header is read first.
        if (!(in >> std::hex >> value) || value > 0xFF) {
            error = "it has not the chip's " + std::to_string(rtc.size()) + " registers";
            return {};
        }
        rtc.registers_[k] = static_cast<std::uint8_t>(value);
    }
    rtc.now_ = 0;
    rtc.nextSecond_ = left;
    // A PC clock set back since: no time off rather than time undone.
    rtc.offFor(std::max(0.0, utc - saved));
    return rtc;
}
