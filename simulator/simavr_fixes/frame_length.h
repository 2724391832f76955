// frame_length.h - the chip's UART frames as long as the chip makes them.
//
// simavr 1.6 spaces the bytes a chip sends by 11 bits whatever the frame; the chip sends them back
// to back: a start bit, the data bits, the parity bit if any and the stop bits (UCSR0C), 10 bits at
// 8N1.
#pragma once

extern "C" {
#include <simavr/avr_uart.h>
#include <simavr/sim_avr.h>
}

// A bit of USART0 in the chip's cycles, as its program set it: UBRR0 and U2X0.
double uartBitCycles(const avr_t* avr);
// The frame's length in bits, from UCSR0C.
int uartFrameBits(const avr_t* avr);
// simavr's spacing of the sent bytes made the frame's.
void applyFrameLength(avr_t* avr, avr_uart_t* uart);
