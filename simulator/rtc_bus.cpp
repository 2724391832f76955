/*
 * Connects the simulated RTC to simavr's TWI through a pair of IRQs. Each bus message first brings
 * the RTC up to the current simulated time, then drives its transaction, and acknowledgements and
 * read data go back on the input IRQ. The caller must set `now` before the first message, since
 * attachRtc() leaves it empty.
 */
#include "rtc_bus.h"

#include <ctime>

#include "kept_files.h"

extern "C" {
#include <simavr/avr_twi.h>
#include <simavr/sim_irq.h>
}

namespace {

void onBusMessage(avr_irq_t*, uint32_t value, void* param) {
    auto* bus = static_cast<RtcOnBus*>(param);
    bus->runTo(bus->now());  // a write of the seconds restarts the countdown from this moment
    avr_twi_msg_irq_t message;
    message.u.v = value;
    const uint8_t kind = message.u.twi.msg;
    const uint8_t address = message.u.twi.addr;
    // One message may carry several conditions, so the old transaction ends before a new start
    // selects the chip.
    if (kind & TWI_COND_STOP) bus->rtc.stop();
    if ((kind & TWI_COND_START) && bus->rtc.start(address))
        avr_raise_irq(bus->irq + TWI_IRQ_INPUT, avr_twi_irq_msg(TWI_COND_ACK, address, 1));
    if ((kind & TWI_COND_WRITE) && bus->rtc.write(message.u.twi.data)) {
        avr_raise_irq(bus->irq + TWI_IRQ_INPUT, avr_twi_irq_msg(TWI_COND_ACK, address, 1));
        bus->saveState();
    }
    // Answered even when the RTC is not selected: read() then gives 0xFF, as an undriven bus does.
    if (kind & TWI_COND_READ)
        avr_raise_irq(bus->irq + TWI_IRQ_INPUT, avr_twi_irq_msg(TWI_COND_READ, address, bus->rtc.read()));
}

}  // namespace

void RtcOnBus::saveState() const {
    if (!stateFile.empty()) writeAside(stateFile, rtc.text() + "\n");
}

void RtcOnBus::runTo(double seconds) {
    // Stops at each turn rather than jumping to `seconds`, so that every second gets its own log
    // line and saved state.
    for (double at; (at = rtc.nextSecondAt()) <= seconds;) {
        rtc.advanceTo(at);
        if (const auto time = rtc.time()) {
            char text[32];
            std::strftime(text, sizeof text, "%H:%M:%S %d/%m/%Y", &*time);
            log->at(at, "%s", text);
        }
        saveState();
    }
    rtc.advanceTo(seconds);
}

std::unique_ptr<RtcOnBus> attachRtc(avr_t* avr, const SimulatedRtc& rtc, const std::string& stateFile,
                                    EventLog& log) {
    auto bus = std::make_unique<RtcOnBus>(RtcOnBus{rtc, nullptr, stateFile, &log, {}});
    static const char* names[2] = {"8>rtc.out", "32<rtc.in"};
    bus->irq = avr_alloc_irq(&avr->irq_pool, 0, 2, names);
    // The callback keeps this raw pointer, so the returned object must live as long as the chip
    // can raise bus messages.
    avr_irq_register_notify(bus->irq + TWI_IRQ_OUTPUT, onBusMessage, bus.get());
    avr_connect_irq(bus->irq + TWI_IRQ_INPUT, avr_io_getirq(avr, AVR_IOCTL_TWI_GETIRQ(0), TWI_IRQ_INPUT));
    avr_connect_irq(avr_io_getirq(avr, AVR_IOCTL_TWI_GETIRQ(0), TWI_IRQ_OUTPUT), bus->irq + TWI_IRQ_OUTPUT);
    bus->saveState();
    return bus;
}
