// rtc.h - the battery-backed real-time clocks at I2C address 0x68: DS1307, DS1338 and DS3231.
//
//   RtcBus             the bus as this code needs it: read or write a run of registers (a fake one
//                      in tests, the core's Wire on the board: WireRtc in wire_rtc.h)
//   timeRegisters      the seven time registers (0x00 to 0x06) for a date and time, 24-hour mode,
//                      oscillator running, the weekday register 1 (Monday) to 7 (Sunday) as the
//                      chips' own libraries count it
//   timeFromRegisters  and back; false for a halted oscillator or values no date can have (the
//                      time given may then have been written to)
//   Rtc                tells the kinds apart, reads and sets the time
//
// The chips share the seven time registers. Past them they differ: a DS1307 or DS1338 has its
// control register at 0x07 and then battery-backed RAM that belongs to the sketch, up to 0x3F; a
// DS3231 has alarms, then control and status at 0x0E and 0x0F and the temperature at 0x11 and
// 0x12, after which its register pointer wraps to 0x00. Other chips answer at 0x68 too (an MPU-6050,
// a PCF8523): a chip is written only once it has shown, by reading alone, that it is a DS1307 or a
// DS3231, and nothing past 0x06 but a lost-time flag is ever written.
#ifndef CLOCK_COMPANION_RTC_H
#define CLOCK_COMPANION_RTC_H

#include <stdint.h>

#include "calendar.h"

namespace clock_companion {

class RtcBus {
public:
    // Each returns false when the chip did not answer or the bus timed out.
    virtual bool readRegisters(uint8_t first, uint8_t* values, uint8_t count) = 0;
    virtual bool writeRegisters(uint8_t first, const uint8_t* values, uint8_t count) = 0;

protected:
    ~RtcBus() = default;
};

const uint8_t rtcTimeRegisters = 7;
void timeRegisters(const DateTime& time, uint8_t registers[rtcTimeRegisters]);
bool timeFromRegisters(const uint8_t registers[rtcTimeRegisters], DateTime& time);

// What answers at 0x68: nothing, a chip that is none of ours (left alone), or one of ours.
enum RtcKind : uint8_t { noRtc, otherChip, ds1307Rtc, ds3231Rtc };

class Rtc {
public:
    explicit Rtc(RtcBus& bus) : bus_(bus), kind_(noRtc), inUse_(false), answering_(false), retryAt_(0) {}

    // Looks for the chip and tells its kind; reads only.
    RtcKind probe();
    // The chip's time; false when it does not answer, was never set since it lost power, or
    // holds no valid date.
    bool read(DateTime& time);
    // Sets the time and starts the oscillator; on a DS3231, also clears its oscillator-stop flag.
    // Only an identified chip is written.
    bool write(const DateTime& time);

    // What ClockCompanion calls: virtual only so that a sketch that never turns the RTC on links
    // none of this (and nothing else is, so that the rest is called directly).
    // The chip as the clock in use: looks for it (again: one plugged back in is used again), sets
    // it to `time` when `setting` (at start-up it only reads), and reads its time into `time`;
    // false when that did not work.
    virtual bool use(DateTime& time, bool setting);
    // Its time at `ms` (millis()); after a failed read (a loose wire, a bus held low), false and
    // not read again for a second.
    virtual bool tell(uint32_t ms, DateTime& time);
    // The PC's message on the second: writing its seconds restarts the chip's countdown.
    virtual void setSecond(const DateTime& time, uint32_t ms);
    // A change of summer time: the time's minutes to its year written, not its seconds, so that the
    // chip's second keeps turning where it did.
    bool shift(const DateTime& time);

    RtcKind kind() const { return kind_; }
    // A DS1307 (or DS1338) or a DS3231, found at the last probe.
    bool identified() const { return kind_ == ds1307Rtc || kind_ == ds3231Rtc; }
    // Identified at the last look, and its last read worked.
    bool keepsTime() const { return inUse_ && answering_; }
    bool inUse() const { return inUse_; }

private:
    int8_t wrapsInto(uint8_t first, uint8_t lead, uint8_t* run);
    uint8_t readFlags(uint8_t& value);
    bool readFromChip(uint8_t first, uint8_t* values, uint8_t count);
    bool writeToChip(uint8_t first, const uint8_t* values, uint8_t count);

    RtcBus& bus_;
    RtcKind kind_;
    bool inUse_;
    bool answering_;
    uint32_t retryAt_;
};

}  // namespace clock_companion

#endif
