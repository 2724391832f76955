#include "block_rule.h"

int BlockRule::look(std::int64_t nowMicroseconds, int waiting) {
    if (waiting != seen_) {
        // Only a growth is an arrival; a count that fell (someone else read) starts over from it.
        if (waiting > seen_) lastGrowth_ = nowMicroseconds;
        seen_ = waiting;
    }
    // The read's limit ends an empty read only: a line under way when it passes, or seen only at a
    // look after it, ends at its pause as a whole.
    int block = 0;
    if (waiting >= blockBytes)
        block = blockBytes;
    else if (waiting > 0 && nowMicroseconds - lastGrowth_ >= gapMicroseconds)
        block = waiting;
    else if (waiting == 0 && nowMicroseconds - readBegan_ >= readMicroseconds)
        block = emptyRead;
    if (block == 0) return 0;

    // The next read begins now; what is left waiting came during this one, and its gap counts from now,
    // as a read does with bytes that it finds already there.
    readBegan_ = nowMicroseconds;
    seen_ = block > 0 ? waiting - block : 0;
    lastGrowth_ = nowMicroseconds;
    return block;
}
