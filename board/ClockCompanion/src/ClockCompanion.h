// ClockCompanion - a sketch's side of clock_setting: the PC sends its local time, the board answers
// and keeps that time, in its own millisecond counter or in a battery-backed RTC module. The port
// stays the sketch's too: the object is a Stream that gives the sketch every byte that is not part
// of a time message, and sends what the sketch prints to it.
//
//   #include <ClockCompanion.h>
//   ClockCompanion pcClock;
//   void setup() { Serial.begin(9600); pcClock.begin(Serial); }
//   void loop()  { pcClock.update(); ClockCompanion::DateTime t = pcClock.now(); ... }
//
//   begin(stream)    listen for the PC's time message on a Serial port at 9600 baud, 8N1 (or any
//                    Stream), before or after Serial.begin(); at the first look at the port says
//                    "ClockCompanion started", so that a PC that has just reset the board by opening
//                    its port sends the time again
//   waitForTime(ms)  the one call that waits: right after begin() in a setup() that takes long, up to
//                    ms for the PC's time; true when the time is set
//   useRTC(Wire)     keep the time in a DS1307, DS1338 or DS3231 module (add #include <Wire.h>);
//                    true when one was found
//   update()         call it from loop(): takes what the PC sent, and answers a time message at once
//   isTimeSet()      whether the board knows the time (from the PC, a running RTC, or adjust())
//   newTimeArrived() true once after each new time from the PC (answered)
//   timeChanged()    true once after each new time from the PC and each fine tune of the clock
//                    against millis(): a time library set from unixTime() then turns with the PC's
//                    second (timeArrived(), its old name, still works)
//   ratePpm()        how fast millis() runs against the PC's clock, learned and corrected: +2000 for
//                    a board that gains 2 ms a second
//   now()            the local date and time, and its day of the week; year 0 while not set (a
//                    DateTime: from a date or seconds since 1970, compared with == and <)
//   unixTime()       the same as seconds since 1970, for time libraries
//   useZone()        asks the PC for its time zone: the clock then changes with summer time by
//                    itself, PC or not; useZone(EEPROM, address) keeps it there too, for an RTC
//   utcTime()        seconds since 1970 UTC; utcOffset() in minutes, isSummerTime(): once the zone
//                    has come
//   adjust(time)     sets the time from the sketch (a GPS, buttons); false for a date that cannot be
//   clockKind()      where the time is kept (boardClock, ds1307Clock, ds3231Clock); clockName() says
//                    it as a text to print
//   available(), read(), peek(), print()   the sketch's own input and output on the same port
//
// It never waits but in waitForTime(), prints nothing but that line and its answers to the PC, and
// leaves the sketch's timing alone.
#ifndef CLOCK_COMPANION_H
#define CLOCK_COMPANION_H

#include <Arduino.h>

#include "clock_companion/calendar.h"
#include "clock_companion/rate.h"
#include "clock_companion/rtc.h"
#include "clock_companion/sieve.h"
#include "clock_companion/state.h"
#include "clock_companion/wire_rtc.h"
#include "clock_companion/zone.h"

class ClockCompanion : public Stream, private clock_companion::CompanionState {
public:
    // The local date and time: ClockCompanion::DateTime t = pcClock.now(); then t.hour and so on.
    typedef clock_companion::DateTime DateTime;
    // A clock chip on a bus of the sketch's own (see useRTC(Rtc&)).
    typedef clock_companion::Rtc Rtc;
    // A text of the library's, as print() takes it: in flash on AVR boards.
#if defined(__AVR__)
    typedef const __FlashStringHelper* Text;
#else
    typedef const char* Text;
#endif
    // "08:05:09 21/03/2014" into `text`, which holds 20 characters.
    static void formatDateTime(const DateTime& time, char* text) {
        clock_companion::formatDateTime(time, text);
    }

    ClockCompanion();
    ClockCompanion(const ClockCompanion&) = delete;
    ClockCompanion& operator=(const ClockCompanion&) = delete;

    void begin(Stream& stream);
    bool waitForTime(unsigned long ms);
    // The RTC on the core's Wire (or Wire1): one line in setup(), before or after begin().
    template <typename WireBus>
    bool useRTC(WireBus& wire);
    // An RTC on any bus; it must outlive this object.
    bool useRTC(Rtc& rtc);

    void update();
    bool isTimeSet() const { return isSet_; }
    bool newTimeArrived();
    bool timeChanged();
    // timeChanged()'s old name, which said less than it does.
    bool timeArrived() { return timeChanged(); }
    // ppm that millis() gains on the PC's clock, as learned from the PC's messages on the second; 0
    // until then, and with an RTC in use. The board's clock is corrected by it.
    int ratePpm() const { return rate_.ppm(); }
    // The local date and time, its day of the week too; all zero (year 0) while the time is not set.
    DateTime now();
    // The local time as seconds since 1970 (as time libraries take it from a sync source); 0 while
    // the time is not set.
    uint32_t unixTime();
    // The PC's time zone, asked for in the answer: the clock then keeps the PC's local time across
    // every change of summer time by itself, PC or not. With an RTC, `memory` (the core's EEPROM:
    // #include <EEPROM.h>) keeps the zone and the offset the RTC counts in from `address` on,
    // zoneBytes bytes, so that a board off across a change is right at power-up.
    void useZone();
    template <typename Memory>
    void useZone(Memory& memory, int address);
    static const uint8_t zoneBytes = clock_companion::zoneKeptBytes;
    // Seconds since 1970 UTC, the offset of the local time east of UTC in minutes, and whether
    // summer time is on: 0, 0 and false until the PC's zone has come.
    uint32_t utcTime();
    int16_t utcOffset() const { return clock_companion::zoneKept.offset(); }
    bool isSummerTime() const { return clock_companion::zoneKept.summer(); }
    // The board's clock and, when one is in use, the RTC; false (and nothing set) for a date that
    // does not exist or lies outside 2000 to 2099. The day of the week is worked out from the date.
    bool adjust(const DateTime& time);

    // Where the time is kept: the board's own counter, or the chip that useRTC() found (a DS1338
    // counts as a DS1307), from the moment it was found, set or not.
    enum ClockKind : uint8_t { boardClock, ds1307Clock, ds3231Clock };
    ClockKind clockKind() const;
    // The same as a text to print: "clock", "DS1307" or "DS3231"; the answer to the PC names it. In
    // flash on AVR boards: compare clockKind(), not this text.
    Text clockName() const;

    // The sketch's own bytes, as they came, without the time messages; a byte that may begin one is
    // held until the message breaks or no byte has come for holdMs.
    int available() override;
    int read() override;
    int peek() override;
    // To the port (after begin()).
    size_t write(uint8_t byte) override;
    void flush() override;
    using Print::write;

    static const uint16_t holdMs = 50;

private:
    // The RTC in use, or nullptr: what every path for an RTC asks first.
    Rtc* chip() const;
    void poll();
    // The same from the sketch's available(), read() and peek(): it reads from the object.
    void pollForTheSketch();
    // Milliseconds since the last byte came, across the wrap of their low 16 bits.
    uint16_t quietFor(uint32_t now) const {
        return static_cast<uint16_t>(static_cast<uint16_t>(now) - byteAt_);
    }
    // Read at `at` (millis()) and `us` (micros()), `sinceLook` ms after the look at the port before;
    // `time` is the caller's to overwrite.
    void takeMessage(clock_companion::MessageKind kind, DateTime& time, uint32_t at, uint32_t sinceLook,
                     uint32_t us);
    int16_t leadMs(uint32_t second);
    // The board's clock and the RTC in use set to `time`, which then holds the RTC's time.
    void store(DateTime& time);
    void setTime(const DateTime& time);
    // The same from the seconds since 2000: its second begins now.
    void setClock(uint32_t second);
    void advanceClock();
    void answer();
    void say(Text text);
    void useZone(clock_companion::ZoneMemory& memory);
    void followZone();
    void inZone(uint32_t& second);

    clock_companion::MessageSieve sieve_;
    // Room for useRTC(Wire)'s bus and chip, each object its own.
    alignas(void*) unsigned char wireRtc_[sizeof(clock_companion::WireRtc<clock_companion::AnyWire>)];
};

template <typename WireBus>
bool ClockCompanion::useRTC(WireBus& wire) {
    typedef clock_companion::WireRtc<WireBus> Bus;
    static_assert(sizeof(Bus) <= sizeof wireRtc_, "a WireRtc fits its room whatever its bus");
    Bus* bus = new (wireRtc_) Bus(wire);
    bus->begin();
    return useRTC(bus->rtc);
}

template <typename Memory>
void ClockCompanion::useZone(Memory& memory, int address) {
    // Built at the first call: a sketch that never makes it has none.
    static clock_companion::MemoryOf<Memory> kept(memory, address);
    useZone(kept);
}

#endif
