#include "rate.h"

namespace clock_companion {

const int16_t RateLearner::limitPpm;
const int32_t RateLearner::outlierUs;
const uint16_t RateLearner::checkedSpan;

bool RateLearner::take(uint32_t second, uint32_t us) {
    const uint16_t seconds = static_cast<uint16_t>(static_cast<uint16_t>(second) - firstSecond_);
    // µs that the counter gained since the run's first sample. The difference of micros() is right
    // across its wrap (every 71 minutes), and what is left after the PC's seconds is small.
    const int32_t gained = static_cast<int32_t>((us - firstUs_) - seconds * 1000000UL);
    if (inRun_ && seconds != 0) {
        // Off the line that the rate in use draws from the first sample, within outlierUs either
        // side: one unsigned comparison.
        const int32_t off = gained - static_cast<int32_t>(ppm_) * seconds;
        if (span_ < checkedSpan || static_cast<uint32_t>(off + outlierUs) <= 2 * outlierUs) {
            setAside_ = false;
            // In unsigned arithmetic, which the board has already.
            const uint32_t size =
                (gained < 0 ? 0U - static_cast<uint32_t>(gained) : static_cast<uint32_t>(gained)) / seconds;
            if (size <= static_cast<uint32_t>(limitPpm) && seconds >= span_) {
                const int16_t magnitude = static_cast<int16_t>(size);
                const int16_t estimate = static_cast<int16_t>(gained < 0 ? -magnitude : magnitude);
                ppm_ = estimate;
                // In 1/1024 ms, 1.024 of them a µs: 1 + 1/64 + 1/128 + 1/2048, within 0.01 %.
                lengthening_ =
                    static_cast<int16_t>(estimate + (estimate >> 6) + (estimate >> 7) + (estimate >> 11));
                span_ = seconds;
            }
            return true;
        }
        // One is left out; the second in a row says that the clocks moved, or that the run's first
        // sample was the one off: a new run from it, whose rate replaces the one in use.
        if (!setAside_) {
            setAside_ = true;
            return false;
        }
        span_ = 0;
    }
    // The run's first sample, or one after one left out and still off the line.
    firstSecond_ = static_cast<uint16_t>(second);
    firstUs_ = us;
    inRun_ = true;
    setAside_ = false;
    return true;
}

}  // namespace clock_companion
