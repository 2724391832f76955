// board.h - the simulated board: the chip, held in reset for its start-up time after each reset,
// its serial line to the terminal bit by bit, the reset on the port's open, and the LED pin.
// step() runs it a little at a time; the caller holds simulated time to the wall clock.
#pragma once

#include <functional>
#include <string>

#include "board_terminal.h"
#include "event_log.h"
#include "serial_line.h"
#include "simavr_fixes/uart_receiver.h"
#include "simavr_fixes/watchdog_period.h"

extern "C" {
#include <simavr/avr_uart.h>
#include <simavr/sim_avr.h>
}

class Board {
public:
    struct Logs {
        EventLog& chip;
        EventLog& pin;
    };

    // `bootStart`: where the boot loader starts, the flash's end without one. `oscillatorPpm`: how
    // far the chip's clock runs from the frequency the firmware was built for.
    Board(avr_t* avr, BoardTerminal& terminal, bool resetOnOpen, long bootStart, Logs logs,
          double oscillatorPpm);
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Runs a little of the chip (or of its start-up time) and of the line, at most up to
    // `appointment` (in cycles), the next moment something outside the chip must happen; returns
    // false once the chip has crashed or stopped.
    bool step(double appointment);
    // The reset button, or the DTR line: EXTRF.
    void resetFromOutside(const char* cause);

    double now() const { return now_; }
    // The chip's cycles in a second of the wall clock.
    double cyclesPerSecond() const { return cyclesPerSecond_; }
    double seconds(double cycles) const { return cycles / cyclesPerSecond(); }
    double simulatedSeconds() const { return seconds(simulatedNow()); }
    void onResetHook(std::function<void()> hook) { afterReset_ = std::move(hook); }

private:
    static void onChipReset(avr_t* avr);
    static avr_cycle_count_t onAppointment(avr_t*, avr_cycle_count_t, void* param);
    static void onChipSends(avr_irq_t*, uint32_t value, void* param);
    static void onLedPin(avr_irq_t*, uint32_t value, void* param);

    void ledIs(int level);
    double simulatedNow() const;
    double bitTimeAt(int baud) const { return cyclesPerSecond() / baud; }
    void holdInReset(const char* cause);
    void lookAtTheTerminal();
    void moveBytes();

    static Board* current_;
    avr_t* avr_;
    BoardTerminal& terminal_;
    bool resetOnOpen_;
    long bootStart_;
    Logs logs_;
    int ledBit_;  // in port B
    avr_uart_t* uart_;
    double cyclesPerSecond_;
    UartReceiver receiver_;
    WatchdogPeriod watchdog_;
    void (*chipReset_)(avr_t*) = nullptr;
    std::function<void()> afterReset_;
    bool ourReset_ = false;
    bool resetItself_ = false;
    bool appointmentKept_ = false;
    bool inSketch_ = false;
    int ledLevel_ = -1;
    double now_ = 0;       // simulated time in cycles, counted across resets
    double runFrom_ = 0;   // the chip runs nothing before, after a reset
    double nextLook_ = 0;  // at the terminal
    avr_cycle_count_t lastCycle_ = 0;
    double lineBitTime_;
    SerialLine toChip_;
    SerialLine toTerminal_;
};
