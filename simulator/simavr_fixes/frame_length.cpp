/*
 * Derives the byte spacing from the UART registers as they stand at the call, so
 * applyFrameLength() must run again after the program changes them.
 */
#include "frame_length.h"

#include "chip_registers.h"

double uartBitCycles(const avr_t* avr) {
    const unsigned ubrr = avr->data[chip::ubrr0l] | ((unsigned{avr->data[chip::ubrr0h]} & 0x0Fu) << 8);
    // UBRR0 of 103 without U2X0 gives 104 * 16 = 1664 cycles a bit.
    return (ubrr + 1.0) * ((avr->data[chip::ucsr0a] & chip::u2x0) ? 8 : 16);
}

int uartFrameBits(const avr_t* avr) {
    const std::uint8_t format = avr->data[chip::ucsr0c];
    // Start, 5 to 8 data bits (UCSZ01:0), parity (UPM01:0), 1 or 2 stop bits (USBS0).
    return 1 + 5 + ((format >> 1) & 0x03) + ((format & 0x30) ? 1 : 0) + ((format & 0x08) ? 2 : 1);
}

void applyFrameLength(avr_t* avr, avr_uart_t* uart) {
    uart->cycles_per_byte = static_cast<avr_cycle_count_t>(uartBitCycles(avr) * uartFrameBits(avr));
}
