// led_seconds.h - the board's clock read from the simulated board's LED, for the tests and the
// bench: the SecondPin and RateSeconds sketches light the LED in the odd seconds of their clock and
// put it out in the even ones, so each change of the pin log begins a second of the board's clock.
// And the line fitted by least squares to such turns: the board's rate against the wall clock.
#pragma once

#include <cmath>
#include <vector>

// Whether the LED is lit in the second `second` (seconds since 1970) of the board's clock.
inline bool ledLitIn(long long second) { return second % 2 != 0; }

// The second of the board's clock (UTC seconds since 1970) that a change of the LED to `lit` at
// `utc` begins, taken from 1.5 s behind the PC to 0.5 s ahead (a board set by the search's message
// alone is up to 1.02 s behind).
inline double secondBegunByLed(double utc, bool lit) {
    const double before = std::floor(utc);
    const double begun = ledLitIn(static_cast<long long>(before)) == lit ? before : before + 1;
    return begun - utc > 0.5 ? begun - 2 : begun;
}

// The slope of y against x by least squares, and y's fitted value at `at`.
struct FittedLine {
    double slope;
    double at;
};
inline FittedLine fitLine(const std::vector<double>& x, const std::vector<double>& y, double at) {
    const double n = static_cast<double>(x.size());
    double sx = 0;
    double sy = 0;
    for (std::size_t k = 0; k < x.size(); ++k) {
        sx += x[k];
        sy += y[k];
    }
    const double mx = sx / n;
    const double my = sy / n;
    double sxx = 0;
    double sxy = 0;
    for (std::size_t k = 0; k < x.size(); ++k) {
        sxx += (x[k] - mx) * (x[k] - mx);
        sxy += (x[k] - mx) * (y[k] - my);
    }
    const double slope = sxy / sxx;
    return {slope, my + slope * (at - mx)};
}
