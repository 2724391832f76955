/*
 * Turns lag samples into an opening and a closing line per episode. note() opens an episode and
 * tracks its worst lag, its lapses and its return; sayCaughtUp() closes it, called from note() or
 * atTheEnd(). The gap between the two thresholds keeps a lag hovering around one value from
 * toggling the state.
 */
#include "lag_report.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr double lateSeconds = 0.005;
constexpr double keptUpSeconds = 0.001;

}  // namespace

void LagReport::note(double simulatedSeconds, double behindSeconds) {
    const bool late = behindSeconds > lateSeconds;
    if (!behind_) {
        if (!late) return;
        behind_ = true;
        since_ = simulatedSeconds;
        worst_ = behindSeconds;
        lapses_ = 1;
        caughtUpAt_ = -1;
        char line[160];
        std::snprintf(line, sizeof line,
                      "simulator_bridge: %.1f ms behind the wall clock at %.3f s: the board's timings are "
                      "late until it catches up\n",
                      behindSeconds * 1e3, simulatedSeconds);
        say_(line);
        return;
    }
    worst_ = std::max(worst_, behindSeconds);
    // A lag between the two thresholds changes nothing here: it neither starts the quiet second
    // nor breaks one already running.
    if (late && caughtUpAt_ >= 0) {
        ++lapses_;
        caughtUpAt_ = -1;
    } else if (behindSeconds < keptUpSeconds && caughtUpAt_ < 0) {
        caughtUpAt_ = simulatedSeconds;
    }
    // Back at 10.2 s without a new lapse, the line comes at the first sample from 11.2 s on, yet
    // reports 10.2 s.
    if (caughtUpAt_ >= 0 && simulatedSeconds - caughtUpAt_ >= 1) sayCaughtUp();
}

void LagReport::atTheEnd() {
    if (behind_ && caughtUpAt_ >= 0) sayCaughtUp();
    if (!behind_) return;
    char line[120];
    std::snprintf(line, sizeof line,
                  "simulator_bridge: still behind the wall clock at the end, at most %.1f ms\n",
                  worst_ * 1e3);
    say_(line);
}

void LagReport::sayCaughtUp() {
    behind_ = false;
    char line[200];
    std::snprintf(line, sizeof line,
                  "simulator_bridge: caught up with the wall clock at %.3f s, after %.0f ms, at most %.1f ms "
                  "behind, %d time%s\n",
                  caughtUpAt_, (caughtUpAt_ - since_) * 1e3, worst_ * 1e3, lapses_, lapses_ == 1 ? "" : "s");
    say_(line);
}
