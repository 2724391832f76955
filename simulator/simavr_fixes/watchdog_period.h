// watchdog_period.h - the watchdog takes a new period at once, as the chip's does.
//
// simavr 1.6 takes a new prescaler only at the next WDR; the chip's watchdog counts to the new
// period from its write. A boot loader that shortens it to 16 ms and waits for it (Optiboot) must
// be reset 16 ms later. The watchdog runs on its own 128 kHz oscillator, not on the chip's clock.
#pragma once

#include <cstdint>

extern "C" {
#include <simavr/avr_watchdog.h>
#include <simavr/sim_avr.h>
}

class WatchdogPeriod {
public:
    // `cyclesPerSecond`: the chip's, against the wall clock that the watchdog's oscillator keeps.
    WatchdogPeriod(avr_t* avr, double cyclesPerSecond);
    // After a reset: the prescaler as it now stands is no change.
    void afterReset();
    // After the chip has run: a new prescaler of an enabled watchdog takes effect now.
    void apply();
    // The watchdog's period for the prescaler bits WDP3:0 (as in WDTCSR), in the chip's cycles.
    static avr_cycle_count_t periodCycles(std::uint8_t prescaler, double cyclesPerSecond);

private:
    avr_t* avr_;
    avr_watchdog_t* watchdog_;
    double cyclesPerSecond_;
    std::uint8_t lastPrescaler_ = 0;
};
