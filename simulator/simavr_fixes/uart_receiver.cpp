/*
 * Wraps simavr's UDR0 read handler and raises RXC itself, on delivery and again after a read that
 * leaves bytes waiting.
 */
#include "uart_receiver.h"

#include "chip_registers.h"

UartReceiver::UartReceiver(avr_t* avr, avr_uart_t* uart, std::function<void(std::uint8_t)> onRead)
    : avr_(avr),
      uart_(uart),
      input_(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT)),
      onRead_(std::move(onRead)) {
    // The firmware's reads of UDR0 go through simavr's UART and then through here.
    auto& udr = avr->io[AVR_DATA_TO_IO(chip::udr0)].r;
    // The handler found here is called later, so simavr's UART must have installed it already.
    udrRead_ = udr.c;
    udrParam_ = udr.param;
    udr.c = onUdrRead;
    udr.param = this;
}

void UartReceiver::deliver(std::uint8_t value, bool framingError) {
    avr_raise_irq(input_, value | (framingError ? UART_INPUT_FE : 0));
    avr_raise_interrupt(avr_, &uart_->rxc);
}

unsigned UartReceiver::waitingBytes() const {
    // The mask handles wraparound: in a 64-entry ring, write 2 and read 62 give 4.
    return (uart_->input.write - uart_->input.read) & (uart_fifo_fifo_size - 1);
}

uint8_t UartReceiver::onUdrRead(avr_t* avr, avr_io_addr_t address, void* param) {
    auto* receiver = static_cast<UartReceiver*>(param);
    // Sampled before the read, which clears RXC.
    const bool full = avr_regbit_get(avr, receiver->uart_->rxc.raised) != 0;
    const uint8_t value = receiver->udrRead_(avr, address, receiver->udrParam_);
    if (full) receiver->onRead_(value);
    if (receiver->waitingBytes() > 0) avr_raise_interrupt(avr, &receiver->uart_->rxc);
    return value;
}
