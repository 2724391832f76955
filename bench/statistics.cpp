/*
 * Picks one sample by rank, without interpolating.
 */
#include "statistics.h"

#include <algorithm>
#include <cmath>

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    // Four values at 0.5: 1.5 rounds up to index 2.
    const auto at = static_cast<std::size_t>(std::lround(fraction * static_cast<double>(values.size() - 1)));
    return values[at];
}
