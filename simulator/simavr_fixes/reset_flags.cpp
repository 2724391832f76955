/*
 * Sets the flag through simavr's own bit description, or directly in MCUSR when that description
 * has no register.
 */
#include "reset_flags.h"

#include <cstdint>

#include "chip_registers.h"

void setResetFlag(avr_t* avr, ResetCause cause) {
    // PORF, EXTRF, WDRF: bits 0, 1 and 3 where simavr's chip leaves the flag undefined.
    const avr_regbit_t flag = cause == ResetCause::power      ? avr->reset_flags.porf
                              : cause == ResetCause::external ? avr->reset_flags.extrf
                                                              : avr->reset_flags.wdrf;
    const int bit = cause == ResetCause::power ? 0 : cause == ResetCause::external ? 1 : 3;
    if (flag.reg != 0)
        avr_regbit_set(avr, flag);
    else
        avr->data[chip::mcusr] = static_cast<std::uint8_t>(avr->data[chip::mcusr] | 1 << bit);
}
