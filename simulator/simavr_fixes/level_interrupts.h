// level_interrupts.h - the low-level external interrupts polled only while they are enabled.
//
// simavr 1.6 repeats a low-level external interrupt by polling its pin at every cycle while it is
// low, and starts one more poll at each write of its port, whether the interrupt is enabled or not.
// INT0 and INT1 come out of reset in that mode, on pins 2 and 3 of an Uno, so a sketch that drives
// those pins (an LCD's data lines) slowed the simulation to half of real time. The repeat matters
// only while the interrupt is enabled (EIMSK).
#pragma once

extern "C" {
#include <simavr/sim_avr.h>
}

// Before the chip runs: each external interrupt's polling follows its enable bit.
void followLevelInterrupts(avr_t* avr);
