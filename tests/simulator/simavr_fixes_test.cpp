// The bridge's corrections to simavr 1.6, each on a simulated ATmega328P of simavr's own, so that
// each can be checked on its own against a newer simavr: the UART's frame length and receiver, the
// watchdog's new period at once, the level interrupts polled only while enabled, and MCUSR's flags.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "chip_registers.h"
#include "simavr_fixes/frame_length.h"
#include "simavr_fixes/level_interrupts.h"
#include "simavr_fixes/reset_flags.h"
#include "simavr_fixes/uart_receiver.h"
#include "simavr_fixes/watchdog_period.h"

extern "C" {
#include <simavr/avr_extint.h>
#include <simavr/avr_uart.h>
#include <simavr/avr_watchdog.h>
#include <simavr/sim_avr.h>
}

namespace {

// A new chip of simavr's, kept for the binary's life: avr_terminate() frees only part of it, and
// the leak checker of the sanitizers' build would report the rest.
avr_t* newChip(const char* name) {
    static auto* const chips = new std::vector<avr_t*>;  // never destroyed: the chips stay reachable
    avr_t* avr = avr_make_mcu_by_name(name);
    if (avr == nullptr) return nullptr;
    avr_init(avr);
    avr->log = LOG_NONE;
    chips->push_back(avr);
    return avr;
}

class SimavrFixes : public ::testing::Test {
protected:
    void SetUp() override {
        avr = newChip("atmega328p");
        ASSERT_NE(avr, nullptr);
    }
    avr_uart_t* uart() const {
        for (avr_io_t* port = avr->io_port; port != nullptr; port = port->next)
            if (std::string(port->kind) == "uart") return reinterpret_cast<avr_uart_t*>(port);
        return nullptr;
    }
    avr_t* avr = nullptr;
};

// 10 bits a byte at 8N1, where simavr spaces them by 11: the chip sends its bytes back to back.
TEST_F(SimavrFixes, FrameLengthIsTheFramesOwn) {
    const struct {
        const char* name;
        std::uint8_t ubrr;
        bool u2x;
        std::uint8_t ucsr0c;
        double bitCycles;
        int bits;
    } cases[] = {
        {"9600 8N1", 103, false, 0x06, 1664, 10}, {"115200 8N1, U2X", 16, true, 0x06, 136, 10},
        {"8N2", 103, false, 0x0E, 1664, 11},      {"8E1", 103, false, 0x26, 1664, 11},
        {"7O2", 103, false, 0x3C, 1664, 11},      {"5N1", 103, false, 0x00, 1664, 7},
    };
    for (const auto& c : cases) {
        avr->data[chip::ubrr0l] = c.ubrr;
        avr->data[chip::ubrr0h] = 0;
        avr->data[chip::ucsr0a] = c.u2x ? chip::u2x0 : 0;
        avr->data[chip::ucsr0c] = c.ucsr0c;
        EXPECT_DOUBLE_EQ(uartBitCycles(avr), c.bitCycles) << c.name;
        EXPECT_EQ(uartFrameBits(avr), c.bits) << c.name;
        applyFrameLength(avr, uart());
        EXPECT_EQ(uart()->cycles_per_byte, static_cast<avr_cycle_count_t>(c.bitCycles * c.bits)) << c.name;
    }
}

// A new prescaler takes effect at once, on the watchdog's 128 kHz: 16 ms to 8 s.
TEST_F(SimavrFixes, WatchdogTakesItsNewPeriodAtOnce) {
    EXPECT_EQ(WatchdogPeriod::periodCycles(0x00, 16e6), 256000u);         // 16 ms
    EXPECT_EQ(WatchdogPeriod::periodCycles(0x07, 16e6), 32768000u);       // 2 s
    EXPECT_EQ(WatchdogPeriod::periodCycles(0x21, 16e6), 131072000u);      // 8 s: WDP3 and WDP0
    EXPECT_EQ(WatchdogPeriod::periodCycles(0x00, 16e6 * 0.99), 253440u);  // a slow oscillator's cycles

    auto* watchdog = reinterpret_cast<avr_watchdog_t*>(chip::ioModule(avr, "watchdog"));
    ASSERT_NE(watchdog, nullptr);
    WatchdogPeriod period(avr, 16e6);
    avr->data[chip::wdtcsr] = 0x07;  // 2 s, the watchdog off
    period.afterReset();
    watchdog->cycle_count = 1;
    avr->data[chip::wdtcsr] = 0x08;  // on (WDE), 16 ms
    period.apply();
    EXPECT_EQ(watchdog->cycle_count, 256000u);
    watchdog->cycle_count = 1;
    period.apply();
    EXPECT_EQ(watchdog->cycle_count, 1u) << "no new prescaler, nothing done";
    avr->data[chip::wdtcsr] = 0x07;  // off again, 2 s
    period.apply();
    EXPECT_EQ(watchdog->cycle_count, 1u) << "a watchdog that is off";
}

// INT0 and INT1 are polled while low only while EIMSK enables them.
TEST_F(SimavrFixes, LevelInterruptsPolledOnlyWhileEnabled) {
    for (const int eimsk : {0x00, 0x01, 0x02, 0x03, 0x00}) {
        avr->data[chip::eimsk] = static_cast<std::uint8_t>(eimsk);
        followLevelInterrupts(avr);
        for (std::uint8_t n = 0; n < 2; ++n)
            EXPECT_EQ(avr_extint_is_strict_lvl_trig(avr, n), (eimsk >> n) & 1)
                << "INT" << int{n} << ", EIMSK " << eimsk;
    }
}

// Each reset's own flag in MCUSR, the watchdog's too, which simavr clears with the other registers;
// on both chips.
TEST_F(SimavrFixes, ResetFlagsSayWhichResetItWas) {
    avr_t* mega = newChip("atmega2560");
    ASSERT_NE(mega, nullptr);
    const struct {
        ResetCause cause;
        std::uint8_t bit;
    } cases[] = {{ResetCause::power, 0x01}, {ResetCause::external, 0x02}, {ResetCause::watchdog, 0x08}};
    for (avr_t* chip : {avr, mega})
        for (const auto& c : cases) {
            chip->data[chip::mcusr] = 0;
            setResetFlag(chip, c.cause);
            EXPECT_EQ(chip->data[chip::mcusr], c.bit) << chip->mmcu;
        }
}

// RXC is set as a byte comes and stays set while the buffer holds one: three bytes read one after
// the other, each told as read.
TEST_F(SimavrFixes, ReceiverKeepsRxcWhileABytesWaits) {
    avr->data[chip::ucsr0b] = chip::rxen0;
    std::vector<std::uint8_t> read;
    UartReceiver receiver(avr, uart(), [&](std::uint8_t value) { read.push_back(value); });
    for (const int value : {0x54, 0x31, 0x30}) receiver.deliver(static_cast<std::uint8_t>(value), false);
    EXPECT_EQ(receiver.waitingBytes(), 3u);
    auto& udr = avr->io[AVR_DATA_TO_IO(chip::udr0)].r;
    for (unsigned left = 3; left > 0; --left) {
        EXPECT_NE(avr_regbit_get(avr, uart()->rxc.raised), 0) << left << " waiting";
        udr.c(avr, chip::udr0, udr.param);
        EXPECT_EQ(receiver.waitingBytes(), left - 1);
    }
    EXPECT_EQ(read, (std::vector<std::uint8_t>{0x54, 0x31, 0x30}));
}

}  // namespace
