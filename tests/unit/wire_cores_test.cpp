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
unsigned long micros() { return 0; }
void yield() {}

namespace {

// What every core's Wire has, over a simulated RTC; each core adds its own requestFrom()s and
// time-out.
class WireBase {
public:
    explicit WireBase(SimulatedRtc& chip) : chip_(chip) {}
    // As on a SAMD core, begin() sets the bus speed back to 100 kHz.
    void begin() {
        ++begins;
        clock = 100000;
    }
    void setClock(std::uint32_t frequency) { clock = frequency; }
    // Stream's, which every core's Wire has: not the bus's time-out.
    void setTimeout(unsigned long) { timeout = "Stream's"; }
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
    std::uint32_t clock = 0;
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

// RP2040: a time-out in milliseconds with a reset flag, beside Stream's setTimeout().
class Rp2040Wire : public SizeTWire {
public:
    using SizeTWire::setTimeout;
    using SizeTWire::SizeTWire;
    void setTimeout(std::uint32_t milliseconds, bool reset) {
        timeout = std::to_string(milliseconds) + " ms" + (reset ? ", reset" : "");
    }
};

template <typename Wire>
std::string startAndRead(const char* core) {
    SimulatedRtc chip(SimulatedRtc::ds3231);
    chip.reg(0x0F) = 0;
    Wire wire(chip);
    clock_companion::WireRtc<Wire> bus(wire);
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
    EXPECT_EQ(startAndRead<Rp2040Wire>("RP2040"), "25 ms");
}

// The PC's time message on a port of the test's.
void sendTime(ClockCompanion& board, TestPort& port, const char* message) {
    port.input += message;
    board.update();
}

// Two objects on two buses of one type (Wire and Wire1 on an RP2040 or a SAMD): each keeps its own.
TEST(WireOfEachCore, TwoBusesOfOneTypeEachKeepTheirChip) {
    SimulatedRtc first(SimulatedRtc::ds3231);
    SimulatedRtc second(SimulatedRtc::ds1307);
    SizeTWire wire(first);
    SizeTWire wire1(second);
    TestPort port;
    TestPort port1;
    ClockCompanion board;
    ClockCompanion board1;
    board.begin(port);
    board1.begin(port1);
    EXPECT_TRUE(board.useRTC(wire));
    EXPECT_TRUE(board1.useRTC(wire1));
    sendTime(board1, port1, "T10,20,30,22,12,26*");
    sendTime(board, port, "T08,05,09,21,03,14*");
    EXPECT_EQ(first.text(), "08:05:09 21/03/2014");
    EXPECT_EQ(second.text(), "10:20:30 22/12/2026");
    EXPECT_STREQ(board.clockName(), "DS3231");
    EXPECT_STREQ(board1.clockName(), "DS1307");
}

// Where Wire.begin() sets the speed back (SAMD), the library starts the bus once, in useRTC(): a
// speed that the sketch sets after it stays, through every time message and read.
TEST(WireOfEachCore, ASpeedSetAfterUseRtcStays) {
    SimulatedRtc chip(SimulatedRtc::ds3231);
    SizeTWire wire(chip);
    TestPort port;
    ClockCompanion board;
    board.begin(port);
    board.useRTC(wire);
    wire.setClock(400000);
    for (const char* message : {"T10,20,30,22,12,26*", "T10,25,00,22,12,26*"}) sendTime(board, port, message);
    board.now();
    EXPECT_EQ(wire.begins, 1);
    EXPECT_EQ(wire.clock, 400000u);
}

}  // namespace
