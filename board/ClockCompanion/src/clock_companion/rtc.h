// rtc.h - the battery-backed real-time clocks at I2C address 0x68: DS1307, DS1338 and DS3231.
//
//   RtcBus             the bus as this code needs it: read or write a run of registers (a fake one
//                      in tests, the core's Wire on the board: WireRtcBus in ClockCompanion.h)
//   toBcd, fromBcd     one register's two decimal digits
//   timeRegisters      the seven time registers (0x00 to 0x06) for a date and time, 24-hour mode,
//                      oscillator running
//   timeFromRegisters  and back; false for a halted oscillator or values no date can have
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

uint8_t toBcd(uint8_t value);
uint8_t fromBcd(uint8_t bcd);

const uint8_t rtcTimeRegisters = 7;
void timeRegisters(const DateTime& time, uint8_t registers[rtcTimeRegisters]);
bool timeFromRegisters(const uint8_t registers[rtcTimeRegisters], DateTime& time);

enum RtcKind { noRtc, ds1307Rtc, ds3231Rtc };

class Rtc {
public:
    explicit Rtc(RtcBus& bus) : bus_(bus), kind_(noRtc) {}

    // Virtual only so that a sketch that never turns the RTC on links none of this.
    // Looks for the chip and tells its kind; reads only.
    virtual RtcKind probe();
    // The chip's time; false when it does not answer, was never set since it lost power, or
    // holds no valid date.
    virtual bool read(DateTime& time);
    // Sets the time and starts the oscillator; on a DS3231, also clears its oscillator-stop flag.
    virtual bool write(const DateTime& time);

    RtcKind kind() const { return kind_; }
    // "DS1307" (a DS1338 too), "DS3231", or a null pointer when none answers.
    const char* name() const;

private:
    bool wrapsInto(uint8_t first, uint8_t lead, uint8_t* run);

    RtcBus& bus_;
    RtcKind kind_;
};

}  // namespace clock_companion

#endif
