// The simulator bridge's logs (--chip-log, --pin-log, --rtc-log), read back: each line is the UTC
// moment of the event (seconds since 1970, with microseconds, on the wall clock the simulation
// holds itself to) and what happened then.
#pragma once

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

struct LogEvent {
    double utc;
    std::string what;  // the rest of the line: "rx 2A sketch", "1", "10:20:30 22/12/2026"
};

inline std::vector<LogEvent> logEvents(const std::string& path) {
    std::vector<LogEvent> events;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        LogEvent event{};
        if (!(fields >> event.utc)) continue;
        std::getline(fields >> std::ws, event.what);
        events.push_back(event);
    }
    return events;
}

// From the nearest whole second of the PC to `utc`, in milliseconds: positive when it came after it.
inline double millisecondsPastTheSecond(double utc) { return (utc - std::round(utc)) * 1000; }

// The most the bridge said it fell behind the wall clock, in milliseconds, from its standard error
// (SimulatedBoard::said()): 0 when it kept up. While it is behind, the board's bytes come late and
// then together: a stall of 50 ms puts a pause into a line, which then comes in two blocks.
inline double worstLagMilliseconds(const std::string& said) {
    static const std::regex lag(
        "([0-9]+(\\.[0-9]+)?) ms behind the wall clock|at most ([0-9]+(\\.[0-9]+)?) ms");
    double worst = 0;
    for (std::sregex_iterator it(said.begin(), said.end(), lag), end; it != end; ++it)
        worst = std::max(worst, std::stod((*it)[1].matched ? (*it)[1].str() : (*it)[3].str()));
    return worst;
}
