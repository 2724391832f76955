// rate.h - how fast the board's counter runs against the PC's clock, learned from the PC's messages
// on the second. Plain C++, for the board and for tests on the PC.
//
//   RateLearner   takes samples (the second that a message on the second named, and micros() as its
//                 last byte was read) and gives the counter's rate in ppm: +2000 when micros() gains
//                 2 ms a second on the PC. It leaves out a sample off the line that the others draw
//                 (a message held up on its way), and a rate that no resonator has.
//
// The samples between two new times make a run: the rate is measured from the mean of the run's
// first anchorSamples samples to its latest, over ever longer times, and the latest estimates are
// averaged. The rate is kept across runs: a later run's replaces it once it has been measured over
// as long a time, or as soon as the later run's samples lie off the rate's line.
#ifndef CLOCK_COMPANION_RATE_H
#define CLOCK_COMPANION_RATE_H

#include <stdint.h>

namespace clock_companion {

class RateLearner {
public:
    // Ceramic resonators are within a few thousand ppm: past this, a sample or a clock is wrong.
    static const int16_t limitPpm = 20000;
    // Off the line by more than this, a sample is left out, once the rate in use has been measured
    // over checkedSpan seconds: the messages land within about a millisecond of the PC's second, so
    // that rate is good to 200 ppm, and the next samples come within seconds.
    static const int32_t outlierUs = 5000;
    static const uint16_t checkedSpan = 8;
    // A rate measured over less is not used: the messages' millisecond over a few seconds would
    // make a clock worse than its resonator (1 ms over 10 s is 100 ppm).
    static const uint16_t trustedSpan = 30;
    // The PC sends a message on the second every second for its first minute: eight of them average
    // the run's start.
    static const uint8_t anchorSamples = 8;
    // A run longer than this (2.3 hours) starts afresh: what the counter gains, times
    // anchorSamples, stays within 32 bits at the limit's rate.
    static const uint16_t longestRun = 8192;

    // No constructor: all zero at the start, as a part of the state that ClockCompanion clears in one
    // loop. Elsewhere, make one as RateLearner learner{};

    // A new time: the next sample starts a new run; the rate is kept.
    void restart() { count_ = 0; }
    // A sample: the PC's second `second` began when micros() read `us`. False when it was left out,
    // off the line: the clock should not take its phase either.
    bool take(uint32_t second, uint32_t us);
    // The rate in use; 0 until one has been measured over trustedSpan.
    int16_t ppm() const { return trusted_ ? ppm_ : 0; }
    // How much longer than 1000 ms of the counter a second of the PC's is, in 1/1024 ms.
    int16_t lengthening() const { return lengthening_; }

private:
    // A new estimate from µs gained `ahead` over `along` seconds, of a run measured over `seconds`.
    void learn(int32_t ahead, uint16_t along, uint16_t seconds);

    uint32_t firstUs_;      // micros() at the run's first sample
    int32_t sumGained_;     // of the anchor's samples: µs gained since the first
    uint16_t firstSecond_;  // the first sample's second, the low bits
    uint16_t sumSeconds_;   // of the anchor's samples: seconds since the first
    uint16_t span_;         // seconds that the rate in use was measured over
    int16_t ppm_;
    int16_t lengthening_;
    uint8_t count_;  // samples in the anchor, up to anchorSamples; 0: no run
    bool setAside_;  // the last sample was left out
    bool trusted_;   // a rate has been measured over trustedSpan
};

}  // namespace clock_companion

#endif
