// simulator_bridge: runs the board's firmware on a simulated ATmega328P, with its serial port on a
// pseudo-terminal, so that clock_setting finds a board without hardware.
//
//   simulator_bridge [--rtc ds1307|ds3231] [--rtc-state FILE] FIRMWARE.elf PORT_DIR PORT_NUMBER
//
// Makes the link PORT_DIR/comN to the simulated board's terminal, and runs until SIGINT or SIGTERM,
// when it removes the link. Simulated time is held to the wall clock, so that the firmware's
// millis() and its 9600 baud run at their real pace.
//
//   --rtc KIND        an RTC module on the chip's I2C bus (SDA A4, SCL A5), as it comes new: a
//                     DS1307 halted, a DS3231 with its oscillator-stop flag set
//   --rtc-state FILE  after each second and each write, FILE holds the RTC's time
//                     ("10:20:30 22/12/2026", or "not set")
//   SIGUSR1           resets the chip, as its reset button does; the RTC keeps its time (its battery)
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "simulated_rtc.h"

extern "C" {
#include <simavr/avr_twi.h>
#include <simavr/avr_uart.h>
#include <simavr/parts/uart_pty.h>
#include <simavr/sim_avr.h>
#include <simavr/sim_elf.h>
}

namespace {

volatile std::sig_atomic_t stopping = 0;
volatile std::sig_atomic_t resetting = 0;

void onSignal(int) { stopping = 1; }
void onReset(int) { resetting = 1; }

const char usage[] =
    "usage: simulator_bridge [--rtc ds1307|ds3231] [--rtc-state FILE] FIRMWARE.elf PORT_DIR PORT_NUMBER\n"
    "  --rtc KIND        a new RTC module on the I2C bus at 0x68\n"
    "  --rtc-state FILE  FILE holds the RTC's time after each second and each write\n"
    "  SIGUSR1 resets the chip; the RTC keeps its time\n";

// The RTC on the TWI bus: the chip's bus master talks to it by messages, which it answers at once.
struct RtcOnBus {
    SimulatedRtc rtc;
    avr_irq_t* irq = nullptr;  // [0] to the TWI's input, [1] from its output
    std::string stateFile;

    // Written aside and renamed, so that a reader never finds it half written.
    void saveState() const {
        if (stateFile.empty()) return;
        const std::string aside = stateFile + ".new";
        std::ofstream(aside, std::ios::trunc) << rtc.text() << "\n";
        std::rename(aside.c_str(), stateFile.c_str());
    }
};

void onBusMessage(avr_irq_t*, uint32_t value, void* param) {
    auto* bus = static_cast<RtcOnBus*>(param);
    avr_twi_msg_irq_t message;
    message.u.v = value;
    const uint8_t kind = message.u.twi.msg;
    const uint8_t address = message.u.twi.addr;
    if (kind & TWI_COND_STOP) bus->rtc.stop();
    if ((kind & TWI_COND_START) && bus->rtc.start(address))
        avr_raise_irq(bus->irq + TWI_IRQ_INPUT, avr_twi_irq_msg(TWI_COND_ACK, address, 1));
    if ((kind & TWI_COND_WRITE) && bus->rtc.write(message.u.twi.data)) {
        avr_raise_irq(bus->irq + TWI_IRQ_INPUT, avr_twi_irq_msg(TWI_COND_ACK, address, 1));
        bus->saveState();
    }
    if (kind & TWI_COND_READ)
        avr_raise_irq(bus->irq + TWI_IRQ_INPUT, avr_twi_irq_msg(TWI_COND_READ, address, bus->rtc.read()));
}

std::unique_ptr<RtcOnBus> attachRtc(avr_t* avr, SimulatedRtc::Kind kind, const std::string& stateFile) {
    auto bus = std::make_unique<RtcOnBus>(RtcOnBus{SimulatedRtc(kind), nullptr, stateFile});
    static const char* names[2] = {"8>rtc.out", "32<rtc.in"};
    bus->irq = avr_alloc_irq(&avr->irq_pool, 0, 2, names);
    avr_irq_register_notify(bus->irq + TWI_IRQ_OUTPUT, onBusMessage, bus.get());
    avr_connect_irq(bus->irq + TWI_IRQ_INPUT, avr_io_getirq(avr, AVR_IOCTL_TWI_GETIRQ(0), TWI_IRQ_INPUT));
    avr_connect_irq(avr_io_getirq(avr, AVR_IOCTL_TWI_GETIRQ(0), TWI_IRQ_OUTPUT), bus->irq + TWI_IRQ_OUTPUT);
    bus->saveState();
    return bus;
}

// Steps between two looks at the clock: often enough to keep within a millisecond or so.
constexpr int stepsPerCheck = 500;

}  // namespace

int main(int argc, char** argv) {
    std::string rtcKind;
    std::string rtcState;
    static const option options[] = {
        {"rtc", required_argument, nullptr, 'r'},
        {"rtc-state", required_argument, nullptr, 's'},
        {nullptr, 0, nullptr, 0},
    };
    for (int choice; (choice = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        if (choice == 'r') {
            rtcKind = optarg;
        } else if (choice == 's') {
            rtcState = optarg;
        } else {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    if (argc - optind != 3 || !(rtcKind.empty() || rtcKind == "ds1307" || rtcKind == "ds3231") ||
        (!rtcState.empty() && rtcKind.empty())) {
        std::fputs(usage, stderr);
        return 2;
    }
    const char* firmwarePath = argv[optind];
    const std::string link = std::string(argv[optind + 1]) + "/com" + argv[optind + 2];

    elf_firmware_t firmware;
    std::memset(&firmware, 0, sizeof firmware);
    if (elf_read_firmware(firmwarePath, &firmware) != 0) {
        std::fprintf(stderr, "simulator_bridge: cannot read %s\n", firmwarePath);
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

    std::unique_ptr<RtcOnBus> rtc;
    if (!rtcKind.empty())
        rtc = attachRtc(avr, rtcKind == "ds1307" ? SimulatedRtc::ds1307 : SimulatedRtc::ds3231, rtcState);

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
    std::signal(SIGUSR1, onReset);

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const double cyclesPerSecond = avr->frequency;
    // Simulated time in cycles, counted across resets (whether or not a reset restarts avr->cycle).
    double cycles = 0;
    avr_cycle_count_t lastCycle = avr->cycle;
    // The RTC's second, counted in the chip's cycles: exactly 1 Hz of simulated time.
    double nextTick = cyclesPerSecond;
    int state = cpu_Running;
    while (!stopping && state != cpu_Done && state != cpu_Crashed) {
        for (int step = 0; step < stepsPerCheck && state != cpu_Done && state != cpu_Crashed; ++step)
            state = avr_run(avr);
        cycles += static_cast<double>(avr->cycle >= lastCycle ? avr->cycle - lastCycle : avr->cycle);
        if (resetting) {
            resetting = 0;
            if (rtc) rtc->rtc.stop();  // a transfer cut short by the reset
            avr_reset(avr);
            state = cpu_Running;
        }
        lastCycle = avr->cycle;
        for (; rtc && cycles >= nextTick; nextTick += cyclesPerSecond) {
            rtc->rtc.tick();
            rtc->saveState();
        }
        const auto simulated = std::chrono::duration<double>(cycles / cyclesPerSecond);
        const auto ahead = simulated - (Clock::now() - start);
        if (ahead > std::chrono::milliseconds(1)) std::this_thread::sleep_for(ahead);
    }
    unlink(link.c_str());
    // uart_pty_stop() can hang on its thread: leave without it.
    std::fflush(nullptr);
    _exit(state == cpu_Crashed ? 1 : 0);
}
