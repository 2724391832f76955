#include "serial_line.h"

#include <algorithm>
#include <limits>

void SerialLine::send(std::uint8_t byte, double now, double bitTime) {
    const double start = std::max(now, idleFrom_);
    bool level = edges_.empty() ? true : edges_.back().high;
    for (int bit = 0; bit < 10; ++bit) {
        const bool high = bit == 0 ? false : bit == 9 ? true : ((byte >> (bit - 1)) & 1) != 0;
        if (high != level) edges_.push_back({start + bit * bitTime, high});
        level = high;
    }
    idleFrom_ = start + 10 * bitTime;
}

bool SerialLine::levelAt(double time) const {
    bool high = true;
    for (const Edge& edge : edges_) {
        if (edge.at > time) break;
        high = edge.high;
    }
    return high;
}

std::vector<SerialLine::Frame> SerialLine::receive(double now, double bitTime, bool enabled) {
    std::vector<Frame> frames;
    for (;;) {
        if (!reading_) {
            // The next falling edge: a line that is low already must go high first.
            const auto edge = std::find_if(edges_.begin(), edges_.end(), [&](const Edge& e) {
                return !e.high && e.at >= lookFrom_ && e.at <= now;
            });
            if (edge == edges_.end()) {
                lookFrom_ = std::max(lookFrom_, now);
                break;
            }
            if (!enabled) {
                lookFrom_ = edge->at + bitTime / 16;
                continue;
            }
            reading_ = true;
            frameStart_ = edge->at;
            frameBitTime_ = bitTime;
        }
        const double stopBit = frameStart_ + 9.5 * frameBitTime_;
        const double end = frameStart_ + 10 * frameBitTime_;
        if (now < end) break;
        reading_ = false;
        // A start bit that is high again by its middle was a glitch: look for the next edge.
        if (levelAt(frameStart_ + 0.5 * frameBitTime_)) {
            lookFrom_ = frameStart_ + 0.5 * frameBitTime_;
            continue;
        }
        std::uint8_t value = 0;
        for (int bit = 0; bit < 8; ++bit)
            if (levelAt(frameStart_ + (1.5 + bit) * frameBitTime_))
                value |= static_cast<std::uint8_t>(1u << bit);
        frames.push_back({value, !levelAt(stopBit), end});
        // A new start may follow right after the stop bit's middle.
        lookFrom_ = stopBit;
    }
    // What lies before the receiver is done with, but for the level it starts from.
    while (edges_.size() > 1 && edges_[1].at <= lookFrom_) edges_.pop_front();
    return frames;
}

double SerialLine::nextFrameAt(double bitTime) const {
    if (reading_) return frameStart_ + 10 * frameBitTime_;
    const auto edge = std::find_if(edges_.begin(), edges_.end(),
                                   [&](const Edge& e) { return !e.high && e.at >= lookFrom_; });
    return edge == edges_.end() ? std::numeric_limits<double>::infinity() : edge->at + 10 * bitTime;
}
