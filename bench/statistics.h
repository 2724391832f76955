// statistics.h - the bench's figures from its samples. The line fitted to a board's turns is
// shared with the tests (tests/support/led_seconds.h).
#pragma once

#include <vector>

// The value at `fraction` (0 the least, 0.5 the median, 1 the most) of `values`, one of them.
double percentile(std::vector<double> values, double fraction);
