// The board's clock read from its LED (lit in its odd seconds) and the line fitted to its turns,
// which the rate tests and the bench share.
#include <gtest/gtest.h>

#include <vector>

#include "led_seconds.h"

namespace {

TEST(LedSeconds, EachTurnBeginsTheSecondItsLevelTells) {
    const struct {
        double utc;
        bool lit;
        double begun;
    } cases[] = {
        {1001.0005, true, 1001},  // on the PC's second
        {1000.9990, true, 1001},  // a millisecond early
        {1001.9, false, 1002},    // 0.1 s ahead
        {1001.4, true, 1001},     // 0.4 s behind
        {1001.2, false, 1000},    // 1.2 s behind: set by the search's message alone
        {1002.6, false, 1002},    // 0.6 s behind
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(secondBegunByLed(c.utc, c.lit), c.begun) << c.utc;
    EXPECT_TRUE(ledLitIn(1001));
    EXPECT_FALSE(ledLitIn(1002));
}

TEST(LedSeconds, FitsTheLineThroughTheTurns) {
    const std::vector<double> x = {0, 1, 2, 3, 4};
    const std::vector<double> y = {1.1, 2.9, 5.1, 6.9, 9.0};  // about 2x + 1
    const FittedLine line = fitLine(x, y, 10);
    EXPECT_NEAR(line.slope, 1.98, 1e-9);
    EXPECT_NEAR(line.at, 5.0 + 1.98 * (10 - 2), 1e-9);
}

}  // namespace
