#include "protocol.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

constexpr int millisecondsPerMinute = 60000;
constexpr int readSpacing = 100;

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

}  // namespace

void formatTimeMessage(const std::tm& localTime, char* message, char end) {
    // Two digits of year whatever the century, so the message never outgrows its 19 characters.
    const int year = ((localTime.tm_year + 1900) % 100 + 100) % 100;
    std::snprintf(message, timeMessageLength + 1, "T%02u,%02u,%02u,%02u,%02u,%02u%c",
                  static_cast<unsigned>(localTime.tm_hour), static_cast<unsigned>(localTime.tm_min),
                  static_cast<unsigned>(localTime.tm_sec), static_cast<unsigned>(localTime.tm_mday),
                  static_cast<unsigned>(localTime.tm_mon + 1), static_cast<unsigned>(year), end);
}

bool holdsWord(std::string_view word, std::string_view block, std::string_view blockBefore) {
    if (block.find(word) != std::string_view::npos) return true;
    if (word.size() < 2 || blockBefore.empty() || block.empty()) return false;
    // Only a word that the end of the block before cuts: at most its first size-1 bytes there.
    const std::size_t before = std::min(blockBefore.size(), word.size() - 1);
    const std::size_t after = std::min(block.size(), word.size() - 1);
    std::string seam(blockBefore.substr(blockBefore.size() - before));
    seam.append(block.substr(0, after));
    return seam.find(word) != std::string::npos;
}

bool holdsIdentification(std::string_view block, std::string_view blockBefore) {
    return holdsWord(identificationWord, block, blockBefore);
}

bool holdsStopWord(std::string_view block, std::string_view blockBefore) {
    return holdsWord(stopWord, block, blockBefore);
}

bool holdsStartLine(std::string_view block, std::string_view blockBefore) {
    return holdsWord(startLine, block, blockBefore);
}

bool answerGoesOn(std::string_view answer, int readBytes) {
    if (readBytes < 99) return false;
    const std::size_t word = answer.find(identificationWord);
    return word != std::string_view::npos && answer.find_first_of("\r\n", word) == std::string_view::npos;
}

bool sendsAgain(std::int64_t millisecondsSinceSent, bool sketchSaidItStarted) {
    return sketchSaidItStarted || millisecondsSinceSent >= resendSpacingMilliseconds;
}

int trimLineEnd(char* block, int length) {
    // Only a line end at the very end goes: text after an earlier line end is the board's too.
    for (int pass = 0; pass < 2 && length > 0 && isLineEnd(block[length - 1]); ++pass) --length;
    block[length] = '\0';
    return length;
}

int nextDueValue(int clock) {
    const int due = clock + readSpacing;
    return due > millisecondsPerMinute ? due - millisecondsPerMinute : due;
}

bool readIsDue(int clock, int dueValue) {
    const int sinceDue = (clock - dueValue + millisecondsPerMinute) % millisecondsPerMinute;
    return sinceDue >= 1 && sinceDue <= millisecondsPerMinute - readSpacing - 1;
}

SecondMessages secondMessagesFor(std::string_view answer) {
    if (answer.find(secondMark) != std::string_view::npos) return SecondMessages::repeated;
    if (answer.find(earlierSecondMark) != std::string_view::npos) return SecondMessages::once;
    return SecondMessages::none;
}

namespace {

constexpr std::int64_t microsecondsPerSecond = 1000000;

std::int64_t writeMomentOf(std::time_t second) {
    return static_cast<std::int64_t>(second) * microsecondsPerSecond - secondWriteLeadMicroseconds;
}

// Rounds towards minus infinity, before 1970 too.
std::int64_t floorDivide(std::int64_t value, std::int64_t divisor) {
    const std::int64_t quotient = value / divisor;
    return value % divisor < 0 ? quotient - 1 : quotient;
}

}  // namespace

SecondWrite planSecondWrite(std::int64_t nowMicroseconds, std::time_t notBefore) {
    // The smallest second whose moment is at most the lateness before `now`, rounded up.
    const std::int64_t earliestMoment = nowMicroseconds - secondWriteLatenessMicroseconds;
    const auto second = static_cast<std::time_t>(floorDivide(
        earliestMoment + secondWriteLeadMicroseconds + microsecondsPerSecond - 1, microsecondsPerSecond));
    const std::time_t named = second < notBefore ? notBefore : second;
    return {named, writeMomentOf(named)};
}

SecondWriteState secondWriteState(const SecondWrite& plan, std::int64_t nowMicroseconds) {
    if (nowMicroseconds < plan.writeAtMicroseconds) return SecondWriteState::early;
    return nowMicroseconds - plan.writeAtMicroseconds <= secondWriteLatenessMicroseconds
               ? SecondWriteState::due
               : SecondWriteState::late;
}

SecondSchedule startSecondSchedule(SecondMessages messages, std::int64_t nowMicroseconds) {
    SecondSchedule schedule;
    schedule.done = messages == SecondMessages::none;
    schedule.repeated = messages == SecondMessages::repeated;
    // Two seconds on from the one now: its moment 1 to 2 s away.
    if (schedule.repeated)
        schedule.notBefore =
            static_cast<std::time_t>(floorDivide(nowMicroseconds, microsecondsPerSecond)) + 2;
    else
        schedule.notBefore = std::numeric_limits<std::time_t>::min();
    schedule.first = schedule.notBefore;
    return schedule;
}

void noteSecondMessageSent(SecondSchedule& schedule, std::time_t second) {
    if (!schedule.repeated) {
        schedule.done = true;
        return;
    }
    const bool firstMinute = second - schedule.first < SecondSchedule::everySecondFor;
    schedule.notBefore = second + (firstMinute ? 1 : SecondSchedule::laterInterval);
}

bool secondMessageNear(const SecondSchedule& schedule, std::int64_t nowMicroseconds) {
    // A read's time-outs run on the system's timer: a Windows tick past its 1000 ms, and more.
    constexpr std::int64_t readOverrunMicroseconds = 50000;
    if (schedule.done) return false;
    const SecondWrite next = planSecondWrite(nowMicroseconds, schedule.notBefore);
    return next.writeAtMicroseconds - nowMicroseconds < BlockRule::readMicroseconds + readOverrunMicroseconds;
}

bool followClockStep(SecondSchedule& schedule, std::int64_t systemMicroseconds,
                     std::int64_t monotonicMicroseconds) {
    const std::int64_t offset = systemMicroseconds - monotonicMicroseconds;
    const std::int64_t moved = offset - schedule.clockOffset;
    const bool stepped =
        schedule.clockSeen && (moved > clockStepMicroseconds || moved < -clockStepMicroseconds);
    schedule.clockOffset = offset;
    schedule.clockSeen = true;
    if (!stepped || !schedule.repeated) return false;
    // As the monitor began: the board has a new time to take, and its rate a new run to learn.
    schedule = startSecondSchedule(SecondMessages::repeated, systemMicroseconds);
    schedule.clockOffset = offset;
    schedule.clockSeen = true;
    return true;
}

std::int64_t pauseBeforeLook(std::int64_t untilWriteMicroseconds, bool coarseTimer) {
    if (coarseTimer) return untilWriteMicroseconds <= spinWindowMicroseconds ? 0 : lookIntervalMicroseconds;
    if (untilWriteMicroseconds <= lookIntervalMicroseconds)
        return std::max<std::int64_t>(untilWriteMicroseconds, 0);
    return lookIntervalMicroseconds;
}

int BlockRule::look(std::int64_t nowMicroseconds, int waiting) {
    if (waiting != seen_) {
        // Only a growth is an arrival; a count that fell (someone else read) starts over from it.
        if (waiting > seen_) lastGrowth_ = nowMicroseconds;
        seen_ = waiting;
    }
    // The read's limit ends an empty read only: a line under way when it passes, or seen only at a
    // look after it, ends at its pause as a whole.
    int block = 0;
    if (waiting >= blockBytes)
        block = blockBytes;
    else if (waiting > 0 && nowMicroseconds - lastGrowth_ >= gapMicroseconds)
        block = waiting;
    else if (waiting == 0 && nowMicroseconds - readBegan_ >= readMicroseconds)
        block = emptyRead;
    if (block == 0) return 0;

    // The next read begins now; what is left waiting came during this one, and its gap counts from now,
    // as a read does with bytes that it finds already there.
    readBegan_ = nowMicroseconds;
    seen_ = block > 0 ? waiting - block : 0;
    lastGrowth_ = nowMicroseconds;
    return block;
}
