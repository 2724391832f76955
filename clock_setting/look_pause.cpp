/*
 * Picks a sleep short enough not to overrun the next write.
 */
#include "look_pause.h"

#include <algorithm>

std::int64_t pauseBeforeLook(std::int64_t untilWriteMicroseconds, bool coarseTimer) {
    if (coarseTimer) return untilWriteMicroseconds <= spinWindowMicroseconds ? 0 : lookIntervalMicroseconds;
    // Negative once the moment has passed: -200 gives 0, 400 gives 400.
    if (untilWriteMicroseconds <= lookIntervalMicroseconds)
        return std::max<std::int64_t>(untilWriteMicroseconds, 0);
    return lookIntervalMicroseconds;
}
