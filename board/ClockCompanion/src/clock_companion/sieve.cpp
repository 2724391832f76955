#include "sieve.h"

namespace clock_companion {

const uint8_t MessageSieve::messageLength;
const uint8_t MessageSieve::sketchRoom;
const uint8_t MessageSieve::capacity;

MessageKind MessageSieve::feed(uint8_t byte, DateTime& time) {
    // A T always starts a message afresh: whatever was held before it was none.
    uint8_t held = 0;
    // The zone message "TZ...%", for a sketch that asked for it.
    const bool zone = zoneAgent != nullptr && held_ != 0 &&
                      (held_ == 1 ? byte == zoneMessageMark : bytes_[count_ - held_ + 1] == zoneMessageMark);
    if (byte == 'T') {
        held = 1;
    } else if (held_ != 0 && (zone ? zoneAgent->fits(held_, byte) : fits(held_, byte))) {
        if (held_ < messageLength - 1) {
            held = static_cast<uint8_t>(held_ + 1);
        } else if (zone ? takeZone(byte) : decode(time)) {
            count_ = static_cast<uint8_t>(count_ - held_);
            held_ = 0;
            // The zone agent has it, and takes it at the next look at the clock.
            if (zone) return noMessage;
            return byte == '*' ? timeMessage : secondMessage;
        }
    }
    // Kept: held with the message so far, or handed on with whatever was held.
    put(byte);
    held_ = held;
    return noMessage;
}

int MessageSieve::read() {
    const int byte = peek();
    if (byte >= 0) dropFirst();
    return byte;
}

void MessageSieve::put(uint8_t byte) {
    // Full (only when fed without room): the oldest byte handed on goes; a message holds at most
    // 18 before its last, so there is one.
    if (count_ == capacity) dropFirst();
    bytes_[count_++] = byte;
}

// A few bytes moved at each read: less code than a ring's arithmetic. One copy for the reads and
// for a full buffer.
__attribute__((noinline)) void MessageSieve::dropFirst() {
    --count_;
    for (uint8_t k = 0; k < count_; ++k) bytes_[k] = bytes_[k + 1];
}

// "Thh,mm,ss,DD,MM,YY*": commas at 3, 6, 9, 12, 15, the star (or '#') at 18, digits elsewhere.
bool MessageSieve::fits(uint8_t at, uint8_t byte) {
    if (at == messageLength - 1) return byte == '*' || byte == '#';
    while (at > 3) at = static_cast<uint8_t>(at - 3);  // no division on the board
    if (at == 3) return byte == ',';
    return byte >= '0' && byte <= '9';
}

// The message held, less its last byte, into `time`; false when a field is out of range.
bool MessageSieve::decode(DateTime& time) const {
    const uint8_t* digits = bytes_ + count_ - held_ + 1;
    uint8_t fields[6];  // hour, minute, second, day, month, year
    for (uint8_t k = 0; k < 6; ++k, digits += 3) fields[k] = twoDigits(digits);
    time.hour = fields[0];
    time.minute = fields[1];
    time.second = fields[2];
    time.day = fields[3];
    time.month = fields[4];
    time.year = static_cast<uint16_t>(2000 + fields[5]);
    time.dayOfTheWeek = 0;
    return isValidDateTime(time);
}

// The zone message held and its last byte, for the zone agent.
bool MessageSieve::takeZone(uint8_t last) {
    if (count_ == capacity) dropFirst();
    uint8_t* first = bytes_ + count_ - held_;
    // Its last byte beside the others, where the sketch's next byte would go (the room is there).
    first[messageLength - 1] = last;
    return zoneAgent->read(first);
}

uint8_t MessageSieve::twoDigits(const uint8_t* digits) {
    return static_cast<uint8_t>((digits[0] - '0') * 10 + (digits[1] - '0'));
}

}  // namespace clock_companion
