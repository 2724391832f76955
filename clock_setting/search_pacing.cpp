/*
 * Paces port reads on a clock that wraps every minute; it stores nothing, so the caller keeps the
 * due value.
 */
#include "search_pacing.h"

namespace {

constexpr int millisecondsPerMinute = 60000;
constexpr int readSpacing = 100;

}  // namespace

int nextDueValue(int clock) {
    const int due = clock + readSpacing;
    return due > millisecondsPerMinute ? due - millisecondsPerMinute : due;
}

bool readIsDue(int clock, int dueValue) {
    // Clock 20 against due value 59950 gives 70, so the read is due; 0 and 59900 to 59999 mean
    // still waiting.
    const int sinceDue = (clock - dueValue + millisecondsPerMinute) % millisecondsPerMinute;
    return sinceDue >= 1 && sinceDue <= millisecondsPerMinute - readSpacing - 1;
}

bool sendsAgain(std::int64_t millisecondsSinceSent, bool sketchSaidItStarted) {
    return sketchSaidItStarted || millisecondsSinceSent >= resendSpacingMilliseconds;
}
