// uart_receiver.h - simavr 1.6's UART receiver made the chip's.
//
// simavr raises RXC a byte's time (11 bits) after a byte comes in, and again only a byte's time
// after each read of UDR0. The chip's receiver has RXC set as the stop bit ends, and keeps it set
// while its buffer holds a byte: a sketch reads a message's bytes 10 bits apart at 9600 baud, not
// each 3 ms late.
#pragma once

#include <cstdint>
#include <functional>

extern "C" {
#include <simavr/avr_uart.h>
#include <simavr/sim_avr.h>
}

class UartReceiver {
public:
    // Hooks the firmware's reads of `uart`'s UDR0; `onRead` is told each byte read while one was
    // there. One receiver per chip.
    UartReceiver(avr_t* avr, avr_uart_t* uart, std::function<void(std::uint8_t)> onRead);
    UartReceiver(const UartReceiver&) = delete;
    UartReceiver& operator=(const UartReceiver&) = delete;

    // A byte whose stop bit has just ended, with a framing error or not: in the buffer, RXC set.
    void deliver(std::uint8_t value, bool framingError);
    // The bytes in the receiver's buffer.
    unsigned waitingBytes() const;

private:
    static uint8_t onUdrRead(avr_t* avr, avr_io_addr_t address, void* param);

    avr_t* avr_;
    avr_uart_t* uart_;
    avr_irq_t* input_;
    avr_io_read_t udrRead_;
    void* udrParam_;
    std::function<void(std::uint8_t)> onRead_;
};
