// zone.h - the PC's time zone as the board keeps it: its summer time rule, or the changes the PC
// knows of, and the message that brings them. Plain C++, for the board and for the PC's program,
// which checks its rule with this same arithmetic before it sends it.
//
//   ZoneChange, ZoneRule   a zone's standard offset and, with summer time, its summer offset and
//                          the two yearly changes, as Windows and POSIX TZ rules give them
//   changeMoment           the UTC moment of a yearly change in a given year
//   nextZoneChange         the first change of a rule after a moment
//   ZoneMessage            what one zone message says; formatZoneMessage and parseZoneMessage
//                          write it as its 19 ASCII bytes "TZ...%" and read it back, checked
//   Zone                   what the board keeps: the offset in force and the changes to come; it
//                          moves a local clock across each change
//
// Moments are UTC seconds since 2000, offsets minutes east of UTC.
#ifndef CLOCK_COMPANION_ZONE_H
#define CLOCK_COMPANION_ZONE_H

#include <stdint.h>

#include "calendar.h"
#include "rtc.h"

namespace clock_companion {

// The `week`th (1 to 4, or 5 for the last) `weekday` (0 Sunday to 6) of `month` (1 to 12), at
// `minutes` past that day's midnight in the local time before the change: 24:00 or later, or
// negative, for a moment on another day.
struct ZoneChange {
    uint8_t month;
    uint8_t week;
    uint8_t weekday;
    int16_t minutes;
};

// Summer time (save minutes on top of standard, negative for a zone whose winter is its summer
// time, as Dublin's) from `start` to `end`; save 0: none, the changes unused.
struct ZoneRule {
    int16_t standard;
    int16_t save;
    ZoneChange start;
    ZoneChange end;
};

// The UTC moment of `change` in `year`, with `offsetBefore` the offset in force just before it.
uint32_t changeMoment(const ZoneChange& change, uint16_t year, int16_t offsetBefore);
// The first change of `rule` after `moment`: true and its moment and whether summer time begins
// there; false for a rule without summer time.
bool nextZoneChange(const ZoneRule& rule, uint32_t moment, uint32_t& at, bool& summerAfter);

// One change the PC's zone data gives, for a zone that no yearly rule describes.
struct ZoneShift {
    uint32_t moment;
    int16_t offsetAfter;
    bool summerAfter;
};

// "TZ" + flags + 13 data characters + 2 check characters + '%'. The characters '0' to 'p' but 'T'
// carry six bits each: a T would begin a time message.
const uint8_t zoneMessageLength = 19;
const char zoneMessageMark = 'Z';
const char zoneMessageEnd = '%';

struct ZoneMessage {
    bool isRule;      // a rule, or one change of a zone without one
    bool summer;      // summer time in force as the PC sends it
    ZoneRule rule;    // isRule
    int16_t offset;   // !isRule: the offset in force now
    uint8_t index;    // !isRule: 0 for the next change, 1 for the one after it
    ZoneShift shift;  // !isRule
};

// The message's 19 bytes and a NUL into `text`; false for values the message has no room for.
bool formatZoneMessage(const ZoneMessage& message, char* text);
// The 19 bytes at `bytes`: false for a message garbled or out of range.
bool parseZoneMessage(const uint8_t* bytes, ZoneMessage& message);
// Whether `byte` may stand at `at` (1 to 18) of a zone message.
bool fitsZoneMessage(uint8_t at, uint8_t byte);

class Zone {
public:
    static const uint8_t shiftRoom = 2;

    bool known() const { return known_; }
    // Its next change is still to be worked out, at the next look at the clock.
    bool planning() const { return shifts_ == planLater; }
    static const uint8_t planLater = 0x80;
    int16_t offset() const { return offset_; }
    bool summer() const { return summer_; }

    // Takes a message: the offset in force becomes the message's, and the clock keeps its time.
    void take(const ZoneMessage& message);
    // The local second `local`, counted in the offset in force, in the offset that holds at its
    // moment: later by the changes that have come since (none, mostly).
    uint32_t follow(uint32_t local);

    // The second `named` that a message of the PC's names, in the offset in force on the board's
    // clock at `local`: a message that names one of the first seconds after a change, come as the
    // board's own last seconds before it run out, names them in the offset after it.
    uint32_t inOffsetInForce(uint32_t named, uint32_t local) const;

    // Its bytes and a check, zoneKeptBytes of them, to keep where a power cut does not reach;
    // restore() takes them back unless they were never kept or are damaged.
    void keep(uint8_t* bytes) const;
    bool restore(const uint8_t* bytes);

private:
    void plan();

    bool known_;
    bool isRule_;
    bool summer_;
    int16_t offset_;
    ZoneRule rule_;
    uint8_t shifts_;
    ZoneShift next_[shiftRoom];  // the changes to come, the nearest first
};

const uint8_t zoneKeptBytes = sizeof(Zone) + 1;

// Where the zone is kept across a power cut, as the sketch chose: bytes from 0 on.
class ZoneMemory {
public:
    virtual uint8_t read(int at) = 0;
    virtual void write(int at, uint8_t value) = 0;

protected:
    ~ZoneMemory() = default;
};

// The core's EEPROM (or anything with read(address) and write(address, value)) from `address` on.
template <typename Memory>
class MemoryOf : public ZoneMemory {
public:
    MemoryOf(Memory& memory, int address) : memory_(memory), address_(address) {}
    uint8_t read(int at) override { return static_cast<uint8_t>(memory_.read(address_ + at)); }
    // Only a byte that differs: an EEPROM cell takes 100,000 writes.
    void write(int at, uint8_t value) override {
        if (read(at) != value) memory_.write(address_ + at, value);
    }

private:
    Memory& memory_;
    int address_;
};

// What a sketch that asked for its zone does beside the rest, reached through zoneAgent alone: a
// sketch that never asks has a null pointer there, and links none of the zone's code.
class ZoneAgent {
public:
    // A byte at `at` (1 to 18) of a zone message, and the whole message taken into zoneKept.
    virtual bool fits(uint8_t at, uint8_t byte);
    virtual bool read(const uint8_t* bytes);
    // The clock's local second `local` after the changes that have come since: the RTC in use, if
    // one is, moved with it, and the zone kept where the sketch said.
    virtual uint32_t follow(uint32_t local, Rtc* chip);
    // Zone::inOffsetInForce() of the zone kept.
    virtual uint32_t named(uint32_t second, uint32_t local);
};
extern ZoneAgent* zoneAgent;

// The zone of a sketch that asked for it, and where the sketch keeps it (nullptr: nowhere).
extern Zone zoneKept;
extern ZoneMemory* zoneMemory;
// zoneKept into zoneMemory, and back (false: none kept there, or damaged).
void keepZone();
bool restoreZone();

}  // namespace clock_companion

#endif
