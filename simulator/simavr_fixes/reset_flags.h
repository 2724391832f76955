// reset_flags.h - MCUSR says which reset it was, as the boot loaders expect.
//
// simavr 1.6 clears MCUSR with the other registers at a watchdog reset, where the chip keeps WDRF,
// and leaves some chips' flags undefined. Optiboot starts the sketch at once unless the reset was
// external (EXTRF), and a sketch may look for the watchdog's.
#pragma once

extern "C" {
#include <simavr/sim_avr.h>
}

enum class ResetCause { power, external, watchdog };

// After the reset of `cause`: its flag set in MCUSR.
void setResetFlag(avr_t* avr, ResetCause cause);
