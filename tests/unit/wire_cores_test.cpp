// The library's Wire code against stand-ins for the Wire libraries of different cores, built with
// the warnings the Arduino IDE turns on, as errors: what differs between cores (a time-out or
// none, in microseconds or milliseconds, requestFrom() overloads with size_t) is found at compile
// time, and the chip's registers come through each.
#include "ClockCompanion.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "simulated_rtc.h"

unsigned long millis() { return 0; }

namespace {

// What every core's Wire has, over a simulated RTC; each core adds its own requestFrom()s and
// time-out.
class WireBase {
public:
    explicit WireBase(SimulatedRtc& chip) : chip_(chip) {}
    void begin() { ++begins; }
    void beginTransmission(std::uint8_t address) { chip_.start(static_cast<std::uint8_t>(address << 1)); }
    std::size_t write(std::uint8_t value) { return chip_.write(value) ? 1 : 0; }
    std::size_t write(const std::uint8_t* values, std::size_t count) {
        for (std::size_t k = 0; k < count; ++k) chip_.write(values[k]);
        return count;
    }
    std::uint8_t endTransmission() {
        chip_.stop();
        return 0;
    }
    int read() { return taken_ < count_ ? received_[taken_++] : -1; }

    int begins = 0;
    std::string timeout = "none";  // what the library set

protected:
    std::size_t fetch(std::uint8_t address, std::size_t count) {
        chip_.start(static_cast<std::uint8_t>(address << 1 | 1));
        for (std::size_t k = 0; k < count && k < sizeof received_; ++k) received_[k] = chip_.read();
        chip_.stop();
        count_ = count;
        taken_ = 0;
        return count;
    }

private:
    SimulatedRtc& chip_;
    std::uint8_t received_[32] = {};
    std::size_t count_ = 0;
    std::size_t taken_ = 0;
};

// AVR: a time-out in microseconds with defaults, requestFrom() with uint8_t and with int.
class AvrWire : public WireBase {
public:
    using WireBase::WireBase;
    void setWireTimeout(std::uint32_t timeout = 25000, bool reset = false) {
        this->timeout = std::to_string(timeout) + " us" + (reset ? ", reset" : "");
    }
    std::uint8_t requestFrom(std::uint8_t address, std::uint8_t count) {
        return static_cast<std::uint8_t>(fetch(address, count));
    }
    std::uint8_t requestFrom(int address, int count) {
        return requestFrom(static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(count));
    }
};

// SAMD, Renesas, RP2040: no time-out, requestFrom() with size_t.
class SizeTWire : public WireBase {
public:
    using WireBase::WireBase;
    std::uint8_t requestFrom(std::uint8_t address, std::size_t count, bool) {
        return static_cast<std::uint8_t>(fetch(address, count));
    }
    std::uint8_t requestFrom(std::uint8_t address, std::size_t count) {
        return requestFrom(address, count, true);
    }
};

// megaAVR: size_t and int and uint8_t overloads side by side.
class MixedWire : public SizeTWire {
public:
    using SizeTWire::requestFrom;
    using SizeTWire::SizeTWire;
    std::uint8_t requestFrom(int address, int count) {
        return SizeTWire::requestFrom(static_cast<std::uint8_t>(address), static_cast<std::size_t>(count));
    }
    std::uint8_t requestFrom(std::uint8_t address, std::uint8_t count) {
        return SizeTWire::requestFrom(address, static_cast<std::size_t>(count));
    }
};

// ESP32: a time-out in milliseconds, and a dozen requestFrom()s.
class Esp32Wire : public MixedWire {
public:
    using MixedWire::MixedWire;
    using MixedWire::requestFrom;
    void setTimeOut(std::uint16_t milliseconds) { timeout = std::to_string(milliseconds) + " ms"; }
    std::uint8_t requestFrom(std::uint16_t address, std::uint8_t count) {
        return MixedWire::requestFrom(static_cast<std::uint8_t>(address), count);
    }
};

template <typename Wire>
std::string startAndRead(const char* core) {
    SimulatedRtc chip(SimulatedRtc::ds3231);
    chip.reg(0x0F) = 0;
    Wire wire(chip);
    clock_companion::WireRtcBus<Wire> bus(wire);
    bus.begin();
    EXPECT_EQ(wire.begins, 1) << core;
    std::uint8_t registers[3] = {};
    EXPECT_TRUE(bus.readRegisters(0x0E, registers, 3)) << core;
    EXPECT_EQ(registers[0], chip.reg(0x0E)) << core;
    EXPECT_EQ(registers[1], chip.reg(0x0F)) << core;
    EXPECT_EQ(registers[2], chip.reg(0x10)) << core;
    return wire.timeout;
}

TEST(WireOfEachCore, StartsTheBusWithTheCoresDefaultTimeOutAndReadsTheChip) {
    EXPECT_EQ(startAndRead<AvrWire>("AVR"), "25000 us");
    EXPECT_EQ(startAndRead<SizeTWire>("SAMD"), "none");
    EXPECT_EQ(startAndRead<MixedWire>("megaAVR"), "none");
    EXPECT_EQ(startAndRead<Esp32Wire>("ESP32"), "25 ms");
}

}  // namespace
