// simulator_bridge: runs the board's firmware on a simulated ATmega328P, with its serial port on a
// pseudo-terminal, so that clock_setting finds a board without hardware.
//
//   simulator_bridge FIRMWARE.elf PORT_DIR PORT_NUMBER
//
// Makes the link PORT_DIR/comN to the simulated board's terminal, and runs until SIGINT or SIGTERM,
// when it removes the link. Simulated time is held to the wall clock, so that the firmware's
// millis() and its 9600 baud run at their real pace.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

extern "C" {
#include <simavr/avr_uart.h>
#include <simavr/parts/uart_pty.h>
#include <simavr/sim_avr.h>
#include <simavr/sim_elf.h>
}

namespace {

volatile std::sig_atomic_t stopping = 0;

void onSignal(int) { stopping = 1; }

// Steps between two looks at the clock: often enough to keep within a millisecond or so.
constexpr int stepsPerCheck = 500;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: simulator_bridge FIRMWARE.elf PORT_DIR PORT_NUMBER\n");
        return 2;
    }
    const std::string link = std::string(argv[2]) + "/com" + argv[3];

    elf_firmware_t firmware;
    std::memset(&firmware, 0, sizeof firmware);
    if (elf_read_firmware(argv[1], &firmware) != 0) {
        std::fprintf(stderr, "simulator_bridge: cannot read %s\n", argv[1]);
        return 1;
    }
    // The firmware built here carries no chip name; it is for an Uno.
    if (firmware.mmcu[0] == '\0') std::strcpy(firmware.mmcu, "atmega328p");
    if (firmware.frequency == 0) firmware.frequency = 16000000;

    avr_t* avr = avr_make_mcu_by_name(firmware.mmcu);
    if (avr == nullptr) {
        std::fprintf(stderr, "simulator_bridge: no simulated chip %s\n", firmware.mmcu);
        return 1;
    }
    avr_init(avr);
    avr_load_firmware(avr, &firmware);
    avr->log = LOG_NONE;

    // The UART neither sleeps on each idle status read (which slows polling firmware to a crawl)
    // nor echoes the firmware's lines on our standard output.
    uint32_t flags = 0;
    avr_ioctl(avr, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
    flags &= ~static_cast<uint32_t>(AVR_UART_FLAG_POLL_SLEEP | AVR_UART_FLAG_STDIO);
    avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);

    static uart_pty_t uart;
    uart_pty_init(avr, &uart);
    uart_pty_connect(&uart, '0');

    unlink(link.c_str());
    if (symlink(uart.port[0].slavename, link.c_str()) != 0) {
        std::fprintf(stderr, "simulator_bridge: cannot link %s: %s\n", link.c_str(), std::strerror(errno));
        return 1;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const double cyclesPerSecond = avr->frequency;
    int state = cpu_Running;
    while (!stopping && state != cpu_Done && state != cpu_Crashed) {
        for (int step = 0; step < stepsPerCheck && state != cpu_Done && state != cpu_Crashed; ++step)
            state = avr_run(avr);
        const auto simulated =
            std::chrono::duration<double>(static_cast<double>(avr->cycle) / cyclesPerSecond);
        const auto ahead = simulated - (Clock::now() - start);
        if (ahead > std::chrono::milliseconds(1)) std::this_thread::sleep_for(ahead);
    }
    unlink(link.c_str());
    // uart_pty_stop() can hang on its thread: leave without it.
    std::fflush(nullptr);
    _exit(state == cpu_Crashed ? 1 : 0);
}
