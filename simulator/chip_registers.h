// chip_registers.h - the registers that the bridge watches, at the same data addresses on the
// ATmega328P and the ATmega2560.
#pragma once

#include <cstdint>

extern "C" {
#include <simavr/sim_avr.h>
}

namespace chip {

constexpr avr_io_addr_t ucsr0a = 0xC0;
constexpr avr_io_addr_t ucsr0b = 0xC1;
constexpr avr_io_addr_t ucsr0c = 0xC2;
constexpr avr_io_addr_t ubrr0l = 0xC4;
constexpr avr_io_addr_t ubrr0h = 0xC5;
constexpr avr_io_addr_t udr0 = 0xC6;
constexpr avr_io_addr_t wdtcsr = 0x60;
constexpr avr_io_addr_t mcusr = 0x54;
constexpr avr_io_addr_t portb = 0x25;
constexpr avr_io_addr_t eimsk = 0x3D;
constexpr std::uint8_t u2x0 = 1 << 1;
constexpr std::uint8_t rxen0 = 1 << 4;
constexpr std::uint8_t wdtPrescaler = 0x27;  // WDP3 (bit 5) and WDP2:0
constexpr std::uint8_t wdtOn = 0x48;         // WDIE, WDE

// An I/O module of simavr's by its kind ("watchdog", "eeprom"); nothing if the chip has none.
avr_io_t* ioModule(avr_t* avr, const char* kind);

}  // namespace chip
