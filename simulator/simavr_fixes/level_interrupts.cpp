/*
 * Compares each interrupt's polling mode with its EIMSK bit and sets it only where they differ; a
 * negative mode is left alone.
 */
#include "level_interrupts.h"

#include <cstdint>

#include "chip_registers.h"

extern "C" {
#include <simavr/avr_extint.h>
}

void followLevelInterrupts(avr_t* avr) {
    for (std::uint8_t n = 0; n < EXTINT_COUNT; ++n) {
        const int strict = avr_extint_is_strict_lvl_trig(avr, n);
        const int enabled = (avr->data[chip::eimsk] >> n) & 1;
        if (strict >= 0 && strict != enabled)
            avr_extint_set_strict_lvl_trig(avr, n, static_cast<std::uint8_t>(enabled));
    }
}
