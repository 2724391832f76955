// lag_report.h - what the bridge says when the simulation falls behind the wall clock.
//
// Every timing measured on the simulated board assumes that it keeps up with the wall clock; a
// machine too busy, or a stopped bridge, lets it fall behind. One line when it falls more than 5 ms
// behind, one when it has kept within a millisecond for a whole second since (said at that moment),
// with the episode's worst lag and how many times it fell more than 5 ms behind in it: the episode,
// not a flood, even on a machine whose scheduler keeps the bridge a few ms late again and again.
#pragma once

#include <functional>
#include <string>

class LagReport {
public:
    // `say` takes each line, its line end included.
    explicit LagReport(std::function<void(const std::string&)> say) : say_(std::move(say)) {}

    // At `simulatedSeconds` from the start, the simulation is `behindSeconds` behind the wall clock
    // (negative: ahead).
    void note(double simulatedSeconds, double behindSeconds);
    // As the bridge ends: an episode whose second is not over, or one still going on.
    void atTheEnd();

private:
    void sayCaughtUp();

    std::function<void(const std::string&)> say_;
    bool behind_ = false;
    double since_ = 0;  // simulated seconds
    double worst_ = 0;
    int lapses_ = 0;          // times it fell more than 5 ms behind in the episode
    double caughtUpAt_ = -1;  // when it last came back within a millisecond, if it has
};
