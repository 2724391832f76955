// protocol.h - what the program and the board say to each other, as plain values in and out.
//
//   formatTimeMessage   the 19-character time message "Thh,mm,ss,DD,MM,YY*" of a local time, or the
//                       message on the second, which ends in '#'
//   holdsIdentification whether a block holds the board's word "ARDUINO"
//   holdsStopWord       whether a block holds "STOP", which ends the run
//   holdsStartLine      whether a block holds the line the board's library says as its sketch starts
//   holdsWord           whether a word is in a block, or across the end of the block before into it
//   answerGoesOn        whether a full read cut the answer's line after the board's word
//   sendsAgain          whether the search's message goes again before a later read
//   trimLineEnd         drop the CR or LF (one or two of them) that end a block
//   readIsDue / nextDueValue   the pacing of the search's reads on the millisecond-of-minute clock
//   secondMessagesFor   which messages on the second the board's answer asks for, by its mark
//   SecondSchedule      when they go: one, or again and again while the monitor runs
//   planSecondWrite / secondWriteState   when to write one, so that it ends as a second turns
//   pauseBeforeLook     how long the monitor sleeps between its looks at the port meanwhile
//   BlockRule           what ends a block, for a monitor that watches the bytes waiting instead of reading
#pragma once

#include <cstdint>
#include <ctime>
#include <limits>
#include <string_view>

constexpr int timeMessageLength = 19;
// The last byte of the search's time message, and of the message on the second: a board of today's
// library tells them apart by it.
constexpr char timeMessageEnd = '*';
constexpr char secondMessageEnd = '#';

// Writes the message and its NUL into `message`, which must hold timeMessageLength + 1 bytes.
void formatTimeMessage(const std::tm& localTime, char* message, char end = timeMessageEnd);

constexpr std::string_view identificationWord = "ARDUINO";
constexpr std::string_view stopWord = "STOP";
constexpr std::string_view startLine = "ClockCompanion started";

// Whether `word` is in `block`, or begins in `blockBefore` (the read just before) and ends in
// `block`: a read ends wherever the board's bytes happen to be cut. Byte for byte, over every byte,
// a NUL too.
bool holdsWord(std::string_view word, std::string_view block, std::string_view blockBefore = {});

bool holdsIdentification(std::string_view block, std::string_view blockBefore = {});
bool holdsStopWord(std::string_view block, std::string_view blockBefore = {});
bool holdsStartLine(std::string_view block, std::string_view blockBefore = {});

// Whether the answer (the reads that hold the word) came to a full read of `readBytes` and has no
// line end after its word: a board that prints without a pause has the rest of the line, and the
// mark perhaps, in the next read.
bool answerGoesOn(std::string_view answer, int readBytes);

// Whether the time message goes again before a later read of a port that has not answered. A board
// that resets when its port opens sits meanwhile in its boot loader, which a Mega's takes any byte
// in for the start of an upload, and waits 5 s: the message goes again once a second has passed
// since it last went (a silent read lasts a second), or as soon as the sketch has said it listens.
constexpr int resendSpacingMilliseconds = 1000;
bool sendsAgain(std::int64_t millisecondsSinceSent, bool sketchSaidItStarted);

// `block` holds `length` bytes and room for one more. Puts a NUL after the text that is left and
// returns its length: the last byte goes if it is a CR or LF, then the new last byte likewise.
int trimLineEnd(char* block, int length);

// The clock value after which the next read falls due: `clock` + 100, across the turn of the minute.
int nextDueValue(int clock);

// Whether more than 100 ms have passed since the moment that `dueValue` was set from.
bool readIsDue(int clock, int dueValue);

// The marks at the end of the answer of a sketch that takes a message on the second, timed to end as
// the PC's second turns, and sets its clock's phase from it. Today's library learns its clock's rate
// from such messages too, and takes them again and again; the earlier one takes a single time
// message ending in '*' for it.
constexpr std::string_view secondMark = " [sync2]";
constexpr std::string_view earlierSecondMark = " [sync]";

enum class SecondMessages {
    none,      // no mark: nothing after the search's message
    once,      // the earlier mark: one time message on the second
    repeated,  // today's mark: messages on the second while the monitor runs
};
SecondMessages secondMessagesFor(std::string_view answer);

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

// Between its looks at the port the monitor sleeps a millisecond. With a write pending in
// `untilWriteMicroseconds` (more than a second when none is), a fine timer sleeps to its moment once
// that is nearer; a coarse one (Windows' ticks of 15.6 ms overrun a sleep of a millisecond by up to
// a tick) looks without sleeping from `spinWindowMicroseconds` before it. The microseconds to sleep.
constexpr std::int64_t lookIntervalMicroseconds = 1000;
constexpr std::int64_t spinWindowMicroseconds = 17000;
std::int64_t pauseBeforeLook(std::int64_t untilWriteMicroseconds, bool coarseTimer);

// A read of 99 bytes ends when they have come, once a byte has come and 50 ms pass without another,
// or 1000 ms after it began. A monitor that looks at the count of bytes come now and then (and never
// sits in a read) ends its blocks where such a read would have, from the moments it looks; but the
// 1000 ms end only an empty read: a line is never cut but by 99 bytes or a pause.
class BlockRule {
public:
    static constexpr int blockBytes = 99;
    static constexpr std::int64_t gapMicroseconds = 50000;
    static constexpr std::int64_t readMicroseconds = 10 * blockBytes * 1000 + 10000;
    static constexpr int emptyRead = -1;

    // A read begins at `nowMicroseconds`, on a monotonic clock.
    explicit BlockRule(std::int64_t nowMicroseconds)
        : readBegan_(nowMicroseconds), lastGrowth_(nowMicroseconds) {}

    // Given the bytes waiting at this look: the size of the block to take now (the next read begins
    // then), 0 while the read would still go on, or emptyRead where it would have ended with nothing.
    int look(std::int64_t nowMicroseconds, int waiting);

private:
    std::int64_t readBegan_;
    std::int64_t lastGrowth_;
    int seen_ = 0;
};
