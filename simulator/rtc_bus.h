// rtc_bus.h - the RTC module on the chip's TWI (I2C) bus: the chip's bus master talks to it by
// simavr's TWI messages, which it answers at once. Its seconds turn in simulated time, each logged
// (--rtc-log) and its time written to the state file (--rtc-state) at each turn and each write.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "event_log.h"
#include "simulated_rtc.h"

extern "C" {
#include <simavr/sim_avr.h>
}

struct RtcOnBus {
    SimulatedRtc rtc;
    avr_irq_t* irq = nullptr;  // [0] to the TWI's input, [1] from its output
    std::string stateFile;
    EventLog* log = nullptr;
    std::function<double()> now;  // simulated seconds

    void saveState() const;
    // The chip's seconds up to `seconds`, each turn logged at its moment.
    void runTo(double seconds);
};

// `rtc` on the bus of `avr`, at its address.
std::unique_ptr<RtcOnBus> attachRtc(avr_t* avr, const SimulatedRtc& rtc, const std::string& stateFile,
                                    EventLog& log);
