// The bridge's word on its lag behind the wall clock: a line when it falls more than 5 ms behind,
// one when it has kept within a millisecond for a whole second since, said at that moment with the
// episode's worst lag and its lapses; at the end, an episode not yet said to be over.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lag_report.h"
#include "simulator_log.h"

namespace {

struct Note {
    double at;      // simulated seconds
    double behind;  // seconds
};

// Each line said, with the simulated moment of the note that said it (-1: at the end).
std::vector<std::pair<double, std::string>> said(const std::vector<Note>& notes) {
    std::vector<std::pair<double, std::string>> lines;
    double now = -1;
    LagReport report([&](const std::string& line) { lines.emplace_back(now, line); });
    for (const Note& note : notes) {
        now = note.at;
        report.note(note.at, note.behind);
    }
    now = -1;
    report.atTheEnd();
    return lines;
}

// Notes every 10 ms from `from` to `to`, `behind` each.
std::vector<Note> steady(double from, double to, double behind) {
    std::vector<Note> notes;
    for (int k = 0; from + k * 0.01 < to - 1e-9; ++k) notes.push_back({from + k * 0.01, behind});
    return notes;
}

std::vector<Note> joined(std::initializer_list<std::vector<Note>> parts) {
    std::vector<Note> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

const std::string behindAt1 =
    "simulator_bridge: 100.0 ms behind the wall clock at 1.000 s: the board's timings are late until it "
    "catches up\n";

TEST(LagReport, SaysEachEpisodeOnceAndItsEndAsItComes) {
    const struct {
        const char* name;
        std::vector<Note> notes;
        std::vector<std::pair<double, std::string>> lines;
    } cases[] = {
        {"a few ms late, never more than 5", steady(0, 3, 0.004), {}},
        {"a stop of 100 ms, caught up at 1.10 s",
         joined({steady(0, 1, 0), {{1.0, 0.1}, {1.05, 0.05}}, steady(1.1, 3, 0)}),
         {{1.0, behindAt1},
          {2.1,
           "simulator_bridge: caught up with the wall clock at 1.100 s, after 100 ms, at most 100.0 ms "
           "behind, "
           "1 time\n"}}},
        {"late again before its second was up",
         joined({{{1.0, 0.1}}, steady(1.1, 1.5, 0), {{1.5, 0.006}}, steady(1.6, 3, 0)}),
         {{1.0, behindAt1},
          {2.6,
           "simulator_bridge: caught up with the wall clock at 1.600 s, after 600 ms, at most 100.0 ms "
           "behind, "
           "2 times\n"}}},
        {"between 1 and 5 ms: not caught up, not late again",
         joined({{{1.0, 0.1}}, steady(1.1, 2, 0.003), steady(2, 2.5, 0)}),
         {{1.0, behindAt1},
          {-1,
           "simulator_bridge: caught up with the wall clock at 2.000 s, after 1000 ms, at most 100.0 ms "
           "behind, "
           "1 time\n"}}},
        {"still behind at the end",
         joined({{{1.0, 0.1}}, steady(1.1, 2, 0.02)}),
         {{1.0, behindAt1},
          {-1, "simulator_bridge: still behind the wall clock at the end, at most 100.0 ms\n"}}},
    };
    for (const auto& c : cases) {
        const auto lines = said(c.notes);
        ASSERT_EQ(lines.size(), c.lines.size()) << c.name;
        for (std::size_t k = 0; k < lines.size(); ++k) {
            EXPECT_EQ(lines[k].second, c.lines[k].second) << c.name;
            // Said at the first note that could say it (every 10 ms here), or at the end.
            EXPECT_NEAR(lines[k].first, c.lines[k].first, 0.011) << c.name << ": " << lines[k].second;
        }
    }
}

// The tests read the worst lag back from what the bridge said: the episode's first line, its end,
// and one still going on at the end.
TEST(LagReport, TheTestsReadTheWorstLagFromItsWords) {
    struct Case {
        const char* what;
        std::vector<Note> notes;
        double worst;  // ms
    } cases[] = {
        {"kept up", steady(0, 3, 0.0005), 0},
        {"an episode that ended", joined({steady(0, 1, 0), steady(1, 1.05, 0.062), steady(1.05, 3, 0)}), 62},
        {"worse after its first line",
         joined({steady(0, 1, 0.008), steady(1, 1.1, 0.0375), steady(1.1, 3, 0)}), 37.5},
        {"still behind at the end", joined({steady(0, 1, 0), steady(1, 1.2, 0.0421)}), 42.1},
    };
    for (const auto& c : cases) {
        std::string text;
        for (const auto& line : said(c.notes)) text += line.second;
        EXPECT_NEAR(worstLagMilliseconds(text), c.worst, 0.05) << c.what << ": " << text;
    }
}

}  // namespace
