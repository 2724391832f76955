// state.h - what a ClockCompanion keeps, apart from the class that the sketch sees.
#ifndef CLOCK_COMPANION_STATE_H
#define CLOCK_COMPANION_STATE_H

#include <Arduino.h>

#include "rate.h"
#include "rtc.h"

namespace clock_companion {

// ClockCompanion's own state, all zero at the start: a base of its own so that one loop clears it.
struct CompanionState {
    Stream* stream_;
    Rtc* rtc_;
    uint32_t clock_;     // seconds since 2000, local time: the PC's or the RTC's last, counted on
    uint32_t tickMs_;    // millis() when clock_ last turned, less tickPart_
    uint32_t lookedAt_;  // millis() at the last look at the port
    uint16_t byteAt_;    // millis() when the last byte came (or begin()), its low bits: for the hold
    uint16_t tickPart_;  // 1/1024 ms past tickMs_ that clock_ turned: the rate's part of a millisecond
    RateLearner rate_;
    bool greeted_;       // the start-up line said
    uint8_t noiseLeft_;  // bytes that may still be a reset's noise; 0 once what comes is the sketch's
    bool sketchReads_;   // the sketch reads from the object: its bytes wait in the core's buffer for room
    bool isSet_;
    bool arrived_;
    bool newTime_;
};

}  // namespace clock_companion

#endif
