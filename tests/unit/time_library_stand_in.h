// A stand-in for a time library (TimeLib's kind), as its documentation describes it: setTime(t)
// sets the time as seconds since 1970, and from then on the library keeps it with millis(): now()
// moves on a second each 1000 ms of millis() since the set, second() is now() modulo 60. A sync
// provider (setSyncProvider()) is asked for the time at once, and then again each sync interval
// (setSyncInterval(), 300 s unless set) as now() finds it due; one that gives 0 has no time, and is
// asked again an interval later. Only what the library's README patterns and these tests use.
#pragma once

#include <cstdint>

unsigned long millis();

class TimeLibraryStandIn {
public:
    enum Status { timeNotSet, timeNeedsSync, timeSet };

    void setTime(std::uint32_t time) {
        time_ = time;
        setAt_ = static_cast<std::uint32_t>(millis());
        nextSync_ = time + syncInterval_;
        status_ = timeSet;
    }
    std::uint32_t now() {
        while (static_cast<std::uint32_t>(millis()) - setAt_ >= 1000) {
            ++time_;
            setAt_ += 1000;
        }
        if (provider_ != nullptr && nextSync_ <= time_) {
            const std::uint32_t given = provider_();
            if (given != 0) {
                setTime(given);
            } else {
                nextSync_ = time_ + syncInterval_;
                if (status_ != timeNotSet) status_ = timeNeedsSync;
            }
        }
        return time_;
    }
    int second() { return static_cast<int>(now() % 60); }

    void setSyncProvider(std::uint32_t (*provider)()) {
        provider_ = provider;
        nextSync_ = time_;
        now();
    }
    void setSyncInterval(std::uint32_t seconds) { syncInterval_ = seconds; }
    Status timeStatus() {
        now();
        return status_;
    }

private:
    std::uint32_t time_ = 0;
    std::uint32_t setAt_ = 0;
    std::uint32_t (*provider_)() = nullptr;
    std::uint32_t syncInterval_ = 300;
    std::uint32_t nextSync_ = 0;
    Status status_ = timeNotSet;
};
