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
//   timeArrived()    true once after each time from the PC and each fine tune of the clock: a time
//                    library set from unixTime() then turns with the PC's second
//   newTimeArrived() true once after each new time from the PC (answered), not a fine tune
//   ratePpm()        how fast millis() runs against the PC's clock, learned and corrected: +2000 for
//                    a board that gains 2 ms a second
//   keepRate(EEPROM, address)   keep what the board learned of its rate across resets and power
//                    cuts, in 7 bytes of the EEPROM (add #include <EEPROM.h>); learnedRate() and
//                    setLearnedRate() for a sketch that keeps it itself
//   now()            the local date and time, and its day of the week; year 0 while not set
//   unixTime()       the same as seconds since 1970, for time libraries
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

namespace clock_companion {

// What differs between the cores' Wire libraries, found at compile time: the core's default time-out
// where it has one (setWireTimeout() on AVR and others, setTimeOut() in ms on the ESP32,
// setTimeout(ms, reset) on the RP2040, each at 25 ms), none elsewhere.
template <int rank>
struct Preference : Preference<rank - 1> {};
template <>
struct Preference<0> {};

template <typename WireBus>
auto setDefaultTimeout(WireBus& wire, Preference<3>) -> decltype(wire.setWireTimeout(), void()) {
    wire.setWireTimeout();
}
template <typename WireBus>
auto setDefaultTimeout(WireBus& wire, Preference<2>) -> decltype(wire.setTimeOut(25), void()) {
    wire.setTimeOut(25);
}
// Stream's own setTimeout() takes one argument: this one is the bus's.
template <typename WireBus>
auto setDefaultTimeout(WireBus& wire, Preference<1>) -> decltype(wire.setTimeout(25, false), void()) {
    wire.setTimeout(25, false);
}
template <typename WireBus>
void setDefaultTimeout(WireBus&, Preference<0>) {}

// The cores' EEPROM libraries: those that emulate it in flash (ESP, RP2040) write on commit().
template <typename Eeprom>
auto commitEeprom(Eeprom& eeprom, Preference<1>) -> decltype(eeprom.commit(), void()) {
    eeprom.commit();
}
template <typename Eeprom>
void commitEeprom(Eeprom&, Preference<0>) {}

// The kept rate's bytes read from (or written to, each only if it changed) where the sketch keeps them.
typedef void (*KeptRateAccess)(uint8_t* bytes, bool write);
const uint8_t keptRateBytes = 7;

// The core's Wire as an RtcBus, with the Rtc on it. A bus that the sketch has started is left as the
// sketch set it (its speed, its time-out); one that nobody has started is started with the core's
// defaults and its default time-out, so that a missing chip or a bus held low never hangs the board.
template <typename WireBus>
class WireRtc : public RtcBus {
public:
    explicit WireRtc(WireBus& wire) : rtc(*this), wire_(wire) {}
    // Built in its ClockCompanion's own room for it: no heap.
    static void* operator new(size_t, void* room) { return room; }
    static void operator delete(void*, void*) {}

    void begin() {
#if defined(TWCR) && defined(TWEN)
        if (TWCR & (1 << TWEN)) return;  // the sketch's Wire.begin() came first
#endif
        wire_.begin();
        setDefaultTimeout(wire_, Preference<3>());
    }
    // The bus's own write() and read() are called directly, not through its Stream's table.
    bool readRegisters(uint8_t first, uint8_t* values, uint8_t count) override {
        // The register pointer set first, by a write of no values.
        if (!WireRtc::writeRegisters(first, values, 0)) return false;
        // An address and a size_t count pick one overload on every core.
        if (wire_.requestFrom(address, static_cast<size_t>(count)) != count) return false;
        for (uint8_t k = 0; k < count; ++k) values[k] = static_cast<uint8_t>(wire_.WireBus::read());
        return true;
    }
    bool writeRegisters(uint8_t first, const uint8_t* values, uint8_t count) override {
        wire_.beginTransmission(address);
        wire_.WireBus::write(first);
        wire_.WireBus::write(values, count);
        return wire_.endTransmission() == 0;
    }

    Rtc rtc;

private:
    static const uint8_t address = 0x68;
    WireBus& wire_;
};

// Any bus type: a WireRtc's size does not depend on it.
class AnyWire;

// ClockCompanion's own state, all zero at the start: a base of its own so that one loop clears it.
struct CompanionState {
    Stream* stream_;
    Rtc* rtc_;
    uint32_t clock_;     // seconds since 2000, local time: the PC's or the RTC's last, counted on
    uint32_t tickMs_;    // millis() when clock_ last turned, less tickPart_
    uint32_t lookedAt_;  // millis() at the last look at the port
    uint16_t byteAt_;    // millis() when the last byte came (or begin()), its low bits: for the hold
    uint16_t tickPart_;  // 1/1024 ms past tickMs_ that clock_ turned: the rate's part of a millisecond
    RateLearner rate_;
    bool greeted_;      // the start-up line said
    bool settled_;      // the line has been quiet since begin(): what comes now is no reset's noise
    bool sketchReads_;  // the sketch reads from the object: its bytes wait in the core's buffer for room
    bool isSet_;
    bool arrived_;
    bool newTime_;
};

}  // namespace clock_companion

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
    bool timeArrived();
    bool newTimeArrived();
    // ppm that millis() gains on the PC's clock, as learned from the PC's messages on the second; 0
    // until then, and with an RTC in use. The board's clock is corrected by it.
    int ratePpm() const { return rate_.ppm(); }
    // What the board learned of its rate, kept across a reset: in the EEPROM (the core's EEPROM, or
    // any object with its read(index) and write(index, byte)) at `address`, 7 bytes, read at once and
    // written when the rate has moved by more than it was known to (at most maxKeptWrites times a
    // run). Call it in setup(), after begin().
    template <typename Eeprom>
    void keepRate(Eeprom& eeprom, uint16_t address);
    static const uint8_t maxKeptWrites = 4;
    // The same for a sketch that keeps it itself (a board without EEPROM): the learned rate, as a
    // whole, and given back after a reset.
    typedef clock_companion::LearnedRate LearnedRate;
    LearnedRate learnedRate() const { return rate_.learned(); }
    void setLearnedRate(const LearnedRate& rate) { rate_.setLearned(rate); }
    // The local date and time, its day of the week too; all zero (year 0) while the time is not set.
    DateTime now();
    // The local time as seconds since 1970 (as time libraries take it from a sync source); 0 while
    // the time is not set.
    uint32_t unixTime();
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
    void keepRateWith(clock_companion::KeptRateAccess access);
    void keepLearned();
    bool readKept(LearnedRate& kept);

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

template <typename Eeprom>
void ClockCompanion::keepRate(Eeprom& eeprom, uint16_t address) {
    // One EEPROM a sketch: where, for the access below, which takes no object.
    static Eeprom* kept;
    static uint16_t at;
    kept = &eeprom;
    at = address;
    keepRateWith([](uint8_t* bytes, bool write) {
        for (uint8_t k = 0; k < clock_companion::keptRateBytes; ++k) {
            const int cell = static_cast<int>(at + k);
            const uint8_t was = static_cast<uint8_t>(kept->read(cell));
            if (!write)
                bytes[k] = was;
            else if (was != bytes[k])
                kept->write(cell, bytes[k]);
        }
        if (write) clock_companion::commitEeprom(*kept, clock_companion::Preference<1>());
    });
}

#endif
