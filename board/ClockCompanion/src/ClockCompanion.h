// ClockCompanion - a sketch's side of clock_setting: the PC sends its local time, the board answers
// and keeps that time, in its own millisecond counter or in a battery-backed RTC module.
//
//   #include <ClockCompanion.h>
//   ClockCompanion pcClock;
//   void setup() { Serial.begin(9600); pcClock.begin(Serial); }
//   void loop()  { pcClock.update(); ClockCompanion::DateTime t = pcClock.now(); ... }
//
//   begin(stream)   listen for the PC's time message on a Serial port (or any Stream); says
//                   "ClockCompanion started", so that a PC that has just reset the board by
//                   opening its port sends the time again
//   useRTC(Wire)    keep the time in a DS1307, DS1338 or DS3231 module (add #include <Wire.h>)
//   update()        call it from loop(): takes what the PC sent, and answers a time message at once
//   isTimeSet()     whether the board knows the time (from the PC, or from a running RTC)
//   timeArrived()   true once after each new time from the PC
//   now()           the local date and time, and its weekday; year 0 while not set
//   unixTime()      the same as seconds since 1970, for time libraries
//
// It never waits, prints nothing but that line and its answer to the PC, and leaves the sketch's
// timing alone.
#ifndef CLOCK_COMPANION_H
#define CLOCK_COMPANION_H

#include <Arduino.h>

#include "clock_companion/calendar.h"
#include "clock_companion/rtc.h"

class ClockCompanion {
public:
    // The local date and time: ClockCompanion::DateTime t = pcClock.now(); then t.hour and so on.
    typedef clock_companion::DateTime DateTime;
    // A clock chip on a bus of the sketch's own (see useRTC(Rtc&)).
    typedef clock_companion::Rtc Rtc;
    // "08:05:09 21/03/2014" into `text`, which holds 20 characters.
    static void formatDateTime(const DateTime& time, char* text) {
        clock_companion::formatDateTime(time, text);
    }

    ClockCompanion();

    void begin(Stream& stream);
    // The RTC on the core's Wire (or Wire1): one line in setup(), before or after begin().
    template <typename WireBus>
    void useRTC(WireBus& wire);
    // An RTC on any bus; it must outlive this object.
    void useRTC(Rtc& rtc);

    void update();
    bool isTimeSet() const { return isSet_; }
    bool timeArrived();
    // The local date and time, its weekday too; all zero (year 0) while the time is not set.
    DateTime now();
    // The local time as seconds since 1970 (as time libraries take it from a sync source); 0 while
    // the time is not set.
    uint32_t unixTime();

    // Where the time is kept: "DS1307" (or a DS1338), "DS3231", or "clock" for the board's own
    // counter; the answer to the PC names it.
    const char* clockName() const;

private:
    void setTime(const DateTime& time);
    void advanceClock();
    void answer(const DateTime& time);

    Stream* stream_;
    clock_companion::TimeMessageParser parser_;
    Rtc* rtc_;
    bool rtcInUse_;        // it was found at the last look
    bool rtcAnswering_;    // and its last read worked
    uint32_t rtcRetryAt_;  // millis() of the next read after one that failed
    bool isSet_;
    bool arrived_;
    uint32_t clock_;   // seconds since 2000, local time: the PC's or the RTC's last, counted on
    uint32_t tickMs_;  // millis() when clock_ last turned
};

namespace clock_companion {

// What differs between the cores' Wire libraries, found at compile time: the core's default time-out
// where it has one (setWireTimeout() on AVR and others, setTimeOut() in ms on the ESP32), none elsewhere.
template <typename WireBus>
auto setDefaultTimeout(WireBus& wire, int) -> decltype(wire.setWireTimeout(), void()) {
    wire.setWireTimeout();
}
template <typename WireBus>
auto setDefaultTimeout(WireBus& wire, long) -> decltype(wire.setTimeOut(25), void()) {
    wire.setTimeOut(25);
}
template <typename WireBus>
void setDefaultTimeout(WireBus&, ...) {}

// The core's Wire as an RtcBus. A bus that the sketch has started is left as the sketch set it
// (its speed, its time-out); one that nobody has started is started with the core's defaults and
// its default time-out, so that a missing chip or a bus held low never hangs the board.
template <typename WireBus>
class WireRtcBus : public RtcBus {
public:
    explicit WireRtcBus(WireBus& wire) : wire_(wire) {}

    void begin() {
#if defined(TWCR) && defined(TWEN)
        if (TWCR & (1 << TWEN)) return;  // the sketch's Wire.begin() came first
#endif
        wire_.begin();
        setDefaultTimeout(wire_, 0);
    }
    bool readRegisters(uint8_t first, uint8_t* values, uint8_t count) override {
        wire_.beginTransmission(address);
        wire_.write(first);
        if (wire_.endTransmission() != 0) return false;
        // An address and a size_t count pick one overload on every core.
        if (wire_.requestFrom(address, static_cast<size_t>(count)) != count) return false;
        for (uint8_t k = 0; k < count; ++k) values[k] = static_cast<uint8_t>(wire_.read());
        return true;
    }
    bool writeRegisters(uint8_t first, const uint8_t* values, uint8_t count) override {
        wire_.beginTransmission(address);
        wire_.write(first);
        wire_.write(values, count);
        return wire_.endTransmission() == 0;
    }

private:
    static const uint8_t address = 0x68;
    WireBus& wire_;
};

}  // namespace clock_companion

template <typename WireBus>
void ClockCompanion::useRTC(WireBus& wire) {
    static clock_companion::WireRtcBus<WireBus> bus(wire);
    static Rtc rtc(bus);
    bus.begin();
    useRTC(rtc);
}

#endif
