#include "second_schedule.h"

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
