#include "rtc.h"

namespace clock_companion {

namespace {

const uint8_t secondsRegister = 0x00;
const uint8_t ds1307Control = 0x07;
const uint8_t ds3231Status = 0x0F;
// The time registers and the one after them, compared across a register pointer's wrap.
const uint8_t wrapCheck = 8;
const uint8_t ds1307RamEnd = 0x3F;
const uint8_t mpu6050WhoAmI = 0x75;

const uint8_t clockHalt = 0x80;             // DS1307 and DS1338, in the seconds register
const uint8_t twelveHourMode = 0x40;        // in the hours register
const uint8_t afternoon = 0x20;             // in 12-hour mode
const uint8_t ds1338OscillatorStop = 0x20;  // in 0x07; always 0 on a DS1307
const uint8_t ds3231OscillatorStop = 0x80;  // in 0x0F
const uint8_t century = 0x80;               // DS3231, in the month register

uint8_t lostTimeFlag(uint8_t place) {
    return place == ds3231Status ? ds3231OscillatorStop : ds1338OscillatorStop;
}

// A register's two decimal digits as a number; 255, out of every field's range, for a byte that
// holds no two decimal digits.
uint8_t decimal(uint8_t bcd) { return (bcd & 0x0F) <= 9 && (bcd >> 4) <= 9 ? fromBcd(bcd) : 255; }

// What the probe, the reads and the writes work on. On AVR boards one buffer serves every call:
// a local array costs each function the code of a stack frame there, and nothing runs at once (no
// threads, and no interrupt talks to the chip). Elsewhere each call has its own.
struct Scratch {
    // Nothing written: each call writes what it reads.
    Scratch() {}

    uint8_t run[4 + wrapCheck];  // the probe's read that may wrap
    union {
        uint8_t registers[wrapCheck];  // the registers from 0x00, or the time registers
        DateTime date;                 // the probe's DS3231 time, once they are compared
    };
    uint8_t value;  // a single register
    uint8_t other;  // and another
};
#if defined(__AVR__)
Scratch shared;
#define CLOCK_COMPANION_SCRATCH(name) Scratch& name = shared
#else
#define CLOCK_COMPANION_SCRATCH(name) Scratch name
#endif

// The chips count the weekday 1 to 7 from a day of the user's choice; their libraries from Monday.
uint8_t weekdayRegister(const DateTime& time) {
    const uint8_t day = dayOfTheWeekOf(time);
    return day == 0 ? 7 : day;
}

}  // namespace

void timeRegisters(const DateTime& time, uint8_t registers[rtcTimeRegisters]) {
    // Seconds (the clock-halt bit clear: the oscillator runs), minutes, hours (24-hour mode), the
    // weekday, day, month, year.
    // Each field in place, then its digits: no array of its own.
    registers[0] = time.second;
    registers[1] = time.minute;
    registers[2] = time.hour;
    registers[3] = weekdayRegister(time);
    registers[4] = time.day;
    registers[5] = time.month;
    registers[6] = static_cast<uint8_t>(time.year - 2000);
    for (uint8_t k = 0; k < rtcTimeRegisters; ++k) registers[k] = toBcd(registers[k]);
}

bool timeFromRegisters(const uint8_t registers[rtcTimeRegisters], DateTime& time) {
    if (registers[0] & clockHalt) return false;
    // Straight into `time`, the weekday register aside (the weekday is worked out from the date).
    time.second = decimal(registers[0]);
    time.minute = decimal(registers[1]);
    const uint8_t hours = registers[2];
    if (hours & twelveHourMode) {
        // A chip set by other code may count in 12-hour mode.
        uint8_t hour = decimal(hours & 0x1F);
        if (hour < 1 || hour > 12) return false;
        if (hour == 12) hour = 0;
        if (hours & afternoon) hour = static_cast<uint8_t>(hour + 12);
        time.hour = hour;
    } else {
        time.hour = decimal(hours);
    }
    time.day = decimal(registers[4]);
    time.month = decimal(registers[5] & static_cast<uint8_t>(~century));
    time.year = static_cast<uint16_t>(2000 + decimal(registers[6]));
    time.dayOfTheWeek = 0;
    // A register that holds no two decimal digits gave a field out of range.
    return isValidDateTime(time);
}

// One call site each for the bus's virtual read and write.
__attribute__((noinline)) bool Rtc::readFromChip(uint8_t first, uint8_t* values, uint8_t count) {
    return bus_.readRegisters(first, values, count);
}
__attribute__((noinline)) bool Rtc::writeToChip(uint8_t first, const uint8_t* values, uint8_t count) {
    return bus_.writeRegisters(first, values, count);
}

// Whether a read from `first` into `run` runs on, after `lead` bytes, into the registers 0x00 to
// 0x07: where the chip's register pointer wraps (1), or not (0); -1 when nothing answers. A second
// look settles a difference made by the seconds turning between the two reads.
int8_t Rtc::wrapsInto(uint8_t first, uint8_t lead, uint8_t* run) {
    CLOCK_COMPANION_SCRATCH(scratch);
    uint8_t* registers = scratch.registers;
    for (uint8_t look = 0; look < 2; ++look) {
        if (!readFromChip(first, run, static_cast<uint8_t>(lead + wrapCheck)) ||
            !readFromChip(secondsRegister, registers, wrapCheck))
            return -1;
        uint8_t same = 0;
        while (same < wrapCheck && run[lead + same] == registers[same]) ++same;
        if (same == wrapCheck) return 1;
    }
    return 0;
}

RtcKind Rtc::probe() {
    // Other chips answer at 0x68 too (an MPU-6050 motion sensor, a PCF8523 RTC): only what a DS3231
    // or a DS1307 alone shows makes it one of ours, and anything else is never written.
    CLOCK_COMPANION_SCRATCH(scratch);
    uint8_t* run = scratch.run;
    // A DS3231 wraps after its temperature, at 0x12: a read from its status register (bits 6:4
    // clear) runs through the aging offset and the temperature (the low byte's six low bits
    // clear) into its time, which holds a date even when the chip is new (00:00:00 01/01/00).
    const int8_t ds3231 = wrapsInto(ds3231Status, 4, run);
    kind_ = ds3231 < 0 ? noRtc : otherChip;
    if (ds3231 > 0 && (run[0] & 0x70) == 0 && (run[3] & 0x3F) == 0 &&
        timeFromRegisters(run + 4, scratch.date)) {
        kind_ = ds3231Rtc;
        return kind_;
    }
    // A DS1307 (or DS1338) wraps after its RAM's last byte, 0x3F; its control register at 0x07
    // keeps bits 6, 3 and 2 clear. An MPU-6050 names itself at 0x75 (0x68) and holds other data at
    // 0x35; a DS1307's six-bit register pointer makes both the same RAM byte, whatever it holds.
    if (kind_ == otherChip && wrapsInto(ds1307RamEnd, 1, run) > 0 && (run[1 + ds1307Control] & 0x4C) == 0 &&
        readFromChip(mpu6050WhoAmI, &scratch.value, 1) &&
        readFromChip(static_cast<uint8_t>(mpu6050WhoAmI & ds1307RamEnd), &scratch.other, 1) &&
        scratch.value == scratch.other)
        kind_ = ds1307Rtc;
    return kind_;
}

// The register that holds the flag which says the time was lost (the DS3231's status, the
// DS1338's control register, where a DS1307 keeps it clear), into `value`; the flag's place. One
// copy for the read and the write.
__attribute__((noinline)) uint8_t Rtc::readFlags(uint8_t& value) {
    const uint8_t place = kind_ == ds3231Rtc ? ds3231Status : ds1307Control;
    if (!readFromChip(place, &value, 1)) return 0;
    return place;
}

bool Rtc::read(DateTime& time) {
    CLOCK_COMPANION_SCRATCH(scratch);
    if (!identified()) return false;
    const uint8_t place = readFlags(scratch.value);
    return place != 0 && (scratch.value & lostTimeFlag(place)) == 0 &&
           readFromChip(secondsRegister, scratch.registers, rtcTimeRegisters) &&
           timeFromRegisters(scratch.registers, time);
}

bool Rtc::write(const DateTime& time) {
    if (!identified() || !isValidDateTime(time)) return false;
    CLOCK_COMPANION_SCRATCH(scratch);
    timeRegisters(time, scratch.registers);
    if (!writeToChip(secondsRegister, scratch.registers, rtcTimeRegisters)) return false;
    // The lost-time flag cleared, where the chip has one; every other bit stays.
    uint8_t& flags = scratch.value;
    const uint8_t place = readFlags(flags);
    if (place == 0) return false;
    const uint8_t flag = lostTimeFlag(place);
    if ((flags & flag) == 0) return true;
    flags = static_cast<uint8_t>(flags & ~flag);
    return writeToChip(place, &flags, 1);
}

bool Rtc::use(DateTime& time, bool setting) {
    probe();
    inUse_ = identified() && (!setting || write(time));
    answering_ = inUse_ && read(time);
    return answering_;
}

bool Rtc::tell(uint32_t ms, DateTime& time) {
    if (!inUse_ || (!answering_ && static_cast<int32_t>(ms - retryAt_) < 0)) return false;
    retryAt_ = ms + 1000;  // before the read, which then need not keep ms
    answering_ = read(time);
    return answering_;
}

bool Rtc::shift(const DateTime& time) {
    if (!inUse_ || !isValidDateTime(time)) return false;
    CLOCK_COMPANION_SCRATCH(scratch);
    timeRegisters(time, scratch.registers);
    return writeToChip(secondsRegister + 1, scratch.registers + 1, rtcTimeRegisters - 1);
}

void Rtc::setSecond(const DateTime& time, uint32_t ms) {
    if (!inUse_) return;
    retryAt_ = ms + 1000;
    answering_ = write(time);
}

}  // namespace clock_companion
