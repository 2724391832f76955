#include "board.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "chip_registers.h"
#include "simavr_fixes/frame_length.h"
#include "simavr_fixes/level_interrupts.h"
#include "simavr_fixes/reset_flags.h"

extern "C" {
#include <simavr/avr_ioport.h>
#include <simavr/sim_cycle_timers.h>
#include <simavr/sim_interrupts.h>
}

namespace {

// After any reset the chip runs nothing for its start-up time: with the low fuse of an Uno, a Nano
// and a Mega 2560 (0xFF: crystal, SUT 11) 16K CK + 14 CK of its own clock, then 65 ms of the
// watchdog's oscillator.
constexpr double startUpCycles = 16384.0 + 14;
constexpr double startUpSeconds = 0.065;
// A USB-serial chip buffers little: a byte that comes while no program holds the port is lost.
// The chip's own receiver holds two bytes and a third in its shift register.
constexpr unsigned receiveBufferBytes = 3;
constexpr double never = std::numeric_limits<double>::infinity();

// The port's USART0: an ATmega2560 has three more.
avr_uart_t* uart0(avr_t* avr) {
    for (avr_io_t* port = avr->io_port; port != nullptr; port = port->next)
        if (std::strcmp(port->kind, "uart") == 0 && reinterpret_cast<avr_uart_t*>(port)->name == '0')
            return reinterpret_cast<avr_uart_t*>(port);
    return nullptr;
}

}  // namespace

Board* Board::current_ = nullptr;

Board::Board(avr_t* avr, BoardTerminal& terminal, bool resetOnOpen, long bootStart, Logs logs,
             double oscillatorPpm)
    : avr_(avr),
      terminal_(terminal),
      resetOnOpen_(resetOnOpen),
      bootStart_(bootStart),
      logs_(logs),
      ledBit_(std::strcmp(avr->mmcu, "atmega2560") == 0 ? 7 : 5),
      uart_(uart0(avr)),
      cyclesPerSecond_(avr->frequency * (1 + oscillatorPpm / 1e6)),
      receiver_(avr, uart_,
                [this](std::uint8_t value) { logs_.chip.at(simulatedSeconds(), "read %02X", value); }),
      watchdog_(avr, cyclesPerSecond_),
      lineBitTime_(bitTimeAt(9600)) {
    current_ = this;
    lastCycle_ = avr->cycle;
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT), onChipSends,
                            this);
    // Digital 13, the LED: PB5 on an ATmega328P, PB7 on an ATmega2560.
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_IOPORT_GETIRQ('B'), ledBit_), onLedPin, this);
    // A reset the chip makes itself (its watchdog) is seen here; ours are marked.
    chipReset_ = avr->reset;
    avr->reset = onChipReset;
    // The loop that runs the board holds time to the wall clock; the library's own naps would only
    // skew it.
    avr->sleep = [](avr_t*, avr_cycle_count_t) {};
    setResetFlag(avr_, ResetCause::power);
    holdInReset("power");
}

bool Board::step(double appointment) {
    if (now_ < runFrom_) {
        now_ = std::min({runFrom_, appointment, now_ + bitTimeAt(115200)});
        // The sketch's start is logged where the chip reaches address 0.
        if (now_ >= runFrom_ && bootStart_ <= avr_->flashend) logs_.chip.at(seconds(now_), "boot-loader");
    } else {
        // A sleeping chip leaps to its next timer: a timer of ours ends the leap where a byte is due
        // or the terminal is looked at, so that each comes on time.
        const double due = std::min({appointment, nextLook_, toChip_.nextFrameAt(uartBitCycles(avr_)),
                                     toTerminal_.nextFrameAt(lineBitTime_)});
        avr_cycle_timer_cancel(avr_, onAppointment, this);
        if (due < never)
            avr_cycle_timer_register(avr_,
                                     static_cast<avr_cycle_count_t>(std::max(1.0, std::ceil(due - now_))),
                                     onAppointment, this);
        appointmentKept_ = false;
        followLevelInterrupts(avr_);
        for (int k = 0; k < 2000 && !resetItself_ && !appointmentKept_; ++k) {
            const int state = avr_run(avr_);
            if (state == cpu_Done || state == cpu_Crashed) return false;
            if (avr_->pc == 0 && !inSketch_) {
                inSketch_ = true;
                logs_.chip.at(seconds(simulatedNow()), "sketch");
            }
        }
        now_ = simulatedNow();
        lastCycle_ = avr_->cycle;
        if (resetItself_) {
            resetItself_ = false;
            holdInReset("watchdog");
        }
        watchdog_.apply();
        applyFrameLength(avr_, uart_);
    }
    if (now_ >= nextLook_) {
        nextLook_ = now_ + cyclesPerSecond() / 10000;
        lookAtTheTerminal();
    }
    moveBytes();
    return true;
}

void Board::resetFromOutside(const char* cause) {
    ourReset_ = true;
    avr_reset(avr_);
    ourReset_ = false;
    setResetFlag(avr_, ResetCause::external);
    lastCycle_ = avr_->cycle;
    holdInReset(cause);
}

void Board::onChipReset(avr_t* avr) {
    Board* board = current_;
    if (board->chipReset_ != nullptr) board->chipReset_(avr);
    if (!board->ourReset_) {
        setResetFlag(avr, ResetCause::watchdog);
        board->resetItself_ = true;
    }
}

avr_cycle_count_t Board::onAppointment(avr_t*, avr_cycle_count_t, void* param) {
    static_cast<Board*>(param)->appointmentKept_ = true;
    return 0;
}

void Board::onChipSends(avr_irq_t*, uint32_t value, void* param) {
    auto* board = static_cast<Board*>(param);
    board->toTerminal_.send(static_cast<std::uint8_t>(value), board->simulatedNow(),
                            uartBitCycles(board->avr_));
}

void Board::onLedPin(avr_irq_t*, uint32_t value, void* param) {
    static_cast<Board*>(param)->ledIs(value != 0 ? 1 : 0);
}

void Board::ledIs(int level) {
    if (level == ledLevel_) return;
    ledLevel_ = level;
    logs_.pin.at(simulatedSeconds(), "%d", level);
}

double Board::simulatedNow() const {
    const avr_cycle_count_t cycle = avr_->cycle;
    return now_ + static_cast<double>(cycle >= lastCycle_ ? cycle - lastCycle_ : cycle);
}

void Board::holdInReset(const char* cause) {
    logs_.chip.at(seconds(now_), "reset %s", cause);
    ledIs((avr_->data[chip::portb] >> ledBit_) & 1);  // a reset clears the port, unannounced
    runFrom_ = now_ + startUpCycles + startUpSeconds * cyclesPerSecond();
    inSketch_ = false;
    watchdog_.afterReset();
    if (afterReset_) afterReset_();
}

// Opens and closes of the terminal, its baud rate, and what the program wrote.
void Board::lookAtTheTerminal() {
    terminal_.look({
        [this] {
            logs_.chip.at(seconds(now_), "open");
            if (resetOnOpen_) resetFromOutside("open");
        },
        [this] { logs_.chip.at(seconds(now_), "close"); },
        [this](int baud) { lineBitTime_ = bitTimeAt(baud); },
        [this](const char* bytes, long count) {
            for (long k = 0; k < count; ++k)
                toChip_.send(static_cast<std::uint8_t>(bytes[k]), now_, lineBitTime_);
        },
    });
}

void Board::moveBytes() {
    const bool receiving = now_ >= runFrom_ && (avr_->data[chip::ucsr0b] & chip::rxen0);
    for (const auto& frame : toChip_.receive(now_, uartBitCycles(avr_), receiving)) {
        if (receiver_.waitingBytes() >= receiveBufferBytes) continue;  // an overrun: the byte is lost
        logs_.chip.at(seconds(frame.at), "rx %02X%s %s", frame.value, frame.framingError ? "!" : "",
                      avr_->pc >= static_cast<avr_flashaddr_t>(bootStart_) ? "boot-loader" : "sketch");
        receiver_.deliver(frame.value, frame.framingError);
    }
    std::string out;
    // A byte with a framing error reaches the program as 0, as the terminal's driver gives it.
    for (const auto& frame : toTerminal_.receive(now_, lineBitTime_, true)) {
        logs_.chip.at(seconds(frame.at), "tx %02X%s", frame.value, frame.framingError ? "!" : "");
        out += static_cast<char>(frame.framingError ? 0 : frame.value);
    }
    terminal_.write(out);
}
