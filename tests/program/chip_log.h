// The simulator bridge's logs, each line split in its fields: --chip-log ("UTC EVENT [BYTE]
// [WHERE]"), --pin-log ("UTC 0|1") and --rtc-log ("UTC hh:mm:ss dd/mm/yyyy"). And the simulated
// board's port, opened as a terminal program opens it.
#pragma once

#include <fcntl.h>
#include <termios.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "simulator_log.h"

struct ChipEvent {
    double at;  // seconds
    std::string what;
    std::string argument;  // the byte of rx, read and tx; the level of a pin; the RTC's time
    std::string where;     // rx: "boot-loader" or "sketch"; the RTC's date
};

inline std::vector<ChipEvent> chipEvents(const std::string& path) {
    std::vector<ChipEvent> events;
    for (const LogEvent& line : logEvents(path)) {
        std::istringstream fields(line.what);
        ChipEvent event{line.utc, "", "", ""};
        fields >> event.what >> event.argument >> event.where;
        events.push_back(event);
    }
    return events;
}

// The byte of an rx, read or tx event ("2A").
inline char byteOf(const ChipEvent& event) {
    return static_cast<char>(std::stoi(event.argument, nullptr, 16));
}

inline const ChipEvent* firstAfter(const std::vector<ChipEvent>& events, const std::string& what,
                                   double from) {
    for (const auto& event : events)
        if (event.what == what && event.at >= from) return &event;
    return nullptr;
}

// The bytes the chip received (rx), in order.
inline std::vector<ChipEvent> received(const std::vector<ChipEvent>& events) {
    std::vector<ChipEvent> bytes;
    std::copy_if(events.begin(), events.end(), std::back_inserter(bytes),
                 [](const ChipEvent& event) { return event.what == "rx"; });
    return bytes;
}

// A line the chip sent: the wall-clock moment its first byte ended, and its text without its CR LF.
struct SentLine {
    double at;
    std::string text;
};
inline std::vector<SentLine> sentLines(const std::vector<ChipEvent>& events) {
    std::vector<SentLine> lines;
    std::string text;
    double at = 0;
    for (const ChipEvent& event : events) {
        if (event.what != "tx") continue;
        const char c = byteOf(event);
        if (text.empty()) at = event.at;
        if (c == '\n') {
            if (!text.empty() && text.back() == '\r') text.pop_back();
            lines.push_back({at, text});
            text.clear();
        } else {
            text += c;
        }
    }
    return lines;
}

inline double millisecondsBetween(double from, double to) { return (to - from) * 1000; }

// The port at `path`, raw at 9600 baud; -1 if it cannot be opened.
inline int openAt9600(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd == -1) return -1;
    termios raw{};
    tcgetattr(fd, &raw);
    cfmakeraw(&raw);
    cfsetspeed(&raw, B9600);
    tcsetattr(fd, TCSANOW, &raw);
    return fd;
}
