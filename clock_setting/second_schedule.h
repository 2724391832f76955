// second_schedule.h - the messages on the second: when each is written, so that its last byte
// reaches the board as the PC's second turns, and how often they go while the monitor runs.
//
//   planSecondWrite / secondWriteState   when to write one, so that it ends as a second turns
//   SecondSchedule      when they go: one, or again and again while the monitor runs
//   secondMessageNear   whether the next one is too near for a read to begin
//   followClockStep     the PC's clock set back or on: the messages start again
#pragma once

#include <cstdint>
#include <ctime>
#include <limits>

#include "block_rule.h"
#include "protocol.h"

// The message's 19 bytes of 10 bits at 9600 baud, plus about a millisecond for the write to reach
// the line: it is written this long before the whole second it names.
constexpr std::int64_t secondWriteLeadMicroseconds = (19 * 10 * 1000000 + 9600 / 2) / 9600 + 1000;
// Later than this past its moment (the program was preempted), it waits for the next second.
constexpr std::int64_t secondWriteLatenessMicroseconds = 2000;

struct SecondWrite {
    std::time_t second;                // the whole second named, UTC seconds since 1970
    std::int64_t writeAtMicroseconds;  // when to write, UTC microseconds since 1970
};

// The first whole second from `notBefore` on whose moment, seen from `nowMicroseconds`, has not
// passed by more than the lateness allowed.
SecondWrite planSecondWrite(std::int64_t nowMicroseconds,
                            std::time_t notBefore = std::numeric_limits<std::time_t>::min());

enum class SecondWriteState { early, due, late };
SecondWriteState secondWriteState(const SecondWrite& plan, std::int64_t nowMicroseconds);

// When the messages on the second go. Once: at the first second that can still be reached, as the
// monitor starts. Repeated: the first 1 to 2 s after the monitor starts (the board has just
// answered), then every second for a minute, for the many samples that the board's rate needs
// early, then every 10 s, as the span between the samples, not their number, makes it finer.
struct SecondSchedule {
    static constexpr std::time_t everySecondFor = 60;
    static constexpr std::time_t laterInterval = 10;

    bool done = true;           // no message to come
    bool repeated = false;      // another after each
    std::time_t first = 0;      // the second the first one was planned for
    std::time_t notBefore = 0;  // the earliest second the next may name
    // The system time less the monotonic clock at the last look, for followClockStep.
    bool clockSeen = false;
    std::int64_t clockOffset = 0;
};
SecondSchedule startSecondSchedule(SecondMessages messages, std::int64_t nowMicroseconds);
// The message that named `second` has gone.
void noteSecondMessageSent(SecondSchedule& schedule, std::time_t second);
// Whether the next message's moment may come before a read begun at `nowMicroseconds` ends, a read
// taking up to BlockRule::readMicroseconds and a little more: a write cannot pass a read.
bool secondMessageNear(const SecondSchedule& schedule, std::int64_t nowMicroseconds);

// The PC's clock set back or on (by hand, by NTP as the PC starts, after the PC slept) shows as the
// system time moving against the monotonic clock between two looks by more than this; NTP's slewing
// moves it by half a millisecond a second at most.
constexpr std::int64_t clockStepMicroseconds = 100000;
// Notes the two clocks at a look. After a step, repeated messages start again as the monitor began
// (their next second is not held back to follow the last one sent): true then, and the write
// planned before it is planned anew.
bool followClockStep(SecondSchedule& schedule, std::int64_t systemMicroseconds,
                     std::int64_t monotonicMicroseconds);
