#include "rate.h"

namespace clock_companion {

const int16_t RateLearner::limitPpm;
const int32_t RateLearner::outlierUs;
const uint16_t RateLearner::checkedSpan;
const uint16_t RateLearner::trustedSpan;
const uint8_t RateLearner::anchorSamples;
const uint16_t RateLearner::longestRun;

bool RateLearner::take(uint32_t second, uint32_t us) {
    const uint16_t seconds = static_cast<uint16_t>(static_cast<uint16_t>(second) - firstSecond_);
    if (count_ != 0 && seconds != 0 && seconds <= longestRun) {
        // µs that the counter gained since the run's first sample. The difference of micros() is
        // right across its wrap (every 71 minutes), and what is left after the PC's seconds is small.
        const int32_t gained = static_cast<int32_t>((us - firstUs_) - seconds * 1000000UL);
        // Off the line that the rate in use draws from the run's first sample, within outlierUs
        // either side (one unsigned comparison).
        const int32_t off = gained - static_cast<int32_t>(ppm_) * seconds;
        if (span_ < checkedSpan || static_cast<uint32_t>(off + outlierUs) <= 2 * outlierUs) {
            setAside_ = false;
            // From the anchor's mean (its samples' sums, `count_` of them) to this sample, times
            // anchorSamples: µs gained and seconds (at most 65,508 of them). While the anchor fills,
            // from the run's first sample: a first rate within seconds, that the anchored ones replace.
            int32_t ahead = gained;
            uint16_t along = seconds;
            if (count_ == anchorSamples) {
                ahead = gained * anchorSamples - sumGained_;
                along = static_cast<uint16_t>(seconds * anchorSamples - sumSeconds_);
            } else {
                sumGained_ += gained;
                sumSeconds_ = static_cast<uint16_t>(sumSeconds_ + seconds);
                ++count_;
            }
            if (seconds >= span_) learn(ahead, along, seconds);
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
    // The run's first sample, or one after one left out and still off the line, or past the
    // longest run.
    firstSecond_ = static_cast<uint16_t>(second);
    firstUs_ = us;
    sumGained_ = 0;
    sumSeconds_ = 0;
    count_ = 1;
    setAside_ = false;
    return true;
}

void RateLearner::learn(int32_t ahead, uint16_t along, uint16_t seconds) {
    // In unsigned arithmetic, which the board has already.
    const uint32_t size =
        (ahead < 0 ? 0U - static_cast<uint32_t>(ahead) : static_cast<uint32_t>(ahead)) / along;
    if (size > static_cast<uint32_t>(limitPpm)) return;
    const int16_t magnitude = static_cast<int16_t>(size);
    const int16_t estimate = static_cast<int16_t>(ahead < 0 ? -magnitude : magnitude);
    // A quarter of each new estimate once one is in use: the noise of the run's latest samples
    // averaged over the last few. (Rounded to the nearest, so that it comes within 2 ppm of a
    // steady estimate.)
    ppm_ = static_cast<int16_t>(span_ != 0 ? ppm_ + ((estimate - ppm_ + 2) >> 2) : estimate);
    span_ = seconds;
    if (seconds >= trustedSpan) trusted_ = true;
    // In 1/1024 ms, 1.024 of them a µs: 1 + 1/64 + 1/128 + 1/2048, within 0.01 %.
    const int16_t used = ppm();
    lengthening_ = static_cast<int16_t>(used + (used >> 6) + (used >> 7) + (used >> 11));
}

}  // namespace clock_companion
