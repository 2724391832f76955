// wire_rtc.h - the core's Wire library as the RtcBus of rtc.h, whatever the core: its time-out
// found at compile time, the bus left as the sketch set it.
//
//   WireRtc<WireBus>   the bus and the Rtc on it, built in ClockCompanion's own room (no heap)
//   AnyWire            a bus type for that room's size, which does not depend on it
#ifndef CLOCK_COMPANION_WIRE_RTC_H
#define CLOCK_COMPANION_WIRE_RTC_H

#include <Arduino.h>

#include "rtc.h"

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

}  // namespace clock_companion

#endif
