/*
 * Detects a changed prescaler by comparing WDTCSR with the last one seen; afterReset() sets that
 * baseline, apply() acts on a difference.
 */
#include "watchdog_period.h"

#include <cmath>

#include "chip_registers.h"

WatchdogPeriod::WatchdogPeriod(avr_t* avr, double cyclesPerSecond)
    : avr_(avr),
      watchdog_(reinterpret_cast<avr_watchdog_t*>(chip::ioModule(avr, "watchdog"))),
      cyclesPerSecond_(cyclesPerSecond) {}

void WatchdogPeriod::afterReset() { lastPrescaler_ = avr_->data[chip::wdtcsr] & chip::wdtPrescaler; }

avr_cycle_count_t WatchdogPeriod::periodCycles(std::uint8_t prescaler, double cyclesPerSecond) {
    // WDP3 sits at bit 5 and moves to bit 3: 0x21 selects 9, thus 2048 << 9 = 1048576 oscillator
    // cycles, about 8.2 s.
    const unsigned select = (prescaler & 0x07) | ((prescaler & 0x20) >> 2);
    return static_cast<avr_cycle_count_t>(
        std::llround(static_cast<double>(2048 << select) * cyclesPerSecond / 128000));
}

void WatchdogPeriod::apply() {
    const std::uint8_t control = avr_->data[chip::wdtcsr];
    const std::uint8_t prescaler = control & chip::wdtPrescaler;
    if (prescaler == lastPrescaler_) return;
    lastPrescaler_ = prescaler;
    if (watchdog_ == nullptr || (control & chip::wdtOn) == 0) return;
    // Set before the reset below, which restarts the count with it.
    watchdog_->cycle_count = periodCycles(prescaler, cyclesPerSecond_);
    avr_ioctl(avr_, AVR_IOCTL_WATCHDOG_RESET, nullptr);
}
