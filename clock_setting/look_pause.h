// look_pause.h - how long the monitor sleeps between its looks at the port while it waits for the
// moment of a message on the second.
#pragma once

#include <cstdint>

// Between its looks at the port the monitor sleeps a millisecond. With a write pending in
// `untilWriteMicroseconds` (more than a second when none is), a fine timer sleeps to its moment once
// that is nearer; a coarse one (Windows' ticks of 15.6 ms overrun a sleep of a millisecond by up to
// a tick) looks without sleeping from `spinWindowMicroseconds` before it. The microseconds to sleep.
constexpr std::int64_t lookIntervalMicroseconds = 1000;
constexpr std::int64_t spinWindowMicroseconds = 17000;
std::int64_t pauseBeforeLook(std::int64_t untilWriteMicroseconds, bool coarseTimer);
