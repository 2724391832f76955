// block_rule.h - where a block of the board's bytes ends, for a monitor that watches the bytes
// come instead of sitting in a read.
#pragma once

#include <cstdint>

#include "serial_port.h"

// A read of 99 bytes ends when they have come, once a byte has come and 50 ms pass without another,
// or 1000 ms after it began. A monitor that looks at the count of bytes come now and then (and never
// sits in a read) ends its blocks where such a read would have, from the moments it looks; but the
// 1000 ms end only an empty read: a line is never cut but by 99 bytes or a pause.
class BlockRule {
public:
    static constexpr int blockBytes = blockReadBytes;
    static constexpr std::int64_t gapMicroseconds = std::int64_t{serialTimeouts.readInterval} * 1000;
    static constexpr std::int64_t readMicroseconds = std::int64_t{blockReadMilliseconds} * 1000;
    static constexpr int emptyRead = -1;

    // A read begins at `nowMicroseconds`, on a monotonic clock.
    explicit BlockRule(std::int64_t nowMicroseconds)
        : readBegan_(nowMicroseconds), lastGrowth_(nowMicroseconds) {}

    // Given the bytes waiting at this look: the size of the block to take now (the next read begins
    // then), 0 while the read would still go on, or emptyRead where it would have ended with nothing.
    int look(std::int64_t nowMicroseconds, int waiting);

private:
    std::int64_t readBegan_;
    std::int64_t lastGrowth_;
    int seen_ = 0;
};
