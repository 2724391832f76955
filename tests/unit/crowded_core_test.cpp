// The library built over a stand-in core whose global namespace is crowded as the SAMD, RP2040 and
// ESP cores crowd it (a global type Rtc, macros named min, DEFAULT or B1...): it compiles, and
// works there as anywhere. Nothing here names the library's namespace unqualified either: a
// sketch on those cores cannot.
#include <gtest/gtest.h>  // before the core's macros, as a sketch's own headers come

#include <cstdint>
#include <string>

#include "ClockCompanion.h"
#include "simulated_rtc.h"

unsigned long millis() { return 0; }
unsigned long micros() { return 0; }
void yield() {}

namespace {

// The core's Wire, as the SAMD core's: no time-out, requestFrom() with size_t.
class SamdWire {
public:
    explicit SamdWire(SimulatedRtc& chip) : chip_(chip) {}
    void begin() {}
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
    std::uint8_t requestFrom(std::uint8_t address, std::size_t count) {
        chip_.start(static_cast<std::uint8_t>(address << 1 | 1));
        for (std::size_t k = 0; k < count && k < sizeof received_; ++k) received_[k] = chip_.read();
        chip_.stop();
        count_ = count;
        taken_ = 0;
        return static_cast<std::uint8_t>(count);
    }
    int read() { return taken_ < count_ ? received_[taken_++] : -1; }

private:
    SimulatedRtc& chip_;
    std::uint8_t received_[32] = {};
    std::size_t count_ = 0;
    std::size_t taken_ = 0;
};

TEST(CrowdedCore, TheLibraryBuildsBesideTheCoresNamesAndSetsTheRtc) {
    SimulatedRtc chip(SimulatedRtc::ds3231);
    chip.reg(0x0F) = 0;
    SamdWire wire(chip);
    TestPort port;
    ClockCompanion board;
    board.begin(port);
    EXPECT_TRUE(board.useRTC(wire));
    port.input += "T08,05,09,21,03,14*";
    board.update();
    EXPECT_EQ(chip.text(), "08:05:09 21/03/2014");
    EXPECT_NE(port.output.find("ARDUINO DS3231 set to 08:05:09 21/03/2014 [sync2]"), std::string::npos)
        << port.output;
}

}  // namespace
