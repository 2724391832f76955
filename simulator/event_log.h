// event_log.h - a log of events in simulated time, stamped on the wall clock: the simulation's
// start plus its simulated time. It runs at most a millisecond ahead of the wall clock (the main
// loop sleeps then), and falls behind when the machine cannot keep up, by as much as it lags. Each
// line, "UTC EVENT", is flushed at once, so that a test can watch it as it grows.
#pragma once

#include <cstdio>
#include <string>

class EventLog {
public:
    // Appends to `path`; an empty path logs nothing. `startMicroseconds`: UTC at simulated time 0.
    EventLog(const std::string& path, long long startMicroseconds);
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;
    bool on() const { return file_ != nullptr; }

    __attribute__((format(printf, 3, 4))) void at(double seconds, const char* format, ...);

private:
    std::FILE* file_;
    long long start_;
};
