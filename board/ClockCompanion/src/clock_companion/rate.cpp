#include "rate.h"

namespace clock_companion {

const int16_t RateLearner::limitPpm;
const uint16_t RateLearner::sampleWeight;
const int16_t RateLearner::sigmaUs;
const int16_t RateLearner::outlierUs;
const int16_t RateLearner::driftLimitUs;
const uint16_t RateLearner::keptApart;
const uint16_t RateLearner::judgedWeight;
const uint8_t RateLearner::judgedReach;
const uint16_t RateLearner::settledWeight;
const uint8_t RateLearner::settledReach;
const uint16_t RateLearner::halfLifeSeconds;
const uint8_t RateLearner::pivotSamples;
const uint8_t RateLearner::keptShare;
const uint8_t RateLearner::usedMargin;
const uint16_t RateLearner::keptCertainty;
const uint16_t RateLearner::longestGapSeconds;

namespace {

const int32_t limitSixteenths = static_cast<int32_t>(RateLearner::limitPpm) * 16;

// Each a routine of its own: called from many places, in the board's flash once.
__attribute__((noinline)) uint32_t magnitude(int32_t a) {
    return a < 0 ? 0U - static_cast<uint32_t>(a) : static_cast<uint32_t>(a);
}

// a / b to the nearest, halves away from 0; b > 0.
__attribute__((noinline)) int32_t divideRounded(int32_t a, uint32_t b) {
    const int32_t size = static_cast<int32_t>((magnitude(a) + b / 2) / b);
    return a < 0 ? -size : size;
}

}  // namespace

void RateLearner::restart() {
    weight_ = 0;
    // The kept slope counts as a run of some seconds, not more: the board may have warmed or cooled.
    const uint32_t most = static_cast<uint32_t>(keptCertainty) * sampleWeight;
    if (spread_ > most) spread_ = most;
}

void RateLearner::startLine(uint32_t second, uint32_t us) {
    restart();
    lineUs_ = us;
    lastSecond_ = static_cast<uint16_t>(second);
    mean_ = 0;
    weight_ = sampleWeight;
    drift_ = 0;
    setAside_ = false;
}

int32_t RateLearner::offLine(uint16_t gap, uint32_t us) const {
    // The difference of micros() is right across its wrap (every 71 minutes), and what is left after
    // the PC's seconds is small.
    return static_cast<int32_t>(us - lineUs_ - static_cast<uint32_t>(gap) * 1000000) -
           ((static_cast<int32_t>(gap) * rate_ + 8) >> 4);
}

bool RateLearner::take(uint32_t second, uint32_t us) {
    // Seconds since the last sample: a few, and right across the wrap of the low bits.
    const uint16_t gap = static_cast<uint16_t>(static_cast<uint16_t>(second) - lastSecond_);
    // The second of the last sample again: no time between them to measure a rate over.
    if (weight_ != 0 && gap == 0) return false;
    for (;;) {
        const int32_t wide = offLine(gap, us);
        // A line that misses by 32 ms or more (a young line's wrong slope over a gap, the clocks
        // set apart) is no line for this sample; nor is one seconds behind.
        if (weight_ == 0 || gap > longestGapSeconds || wide > 32767 || wide < -32767) {
            startLine(second, us);
            return true;
        }
        const int16_t off = static_cast<int16_t>(wide);
        // From the samples' mean to this one, in 1/16 s, and its square as the spread counts it (a
        // sample's weight times s²): against the spread, how well the line is known there.
        const uint16_t distance = static_cast<uint16_t>(gap * 16 - mean_);
        const uint32_t squared = (static_cast<uint32_t>(distance) * distance) >> 4;
        int16_t drift = 0;
        if (weight_ >= judgedWeight && squared / judgedReach <= spread_) {
            if (off > outlierUs || off < -outlierUs) {
                // One is left out; the second in a row says that the clocks moved, or that the
                // line's start was the one off: a new line from it, its slope kept but worth little.
                if (!setAside_) {
                    setAside_ = true;
                    return false;
                }
                spread_ /= 16;
                startLine(second, us);
                return true;
            }
            if (weight_ >= settledWeight && squared * settledReach <= spread_) {
                // The CUSUM: the residuals less half a σ, summed while they lean one way.
                if (drift_ == 0) {
                    driftStart_ = lastSecond_;
                    driftLineUs_ = lineUs_;
                }
                const int32_t sum = static_cast<int32_t>(drift_) + off;
                drift = static_cast<int16_t>(sum > sigmaUs / 2    ? sum - sigmaUs / 2
                                             : sum < -sigmaUs / 2 ? sum + sigmaUs / 2
                                                                  : 0);
                if (drift > driftLimitUs || drift < -driftLimitUs) {
                    // The rate moved where the excursion began: the line as it was there, before
                    // the excursion bent it, as a few samples; then this one.
                    const uint16_t since = static_cast<uint16_t>(lastSecond_ - driftStart_);
                    lineUs_ = driftLineUs_;
                    lineUs_ = static_cast<uint32_t>(-offLine(since, 0));
                    mean_ = -16 * static_cast<int32_t>(since);
                    weight_ = pivotSamples * sampleWeight;
                    spread_ /= keptShare;
                    drift_ = 0;
                    continue;
                }
            }
        }
        drift_ = drift;
        setAside_ = false;
        // The weighted least-squares update, in the samples' own terms (as Welford's mean and
        // variance): the mean moves towards the sample by its share of the weight, the spread grows
        // by its distance, and the slope turns by the residual over the spread, times the older
        // samples' share.
        const uint16_t weight = static_cast<uint16_t>(weight_ + sampleWeight);
        const uint32_t spread = spread_ + squared - squared * sampleWeight / weight;
        const int32_t moment = static_cast<int32_t>(distance) * off;
        int32_t turn = moment < 0x08000000 && moment > -0x08000000 ? divideRounded(moment * 16, spread)
                                                                   : divideRounded(moment, spread >> 4);
        turn -= divideRounded(turn * static_cast<int32_t>(sampleWeight), weight);
        const uint16_t fromMean = static_cast<uint16_t>(
            distance - divideRounded(static_cast<int32_t>(distance) * sampleWeight, weight));
        // The new line at this sample's second: the old line's, plus the sample's share of the
        // residual, plus the turn about the new mean.
        lineUs_ = us - static_cast<uint32_t>(static_cast<int32_t>(off) -
                                             divideRounded(static_cast<int32_t>(off) * sampleWeight, weight) -
                                             ((turn * fromMean + 128) >> 8));
        rate_ += turn;
        if (rate_ > 2 * limitSixteenths || rate_ < -2 * limitSixteenths) rate_ = 0;
        lastSecond_ = static_cast<uint16_t>(second);
        mean_ = -static_cast<int32_t>(fromMean);
        weight_ = weight;
        spread_ = spread;
        // The window forgets: the older samples weigh half once their mean is old.
        if (fromMean > 16 * halfLifeSeconds && weight_ >= judgedWeight) {
            weight_ /= 2;
            spread_ /= 2;
        }
        judgeUse();
        return true;
    }
}

void RateLearner::judgeUse() {
    // Known to do better than none: |rate| ≥ usedMargin σ / √(spread / 16), as spread ≥
    // (16 usedMargin σ / |rate16|)² / 16 ... in 1/16 s: margin16 = 256 usedMargin σ / |rate16|.
    const uint32_t size = magnitude(rate_);
    const uint32_t margin = (static_cast<uint32_t>(usedMargin) * sigmaUs * 256 + size) / (size + 1);
    used_ =
        size <= static_cast<uint32_t>(limitSixteenths) && margin <= 0xFFFF && spread_ >= margin * margin / 16;
    // In 1/1024 ms, 1.024 of them a µs: 8/125 of the 1/16 ppm, to the nearest.
    lengthening_ = used_ ? static_cast<int16_t>(divideRounded(rate_ * 8, 125)) : 0;
}

int16_t RateLearner::ppm() const { return used_ ? static_cast<int16_t>(divideRounded(rate_, 16)) : 0; }

LearnedRate RateLearner::learned() const {
    LearnedRate rate{};
    if (used_) {
        rate.sixteenths = rate_;
        const uint32_t certainty = spread_ / sampleWeight;
        rate.certainty = static_cast<uint16_t>(certainty > keptCertainty ? keptCertainty : certainty);
    }
    return rate;
}

void RateLearner::setLearned(const LearnedRate& rate) {
    if (magnitude(rate.sixteenths) > static_cast<uint32_t>(limitSixteenths)) return;
    rate_ = rate.sixteenths;
    spread_ = static_cast<uint32_t>(rate.certainty) * sampleWeight;
    restart();
    judgeUse();
}

bool RateLearner::differsFrom(const LearnedRate& kept) const {
    const LearnedRate now = learned();
    // Not before it is known as from a run of 10 s; then known eight times as well (or as well as
    // it is kept), or moved by more than keptApart and than the kept rate's uncertainty,
    // σ / √certainty ppm: apart² > (16 σ)² / certainty in 1/16 ppm.
    if (now.certainty < keptCertainty / 64) return false;
    const uint32_t better = static_cast<uint32_t>(kept.certainty) * 8;
    if (kept.certainty < keptCertainty && now.certainty >= (better < keptCertainty ? better : keptCertainty))
        return true;
    const uint32_t apart = magnitude(now.sixteenths - kept.sixteenths);
    return apart > keptApart && (apart > 0xFFFF || apart * apart > static_cast<uint32_t>(16 * sigmaUs) *
                                                                       (16 * sigmaUs) / kept.certainty);
}

}  // namespace clock_companion
