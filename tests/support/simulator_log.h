// The simulator bridge's logs (--chip-log, --pin-log, --rtc-log), read back: each line is the UTC
// moment of the event (seconds since 1970, with microseconds, on the wall clock the simulation
// holds itself to) and what happened then.
#pragma once

#include <cmath>
#include <fstream>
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
