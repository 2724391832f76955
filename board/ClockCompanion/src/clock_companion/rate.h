// rate.h - how fast the board's counter runs against the PC's clock, learned from the PC's messages
// on the second. Plain C++ in 32-bit integers (no float, no 64-bit division: an ATmega328P's flash),
// for the board and for tests on the PC.
//
//   RateLearner   takes samples (the second that a message on the second named, and micros() as its
//                 last byte was read) and gives the counter's rate in ppm: +2000 when micros() gains
//                 2 ms a second on the PC.
//
// The rate is the slope of a weighted least-squares line through the samples (µs gained against the
// PC's seconds), updated at each sample without keeping the samples: the line, the samples' weight,
// their mean second and their spread about it say all the fit needs. Around it:
//   - a sample is judged by its residual from the fit: one off the line by more than outlierUs,
//     where the line is known, is left out; two in a row, and the line starts again from the second
//     one, its slope kept;
//   - the window forgets: past halfLifeSeconds of mean age, the older samples weigh half;
//   - residuals that drift one way, further than noise takes them, say that the rate moved
//     (a warmer room): the window is cut at the run's start, and the slope follows the new rate;
//   - the rate is used (ppm() no longer 0) as soon as it is known to do better than none: once the fit
//     puts it usedMargin times its own uncertainty away from 0;
//   - a new time (restart()) begins a new line and keeps the slope, worth at most a keptSeconds run:
//     a later run refines it, or corrects it when the board's rate has moved.
// All rounding is to the nearest: a truncation would lean the clock one way.
#ifndef CLOCK_COMPANION_RATE_H
#define CLOCK_COMPANION_RATE_H

#include <stdint.h>

namespace clock_companion {

// What a board learned, to keep across a reset (ClockCompanion keeps it in EEPROM) and give back.
struct LearnedRate {
    int32_t sixteenths;  // the rate, in 1/16 ppm
    uint16_t certainty;  // how well it is known: the fit's spread in s² (0: nothing learned)
};

class RateLearner {
public:
    // Ceramic resonators are within a few thousand ppm: past this, a sample or a clock is wrong.
    static const int16_t limitPpm = 20000;
    // A sample's weight in the fit, in 1/16: the older ones are halved without losing their part.
    static const uint16_t sampleWeight = 16;
    // The messages' spread on the chip (σ 0.32-0.38 ms), in µs.
    static const int16_t sigmaUs = 350;
    // The fit judges a sample once it has judgedWeight of samples and the sample's squared distance
    // from their mean, times its weight, is within judgedReach times their spread: the line's own
    // uncertainty there is then within twice the messages'. It measures the residuals' size, and
    // watches them drift, once it has settledWeight and the distance is within 1/settledReach of the
    // spread: the line's uncertainty within 15 % of the messages'.
    static const uint16_t judgedWeight = 4 * sampleWeight;
    static const uint8_t judgedReach = 2;
    static const uint16_t settledWeight = 16 * sampleWeight;
    static const uint8_t settledReach = 4;
    // A judged sample this far off the line, in µs, is left out: 9 σ, where a message held up by a
    // USB hiccup is 5 ms or more.
    static const int16_t outlierUs = 3200;
    // The mean age, in s, past which the older samples weigh half: a window of about 10 minutes,
    // where the messages' 0.35 ms over 10 minutes are 0.3 ppm and a resonator follows the room.
    static const uint16_t halfLifeSeconds = 300;
    // The residuals' excess over half a σ each, summed on one side (a CUSUM), past driftLimitUs (7 σ):
    // the rate moved, as noise alone does about once in months of samples. The window is then cut
    // where the excursion began: the line as it was there counts as pivotSamples samples, and the
    // slope as it was known weighs keptShare times less.
    static const int16_t driftLimitUs = 7 * sigmaUs;
    static const uint8_t pivotSamples = 4;
    static const uint8_t keptShare = 4;
    // The rate is used once it is this many times its uncertainty away from 0: a board within a few
    // ppm (a crystal) is never made worse by a run of seconds.
    static const uint8_t usedMargin = 5;
    // A rate from a run before counts as much as a run of about 40 s of the messages, once a second
    // (a spread of 4,900 s²): within about 5 ppm. A shorter later run refines it; a longer one, or
    // one whose samples drift off its line, takes over.
    static const uint16_t keptCertainty = 4900;
    // What is kept is written again when the rate moved by more than that, in 1/16 ppm.
    static const uint16_t keptApart = 5 * 16;
    // Samples further apart (the program paused): a new line, the slope kept. Within 32 bits.
    static const uint16_t longestGapSeconds = 2048;

    // No constructor: all zero at the start, as a part of the state that ClockCompanion clears in one
    // loop. Elsewhere, make one as RateLearner learner{};

    // A new time: the next sample starts a new line; the rate is kept.
    void restart();
    // A sample: the PC's second `second` began when micros() read `us`. False when it was left out,
    // off the line (or naming the second of the last one): the clock should not take its phase either.
    bool take(uint32_t second, uint32_t us);
    // The rate in use, rounded to the ppm; 0 until it is known to do better than none.
    int16_t ppm() const;
    // The fit's rate in 1/16 ppm, used or not.
    int32_t sixteenths() const { return rate_; }
    // How much longer than 1000 ms of the counter a second of the PC's is, in 1/1024 ms.
    int16_t lengthening() const { return lengthening_; }

    // What was learned, and the same given back (after a reset): the next sample starts a new line.
    LearnedRate learned() const;
    void setLearned(const LearnedRate& rate);
    // Whether what is learned now is worth keeping again in place of `kept`: known as from a run of
    // 10 s at least, and known eight times as well (or as well as it is kept), or moved by more than
    // the kept one's uncertainty and keptApart. A few times in a run's first minute, then only when
    // the board's rate moves.
    bool differsFrom(const LearnedRate& kept) const;

private:
    // Off the line, in µs, at `gap` seconds past the last sample that read `us`.
    int32_t offLine(uint16_t gap, uint32_t us) const;
    void startLine(uint32_t second, uint32_t us);
    void judgeUse();

    uint32_t lineUs_;       // the line's micros() at the last sample's second
    int32_t rate_;          // the line's slope: µs gained a second, in 1/16
    int32_t mean_;          // the samples' mean second, from the last one, in 1/16 s (0 or less)
    uint32_t spread_;       // Σ weight × (second − mean)², in s² (sampleWeight a sample)
    uint16_t weight_;       // Σ weight of the line's samples; 0: no line (a new run)
    uint16_t lastSecond_;   // the last sample's second, its low bits: the samples are seconds apart
    uint32_t driftLineUs_;  // the line's micros() at driftStart_, as it was then
    uint16_t driftStart_;   // the second before the excursion of the residuals began, its low bits
    int16_t drift_;         // µs: the residuals' excess over the allowance, summed (CUSUM); 0: none
    int16_t lengthening_;   // of the rate in use
    bool setAside_;         // the last sample was left out
    bool used_;             // ppm() gives the rate
};

}  // namespace clock_companion

#endif
