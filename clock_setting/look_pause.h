// look_pause.h - how long the program sleeps between its looks at the port or the clock while it
// waits for a moment: a message on the second's, a read of the search's.
//
//   pauseBeforeLook   the microseconds to sleep before the next look
//   SleepTimer        whether the system's sleeps are fine or coarse, from those it has made
#pragma once

#include <cstdint>

// Between its looks the program sleeps a millisecond. With a write pending in
// `untilWriteMicroseconds` (more than a second when none is), a fine timer sleeps to its moment once
// that is nearer; a coarse one (Windows' ticks of 15.6 ms overrun a sleep of a millisecond by up to
// a tick) looks without sleeping from `spinWindowMicroseconds` before it. The microseconds to sleep.
constexpr std::int64_t lookIntervalMicroseconds = 1000;
constexpr std::int64_t spinWindowMicroseconds = 17000;
std::int64_t pauseBeforeLook(std::int64_t untilWriteMicroseconds, bool coarseTimer);

// A sleep of a millisecond that took longer than coarseSleepMicroseconds counts towards a coarse
// timer; the timer is coarse while such sleeps are the more.
class SleepTimer {
public:
    static constexpr std::int64_t coarseSleepMicroseconds = 3000;
    void noteSleep(std::int64_t sleptMicroseconds) {
        if (sleptMicroseconds > coarseSleepMicroseconds)
            ++coarseSleeps_;
        else
            ++fineSleeps_;
    }
    bool coarse() const { return coarseSleeps_ > fineSleeps_; }

private:
    int coarseSleeps_ = 0;
    int fineSleeps_ = 0;
};
