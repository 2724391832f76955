// sieve.h - the bytes that come on the PC's port, sorted: the time messages apart, the rest kept for
// the sketch, in order. Plain C++, for the board and for tests on the PC.
//
//   MessageSieve   takes each byte received; finds the time message "Thh,mm,ss,DD,MM,YY*" and
//                  the message on the second "Thh,mm,ss,DD,MM,YY#" (every field in range), and for a
//                  sketch that asked for its zone the zone message "TZ...%" (zone.h), holds the
//                  bytes of one that may be arriving, and hands every other byte on: a T that begins
//                  no message, and each byte of one that breaks, with the byte that broke it
//
// Room for `sketchRoom` bytes handed on and not yet read, and beside them for the bytes of a message
// being read: a message never takes the sketch's room. The caller feeds a byte only while hasRoom()
// (the rest waits in the core's buffer), or else, when the sieve is full, the oldest byte handed on
// is dropped to make room; a time message is never lost for lack of room.
#ifndef CLOCK_COMPANION_SIEVE_H
#define CLOCK_COMPANION_SIEVE_H

#include <stdint.h>

#include "calendar.h"
#include "zone.h"

namespace clock_companion {

// What a byte completed: the PC's time message, which it sends while it looks for the board, or its
// message on the second, whose last byte ends as the PC's second begins. A zone message goes to the
// zone agent (zone.h) of a sketch that asked for the zone, and counts as none here.
enum MessageKind : uint8_t { noMessage, timeMessage, secondMessage };

class MessageSieve {
public:
    static const uint8_t messageLength = 19;
    static const uint8_t sketchRoom = 32;
    // A message holds at most 18 bytes before its last.
    static const uint8_t capacity = sketchRoom + messageLength - 1;

    MessageSieve() : count_(0), held_(0) {}

    // Takes one received byte; what it completed: a valid message, whose time is then `time` and
    // whose bytes are gone (otherwise `time` may have been written to), or noMessage.
    MessageKind feed(uint8_t byte, DateTime& time);
    // Hands on the bytes held: no more came for a while, so they were no message.
    void release() { held_ = 0; }
    bool holding() const { return held_ != 0; }

    // The bytes handed on, as a Stream gives them.
    int available() const { return count_ - held_; }
    int peek() const { return available() > 0 ? bytes_[0] : -1; }
    int read();
    // Room for one more byte of the sketch's, whatever a message being read holds.
    bool hasRoom() const { return available() < sketchRoom; }
    // Drops up to `most` of the bytes handed on, the oldest first; the ones held stay. What is left
    // of `most`.
    uint8_t discard(uint8_t most) {
        for (; most != 0 && available() > 0; --most) dropFirst();
        return most;
    }

private:
    static bool fits(uint8_t at, uint8_t byte);
    bool decode(DateTime& time) const;
    bool takeZone(uint8_t last);
    static uint8_t twoDigits(const uint8_t* digits);
    void put(uint8_t byte);
    void dropFirst();

    // The counts first: within reach of the board's short offsets.
    uint8_t count_;            // bytes kept, the held ones last
    uint8_t held_;             // the message so far, from its T
    uint8_t bytes_[capacity];  // the oldest first
};

}  // namespace clock_companion

#endif
