#include "rtc.h"

namespace {

const uint8_t secondsRegister = 0x00;
const uint8_t ds1307Control = 0x07;
const uint8_t ds3231Status = 0x0F;
const uint8_t ds3231Temperature = 0x11;

const uint8_t clockHalt = 0x80;             // DS1307 and DS1338, in the seconds register
const uint8_t twelveHourMode = 0x40;        // in the hours register
const uint8_t afternoon = 0x20;             // in 12-hour mode
const uint8_t ds1338OscillatorStop = 0x20;  // in 0x07; always 0 on a DS1307
const uint8_t ds3231OscillatorStop = 0x80;  // in 0x0F
const uint8_t century = 0x80;               // DS3231, in the month register

bool isBcd(uint8_t value) { return (value & 0x0F) <= 9 && (value >> 4) <= 9; }

}  // namespace

uint8_t toBcd(uint8_t value) { return static_cast<uint8_t>((value / 10) << 4 | value % 10); }

uint8_t fromBcd(uint8_t bcd) { return static_cast<uint8_t>((bcd >> 4) * 10 + (bcd & 0x0F)); }

void timeRegisters(const DateTime& time, uint8_t registers[rtcTimeRegisters]) {
    registers[0] = toBcd(time.second);  // clock-halt bit clear: the oscillator runs
    registers[1] = toBcd(time.minute);
    registers[2] = toBcd(time.hour);  // 24-hour mode
    registers[3] = dayOfWeek(time);
    registers[4] = toBcd(time.day);
    registers[5] = toBcd(time.month);
    registers[6] = toBcd(static_cast<uint8_t>(time.year - 2000));
}

bool timeFromRegisters(const uint8_t registers[rtcTimeRegisters], DateTime& time) {
    if (registers[0] & clockHalt) return false;
    const uint8_t seconds = registers[0];
    const uint8_t minutes = registers[1];
    const uint8_t month = registers[5] & static_cast<uint8_t>(~century);
    if (!isBcd(seconds) || !isBcd(minutes) || !isBcd(registers[4]) || !isBcd(month) || !isBcd(registers[6]))
        return false;
    DateTime decoded;
    // A chip set by other code may count in 12-hour mode.
    const uint8_t hours = registers[2];
    if (hours & twelveHourMode) {
        const uint8_t hour12 = hours & 0x1F;
        if (!isBcd(hour12) || fromBcd(hour12) < 1 || fromBcd(hour12) > 12) return false;
        decoded.hour = static_cast<uint8_t>(fromBcd(hour12) % 12 + ((hours & afternoon) ? 12 : 0));
    } else {
        if (!isBcd(hours)) return false;
        decoded.hour = fromBcd(hours);
    }
    decoded.second = fromBcd(seconds);
    decoded.minute = fromBcd(minutes);
    decoded.day = fromBcd(registers[4]);
    decoded.month = fromBcd(month);
    decoded.year = static_cast<uint16_t>(2000 + fromBcd(registers[6]));
    if (!isValidDateTime(decoded)) return false;
    time = decoded;
    return true;
}

RtcKind Rtc::probe() {
    kind_ = noRtc;
    uint8_t before = 0;
    if (!bus_.readRegisters(secondsRegister, &before, 1)) return kind_;
    // On a DS3231 a read from 0x11 gives the temperature, whose low byte keeps its six low bits
    // clear, and then wraps to the seconds. A DS1307 gives three bytes of the sketch's RAM.
    uint8_t tail[3];
    uint8_t after = 0;
    if (!bus_.readRegisters(ds3231Temperature, tail, 3) || !bus_.readRegisters(secondsRegister, &after, 1))
        return kind_;
    const bool wrapped = tail[2] == before || tail[2] == after;
    uint8_t status = 0;
    if (wrapped && (tail[1] & 0x3F) == 0 && bus_.readRegisters(ds3231Status, &status, 1) &&
        (status & 0x70) == 0)
        kind_ = ds3231Rtc;
    else
        kind_ = ds1307Rtc;
    return kind_;
}

bool Rtc::read(DateTime& time) {
    uint8_t registers[rtcTimeRegisters + 1];
    if (kind_ == ds3231Rtc) {
        uint8_t status = 0;
        if (!bus_.readRegisters(ds3231Status, &status, 1) || (status & ds3231OscillatorStop)) return false;
        if (!bus_.readRegisters(secondsRegister, registers, rtcTimeRegisters)) return false;
    } else {
        if (kind_ != ds1307Rtc || !bus_.readRegisters(secondsRegister, registers, rtcTimeRegisters + 1))
            return false;
        if (registers[ds1307Control] & ds1338OscillatorStop) return false;
    }
    return timeFromRegisters(registers, time);
}

bool Rtc::write(const DateTime& time) {
    if (kind_ == noRtc || !isValidDateTime(time)) return false;
    uint8_t registers[rtcTimeRegisters];
    timeRegisters(time, registers);
    if (!bus_.writeRegisters(secondsRegister, registers, rtcTimeRegisters)) return false;
    // The flag that says the time was lost, where the chip has one; every other bit stays.
    const uint8_t flagRegister = kind_ == ds3231Rtc ? ds3231Status : ds1307Control;
    const uint8_t flag = kind_ == ds3231Rtc ? ds3231OscillatorStop : ds1338OscillatorStop;
    uint8_t value = 0;
    if (!bus_.readRegisters(flagRegister, &value, 1)) return false;
    if (value & flag) {
        value = static_cast<uint8_t>(value & ~flag);
        if (!bus_.writeRegisters(flagRegister, &value, 1)) return false;
    }
    return true;
}

const char* Rtc::name() const {
    switch (kind_) {
        case ds1307Rtc: return "DS1307";
        case ds3231Rtc: return "DS3231";
        case noRtc: break;
    }
    return nullptr;
}
