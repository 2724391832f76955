// A stand-in for a time library (TimeLib's kind), as its documentation describes it: setTime(t)
// sets the time as seconds since 1970, and from then on the library keeps it with millis(): now()
// moves on a second each 1000 ms of millis() since the set, second() is now() modulo 60. Only
// what the library's README pattern and these tests use.
#pragma once

#include <cstdint>

unsigned long millis();

class TimeLibraryStandIn {
public:
    void setTime(std::uint32_t time) {
        time_ = time;
        setAt_ = static_cast<std::uint32_t>(millis());
    }
    std::uint32_t now() {
        while (static_cast<std::uint32_t>(millis()) - setAt_ >= 1000) {
            ++time_;
            setAt_ += 1000;
        }
        return time_;
    }
    int second() { return static_cast<int>(now() % 60); }

private:
    std::uint32_t time_ = 0;
    std::uint32_t setAt_ = 0;
};
