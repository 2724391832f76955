// simulated_rtc.h - a DS1307 or DS3231 as its I2C bus sees it, for the simulated board and for tests.
//
// The register file of the chip at address 0x68 with its register pointer: it wraps after 0x3F on a
// DS1307 (0x08 to 0x3F being RAM) and after 0x12 on a DS3231. tick() is the chip's 1 Hz: it counts
// the time registers on with a true calendar, unless a DS1307's clock-halt bit is set. A caller
// that runs the chip by a clock lets advanceTo() tick it: as on both chips, writing the seconds
// register restarts the countdown to the next second, which then turns a second after the write.
// kept() and fromKept() are the chip on its battery while the board is off: its registers, and its
// oscillator going on counting (or not) for the time it was off.
#ifndef SIMULATED_RTC_H
#define SIMULATED_RTC_H

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

class SimulatedRtc {
public:
    enum Kind { ds1307, ds3231 };
    static constexpr std::uint8_t address = 0x68;

    // As the chip comes from the factory: a DS1307 halted, a DS3231 with its oscillator-stop flag set.
    explicit SimulatedRtc(Kind kind);

    // One bus transaction, as the master drives it: true when the chip acknowledges.
    bool start(std::uint8_t addressByte);  // the address with the read bit
    bool write(std::uint8_t value);        // the first byte of a write sets the register pointer
    std::uint8_t read();
    void stop();

    void tick();
    // The chip's own second, on a clock in seconds from power-up: ticks at each turn up to `now`
    // (returning how many), and the bus transactions that follow happen at `now`.
    int advanceTo(double now);
    // When the second turns next: a whole second after the last write of the seconds register,
    // or on the grid from power-up before any.
    double nextSecondAt() const { return nextSecond_; }
    // A chip that stops answering, as with a loose wire.
    void setAnswering(bool answering) { answering_ = answering; }

    std::uint8_t& reg(std::uint8_t index) { return registers_[index]; }
    int size() const { return kind_ == ds1307 ? 0x40 : 0x13; }
    // The time registers as a date and time (UTC fields), none when halted or not a valid date.
    std::optional<std::tm> time() const;
    void setTime(const std::tm& time);
    // "10:20:30 22/12/2026", or "not set".
    std::string text() const;

    // The board's power gone for `seconds`, the chip on its battery: its oscillator counts on unless a
    // DS1307's clock-halt bit or a DS3231's EOSC bit stops it (the DS3231 then sets its
    // oscillator-stop flag); the countdown to the next second runs on with it.
    void offFor(double seconds);
    // What the chip keeps on its battery, at `utc` (seconds since 1970): one line "KIND UTC LEFT" (the
    // seconds left to its next second), then its registers in hex, 16 a line.
    std::string kept(double utc) const;
    // The chip that `kept` describes, with the time since it was kept, up to `utc`, spent on its
    // battery; nothing, and `error` says why, when the text is not a kept chip of `kind`.
    static std::optional<SimulatedRtc> fromKept(Kind kind, const std::string& text, double utc,
                                                std::string& error);

private:
    Kind kind_;
    std::uint8_t registers_[0x40] = {};
    std::uint8_t pointer_ = 0;
    bool selected_ = false;
    bool reading_ = false;
    bool pointerSet_ = false;
    bool answering_ = true;
    double now_ = 0;
    double nextSecond_ = 1;
};

#endif
