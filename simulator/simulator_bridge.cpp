// simulator_bridge: plays an Arduino board (Uno, Nano, Mega 2560) on the PC. The board's firmware
// runs on a simulated chip, the one its ELF was built for, with its serial port on a pseudo-terminal
// linked as PORT_DIR/comN, so that clock_setting finds a board without hardware. Simulated time is
// held to the wall clock; the serial line is simulated bit by bit at each side's baud rate; a boot
// loader, the reset on open, an RTC module and logs of the chip's doings are options (the usage
// text below). docs/simulator.md is its manual: what it models, and how.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kept_files.h"
#include "serial_line.h"
#include "simulated_rtc.h"

extern "C" {
#include <simavr/avr_eeprom.h>
#include <simavr/avr_extint.h>
#include <simavr/avr_ioport.h>
#include <simavr/avr_twi.h>
#include <simavr/avr_uart.h>
#include <simavr/avr_watchdog.h>
#include <simavr/sim_avr.h>
#include <simavr/sim_cycle_timers.h>
#include <simavr/sim_elf.h>
#include <simavr/sim_interrupts.h>
}

namespace {

volatile std::sig_atomic_t stopping = 0;
volatile std::sig_atomic_t resetting = 0;

void onSignal(int) { stopping = 1; }
void onReset(int) { resetting = 1; }

const char usage[] =
    "usage: simulator_bridge [--boot-loader FILE.hex] [--no-reset-on-open] [--rtc ds1307|ds3231]\n"
    "                        [--rtc-state FILE] [--rtc-battery FILE] [--rtc-log FILE] [--pin-log FILE]\n"
    "                        [--chip-log FILE] [--eeprom FILE] [--oscillator-ppm E]\n"
    "                        FIRMWARE.elf PORT_DIR PORT_NUMBER\n"
    "The chip is the one the firmware was built for: an ATmega328P (Uno, Nano) or an ATmega2560\n"
    "(Mega 2560), at 16 MHz.\n"
    "  --boot-loader FILE  a boot loader in the flash's boot section, the smallest that holds FILE\n"
    "                      (the fuses' BOOTSZ); the chip starts there (BOOTRST)\n"
    "  --no-reset-on-open  opening the port does not reset the chip (auto-reset cut)\n"
    "  --rtc KIND          a new RTC module on the I2C bus at 0x68\n"
    "  --rtc-state FILE    FILE holds the RTC's time after each second and each write\n"
    "  --rtc-battery FILE  the RTC on its battery: kept in FILE as the bridge ends, and taken from it at\n"
    "                      the start, having counted the time between (a new chip without FILE)\n"
    "  --eeprom FILE       the chip's EEPROM: its bytes in FILE as the bridge ends, and taken from it\n"
    "                      at the start (erased, 0xFF, without FILE)\n"
    "  --rtc-log FILE      appends \"UTC hh:mm:ss dd/mm/yyyy\" at each turn of the RTC's second\n"
    "  --pin-log FILE      appends \"UTC 0|1\" at each change of the LED pin (digital 13)\n"
    "  --oscillator-ppm E  the chip's oscillator runs E ppm fast (negative: slow), from -50000 to\n"
    "                      50000: so do its millis() and its UART; the PC's side of the line and\n"
    "                      the RTC keep true time\n"
    "  --chip-log FILE     appends \"UTC EVENT\": open, close (of the port); reset power|open|button|\n"
    "                      watchdog; boot-loader, sketch (the chip starts running either);\n"
    "                      rx XX boot-loader|sketch (its UART has byte XX, XX! with a framing\n"
    "                      error, where the chip runs); read XX (the firmware reads it); tx XX\n"
    "                      (a byte the chip sent, its stop bit done)\n"
    "  The logs' UTC (seconds since 1970, with microseconds) is the moment of the simulated event on\n"
    "  the wall clock the simulation holds itself to: it runs at most 1 ms ahead of it, and behind it\n"
    "  by as much as the machine lets it fall behind. Each line is flushed at once. When it falls\n"
    "  more than 5 ms behind, the bridge says so on standard error, and again once it has kept up\n"
    "  for a second.\n"
    "  SIGUSR1 resets the chip; the RTC keeps its time\n";

// Registers that the bridge watches, at the same addresses on both chips.
constexpr avr_io_addr_t ucsr0a = 0xC0;
constexpr avr_io_addr_t ucsr0b = 0xC1;
constexpr avr_io_addr_t ucsr0c = 0xC2;
constexpr avr_io_addr_t ubrr0l = 0xC4;
constexpr avr_io_addr_t ubrr0h = 0xC5;
constexpr avr_io_addr_t udr0 = 0xC6;
constexpr avr_io_addr_t wdtcsr = 0x60;
constexpr avr_io_addr_t mcusr = 0x54;
constexpr avr_io_addr_t portb = 0x25;
constexpr avr_io_addr_t eimsk = 0x3D;
constexpr std::uint8_t u2x0 = 1 << 1;
constexpr std::uint8_t rxen0 = 1 << 4;
constexpr std::uint8_t wdtPrescaler = 0x27;  // WDP3 (bit 5) and WDP2:0
constexpr std::uint8_t wdtOn = 0x48;         // WDIE, WDE

// After any reset the chip runs nothing for its start-up time: with the low fuse of an Uno, a Nano
// and a Mega 2560 (0xFF: crystal, SUT 11) 16K CK + 14 CK of its own clock, then 65 ms of the
// watchdog's oscillator.
constexpr double startUpCycles = 16384.0 + 14;
constexpr double startUpSeconds = 0.065;
// A resonator is off by a few thousand ppm at most; past this, the figure is a mistake.
constexpr double largestOscillatorPpm = 50000;
// A USB-serial chip buffers little: a byte that comes while no program holds the port is lost.
// The chip's own receiver holds two bytes and a third in its shift register.
constexpr unsigned receiveBufferBytes = 3;
constexpr double never = std::numeric_limits<double>::infinity();

// A log of events in simulated time, stamped on the wall clock: the simulation's start plus its
// simulated time. It runs at most a millisecond ahead of the wall clock (the main loop sleeps
// then), and falls behind when the machine cannot keep up, by as much as it lags.
class EventLog {
public:
    EventLog(const std::string& path, long long startMicroseconds)
        : file_(path.empty() ? nullptr : std::fopen(path.c_str(), "a")), start_(startMicroseconds) {
        if (!path.empty() && file_ == nullptr)
            std::fprintf(stderr, "simulator_bridge: cannot write %s: %s\n", path.c_str(),
                         std::strerror(errno));
    }
    ~EventLog() {
        if (file_ != nullptr) std::fclose(file_);
    }
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;
    bool on() const { return file_ != nullptr; }

    __attribute__((format(printf, 3, 4))) void at(double seconds, const char* format, ...) {
        if (file_ == nullptr) return;
        const long long utc = start_ + std::llround(seconds * 1e6);
        std::fprintf(file_, "%lld.%06lld ", utc / 1000000, utc % 1000000);
        va_list arguments;
        va_start(arguments, format);
        std::vfprintf(file_, format, arguments);
        va_end(arguments);
        std::fputc('\n', file_);
        std::fflush(file_);
    }

private:
    std::FILE* file_;
    long long start_;  // UTC in microseconds at simulated time 0
};

// The RTC on the TWI bus: the chip's bus master talks to it by messages, which it answers at once.
struct RtcOnBus {
    SimulatedRtc rtc;
    avr_irq_t* irq = nullptr;  // [0] to the TWI's input, [1] from its output
    std::string stateFile;
    EventLog* log = nullptr;
    std::function<double()> now;  // simulated seconds

    void saveState() const {
        if (!stateFile.empty()) writeAside(stateFile, rtc.text() + "\n");
    }

    // The chip's seconds up to `seconds`, each turn logged at its moment.
    void runTo(double seconds) {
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
};

void onBusMessage(avr_irq_t*, uint32_t value, void* param) {
    auto* bus = static_cast<RtcOnBus*>(param);
    bus->runTo(bus->now());  // a write of the seconds restarts the countdown from this moment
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

std::unique_ptr<RtcOnBus> attachRtc(avr_t* avr, const SimulatedRtc& rtc, const std::string& stateFile,
                                    EventLog& log) {
    auto bus = std::make_unique<RtcOnBus>(RtcOnBus{rtc, nullptr, stateFile, &log, {}});
    static const char* names[2] = {"8>rtc.out", "32<rtc.in"};
    bus->irq = avr_alloc_irq(&avr->irq_pool, 0, 2, names);
    avr_irq_register_notify(bus->irq + TWI_IRQ_OUTPUT, onBusMessage, bus.get());
    avr_connect_irq(bus->irq + TWI_IRQ_INPUT, avr_io_getirq(avr, AVR_IOCTL_TWI_GETIRQ(0), TWI_IRQ_INPUT));
    avr_connect_irq(avr_io_getirq(avr, AVR_IOCTL_TWI_GETIRQ(0), TWI_IRQ_OUTPUT), bus->irq + TWI_IRQ_OUTPUT);
    bus->saveState();
    return bus;
}

avr_io_t* ioModule(avr_t* avr, const char* kind) {
    for (avr_io_t* port = avr->io_port; port != nullptr; port = port->next)
        if (std::strcmp(port->kind, kind) == 0) return port;
    return nullptr;
}

// The port's USART0: an ATmega2560 has three more.
avr_uart_t* uart0(avr_t* avr) {
    for (avr_io_t* port = avr->io_port; port != nullptr; port = port->next)
        if (std::strcmp(port->kind, "uart") == 0 && reinterpret_cast<avr_uart_t*>(port)->name == '0')
            return reinterpret_cast<avr_uart_t*>(port);
    return nullptr;
}

int baudOf(speed_t speed) {
    static const struct {
        speed_t code;
        int baud;
    } speeds[] = {{B300, 300},     {B1200, 1200},   {B2400, 2400},   {B4800, 4800},     {B9600, 9600},
                  {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};
    for (const auto& entry : speeds)
        if (entry.code == speed) return entry.baud;
    return 9600;
}

// The chip the firmware was built for. The IDE's ELF carries no chip name (simavr's .mmcu section),
// but its header names the architecture: avr5 for the ATmega328P, avr6 for the ATmega2560 (on
// boards, the Mega 2560's alone).
std::string chipOf(const char* path) {
    unsigned char header[40] = {};
    std::ifstream file(path, std::ios::binary);
    file.read(reinterpret_cast<char*>(header), sizeof header);
    if (!file ||
        std::memcmp(header,
                    "\x7f"
                    "ELF",
                    4) != 0 ||
        (header[18] | header[19] << 8) != 83)
        return "";
    switch (header[36] & 0x7F) {  // e_flags: EF_AVR_MACH
        case 5: return "atmega328p";
        case 6: return "atmega2560";
        default: return "";
    }
}

// Places the boot loader's Intel HEX file in the flash; returns its first address, or -1. The
// records of data (00), of the end (01) and of an address's upper part (02, 04: a Mega's boot
// section lies above 64 KB) are read; a start address (03, 05) means nothing to a chip that starts
// at its reset vector.
long loadBootLoader(avr_t* avr, const char* path) {
    std::ifstream file(path);
    if (!file) {
        std::fprintf(stderr, "simulator_bridge: cannot read the boot loader %s\n", path);
        return -1;
    }
    long first = -1;
    unsigned long base = 0;
    int lineNumber = 0;
    for (std::string line; std::getline(file, line);) {
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const bool hex =
            line.size() > 1 && line[0] == ':' && line.size() % 2 == 1 &&
            std::all_of(line.begin() + 1, line.end(), [](char c) { return std::isxdigit(c) != 0; });
        std::vector<std::uint8_t> bytes;
        for (std::size_t k = 1; hex && k < line.size(); k += 2)
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(line.substr(k, 2), nullptr, 16)));
        unsigned sum = 0;
        for (const std::uint8_t byte : bytes) sum += byte;
        if (bytes.size() < 5 || bytes.size() != bytes[0] + 5u || (sum & 0xFF) != 0) {
            std::fprintf(stderr, "simulator_bridge: %s:%d is not an Intel HEX record\n", path, lineNumber);
            return -1;
        }
        if (bytes[3] == 0x01) break;
        if ((bytes[3] == 0x02 || bytes[3] == 0x04) && bytes[0] == 2) {
            const unsigned long upper = static_cast<unsigned long>(bytes[4]) << 8 | bytes[5];
            base = bytes[3] == 0x02 ? upper << 4 : upper << 16;
            continue;
        }
        if (bytes[3] != 0x00) continue;
        const unsigned long address = base + (static_cast<unsigned long>(bytes[1]) << 8 | bytes[2]);
        // A boot loader that runs past the flash's end would lose its end or wrap onto the sketch.
        if (address + bytes[0] > avr->flashend + 1ul) {
            std::fprintf(stderr, "simulator_bridge: the boot loader %s runs past the flash's end, to 0x%lx\n",
                         path, address + bytes[0]);
            return -1;
        }
        std::memcpy(avr->flash + address, bytes.data() + 4, bytes[0]);
        if (first < 0 || static_cast<long>(address) < first) first = static_cast<long>(address);
    }
    if (first < 0) std::fprintf(stderr, "simulator_bridge: the boot loader %s is empty\n", path);
    return first;
}

// The boot section that holds a boot loader from `first` to the flash's end: the smallest of the
// four that the high fuse's BOOTSZ bits choose (the largest is 4 KB on an ATmega328P, 8 KB on an
// ATmega2560, an eighth of the flash or 8 KB), with the fuses for it. Returns its start, or -1.
long bootSection(avr_t* avr, long first) {
    const long flash = static_cast<long>(avr->flashend) + 1;
    const long largest = flash >= 65536 ? 8192 : flash / 8;
    int sizeBits = 0;  // BOOTSZ: 0 for the largest, 3 for an eighth of it
    long size = largest;
    while (sizeBits < 3 && flash - size / 2 <= first) size /= 2, ++sizeBits;
    if (flash - size > first) {
        std::fprintf(stderr,
                     "simulator_bridge: a boot loader from 0x%lx is bigger than the largest boot section "
                     "(%ld bytes)\n",
                     first, largest);
        return -1;
    }
    avr->fuse[0] = 0xFF;                                             // crystal, the longest start-up
    avr->fuse[1] = static_cast<std::uint8_t>(0xD8 | sizeBits << 1);  // BOOTRST programmed
    avr->fuse[2] = 0xFD;                                             // brown-out at 2.7 V
    return flash - size;
}

// The chip, its serial line to the terminal, and the terminal.
class Board {
public:
    struct Logs {
        EventLog& chip;
        EventLog& pin;
    };

    // `oscillatorPpm`: how far the chip's clock runs from the frequency the firmware was built for.
    Board(avr_t* avr, int master, std::string slavePath, bool resetOnOpen, long bootStart, Logs logs,
          double oscillatorPpm)
        : avr_(avr),
          master_(master),
          slavePath_(std::move(slavePath)),
          resetOnOpen_(resetOnOpen),
          bootStart_(bootStart),
          logs_(logs),
          ledBit_(std::strcmp(avr->mmcu, "atmega2560") == 0 ? 7 : 5),
          uart_(uart0(avr)),
          watchdog_(reinterpret_cast<avr_watchdog_t*>(ioModule(avr, "watchdog"))),
          uartInput_(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT)),
          cyclesPerSecond_(avr->frequency * (1 + oscillatorPpm / 1e6)),
          lineBitTime_(bitTimeAt(9600)) {
        current_ = this;
        lastCycle_ = avr->cycle;
        avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT), onChipSends,
                                this);
        // Digital 13, the LED: PB5 on an ATmega328P, PB7 on an ATmega2560.
        avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_IOPORT_GETIRQ('B'), ledBit_), onLedPin, this);
        // The firmware's reads of UDR0 go through simavr's UART and then through here.
        auto& udr = avr->io[AVR_DATA_TO_IO(udr0)].r;
        udrRead_ = udr.c;
        udrParam_ = udr.param;
        udr.c = onUdrRead;
        udr.param = this;
        // A reset the chip makes itself (its watchdog) is seen here; ours are marked.
        chipReset_ = avr->reset;
        avr->reset = onChipReset;
        // The loop below holds time to the wall clock; the library's own naps would only skew it.
        avr->sleep = [](avr_t*, avr_cycle_count_t) {};
        watchOpens_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watchOpens_ == -1 || inotify_add_watch(watchOpens_, slavePath_.c_str(), IN_OPEN | IN_CLOSE) == -1)
            std::fprintf(stderr, "simulator_bridge: cannot watch %s: %s\n", slavePath_.c_str(),
                         std::strerror(errno));
        setResetFlag(avr_->reset_flags.porf, 0);
        holdInReset("power");
    }

    // Runs a little of the chip (or of its start-up time) and of the line, at most up to
    // `appointment` (in cycles), the next moment something outside the chip must happen; returns
    // false once the chip has crashed or stopped.
    bool step(double appointment) {
        if (now_ < runFrom_) {
            now_ = std::min({runFrom_, appointment, now_ + bitTimeAt(115200)});
            // The sketch's start is logged where the chip reaches address 0.
            if (now_ >= runFrom_ && bootStart_ <= avr_->flashend) logs_.chip.at(seconds(now_), "boot-loader");
        } else {
            // A sleeping chip leaps to its next timer: a timer of ours ends the leap where a byte
            // is due or the terminal is looked at, so that each comes on time.
            const double due = std::min({appointment, nextLook_, toChip_.nextFrameAt(chipBitTime()),
                                         toTerminal_.nextFrameAt(lineBitTime_)});
            avr_cycle_timer_cancel(avr_, onAppointment, this);
            if (due < never)
                avr_cycle_timer_register(avr_,
                                         static_cast<avr_cycle_count_t>(std::max(1.0, std::ceil(due - now_))),
                                         onAppointment, this);
            appointmentKept_ = false;
            followLevelInterrupts();
            for (int k = 0; k < 2000 && !resetItself_ && !appointmentKept_; ++k) {
                state_ = avr_run(avr_);
                if (state_ == cpu_Done || state_ == cpu_Crashed) return false;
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
            applyWatchdogPeriod();
            applyFrameLength();
        }
        if (now_ >= nextLook_) {
            nextLook_ = now_ + cyclesPerSecond() / 10000;
            lookAtTheTerminal();
        }
        moveBytes();
        return true;
    }

    // The reset button, or the DTR line: EXTRF.
    void resetFromOutside(const char* cause) {
        ourReset_ = true;
        avr_reset(avr_);
        ourReset_ = false;
        setResetFlag(avr_->reset_flags.extrf, 1);
        lastCycle_ = avr_->cycle;
        holdInReset(cause);
    }

    double now() const { return now_; }
    // The chip's cycles in a second of the wall clock.
    double cyclesPerSecond() const { return cyclesPerSecond_; }
    double seconds(double cycles) const { return cycles / cyclesPerSecond(); }
    double simulatedSeconds() const { return seconds(simulatedNow()); }
    void onResetHook(std::function<void()> hook) { afterReset_ = std::move(hook); }

private:
    static void onChipReset(avr_t* avr) {
        Board* board = current_;
        if (board->chipReset_ != nullptr) board->chipReset_(avr);
        if (!board->ourReset_) {
            // The watchdog: simavr clears MCUSR with the other registers, where the chip keeps WDRF.
            board->setResetFlag(avr->reset_flags.wdrf, 3);
            board->resetItself_ = true;
        }
    }

    // MCUSR's flag for a reset cause, at `bit` where simavr's chip leaves it undefined.
    void setResetFlag(avr_regbit_t flag, int bit) {
        if (flag.reg != 0)
            avr_regbit_set(avr_, flag);
        else
            avr_->data[mcusr] = static_cast<std::uint8_t>(avr_->data[mcusr] | 1 << bit);
    }

    static avr_cycle_count_t onAppointment(avr_t*, avr_cycle_count_t, void* param) {
        static_cast<Board*>(param)->appointmentKept_ = true;
        return 0;
    }

    static void onChipSends(avr_irq_t*, uint32_t value, void* param) {
        auto* board = static_cast<Board*>(param);
        board->toTerminal_.send(static_cast<std::uint8_t>(value), board->simulatedNow(),
                                board->chipBitTime());
    }

    static void onLedPin(avr_irq_t*, uint32_t value, void* param) {
        static_cast<Board*>(param)->ledIs(value != 0 ? 1 : 0);
    }

    void ledIs(int level) {
        if (level == ledLevel_) return;
        ledLevel_ = level;
        logs_.pin.at(simulatedSeconds(), "%d", level);
    }

    // A real receiver keeps RXC set while its buffer holds a byte; simavr's would raise it again
    // only a byte's time (11 bits) after each read.
    static uint8_t onUdrRead(avr_t* avr, avr_io_addr_t address, void* param) {
        auto* board = static_cast<Board*>(param);
        const bool full = avr_regbit_get(avr, board->uart_->rxc.raised) != 0;
        const uint8_t value = board->udrRead_(avr, address, board->udrParam_);
        if (full) board->logs_.chip.at(board->simulatedSeconds(), "read %02X", value);
        if (board->waitingBytes() > 0) avr_raise_interrupt(avr, &board->uart_->rxc);
        return value;
    }

    unsigned waitingBytes() const {
        return (uart_->input.write - uart_->input.read) & (uart_fifo_fifo_size - 1);
    }

    double simulatedNow() const {
        const avr_cycle_count_t cycle = avr_->cycle;
        return now_ + static_cast<double>(cycle >= lastCycle_ ? cycle - lastCycle_ : cycle);
    }

    double bitTimeAt(int baud) const { return cyclesPerSecond() / baud; }

    // As the chip's UART is set: UBRR0 and U2X0.
    double chipBitTime() const {
        const unsigned ubrr = avr_->data[ubrr0l] | ((unsigned{avr_->data[ubrr0h]} & 0x0Fu) << 8);
        return (ubrr + 1.0) * ((avr_->data[ucsr0a] & u2x0) ? 8 : 16);
    }

    void holdInReset(const char* cause) {
        logs_.chip.at(seconds(now_), "reset %s", cause);
        ledIs((avr_->data[portb] >> ledBit_) & 1);  // a reset clears the port, unannounced
        runFrom_ = now_ + startUpCycles + startUpSeconds * cyclesPerSecond();
        inSketch_ = false;
        lastPrescaler_ = avr_->data[wdtcsr] & wdtPrescaler;
        if (afterReset_) afterReset_();
    }

    // The chip's watchdog takes a new period at once, not at its next WDR: a boot loader that
    // shortens it to 16 ms and waits for it must be reset 16 ms later.
    // simavr spaces the chip's bytes by 11 bits; the chip sends them back to back, a start bit,
    // the data bits, the parity bit if any and the stop bits (UCSR0C): 10 bits at 8N1.
    void applyFrameLength() {
        const std::uint8_t format = avr_->data[ucsr0c];
        const int bits =
            1 + 5 + ((format >> 1) & 0x03) + ((format & 0x30) ? 1 : 0) + ((format & 0x08) ? 2 : 1);
        uart_->cycles_per_byte = static_cast<avr_cycle_count_t>(chipBitTime() * bits);
    }

    // simavr repeats a low-level external interrupt by polling its pin at every cycle while it is
    // low, and starts one more poll at each write of its port, whether the interrupt is enabled
    // or not. INT0 and INT1 come out of reset in that mode, on pins 2 and 3 of an Uno, so a sketch
    // that drives those pins (an LCD's data lines) slowed the simulation to half of real time. The
    // repeat matters only while the interrupt is enabled.
    void followLevelInterrupts() {
        for (std::uint8_t n = 0; n < EXTINT_COUNT; ++n) {
            const int strict = avr_extint_is_strict_lvl_trig(avr_, n);
            const int enabled = (avr_->data[eimsk] >> n) & 1;
            if (strict >= 0 && strict != enabled)
                avr_extint_set_strict_lvl_trig(avr_, n, static_cast<std::uint8_t>(enabled));
        }
    }

    void applyWatchdogPeriod() {
        const std::uint8_t control = avr_->data[wdtcsr];
        const std::uint8_t prescaler = control & wdtPrescaler;
        if (prescaler == lastPrescaler_) return;
        lastPrescaler_ = prescaler;
        if (watchdog_ == nullptr || (control & wdtOn) == 0) return;
        const unsigned select = (prescaler & 0x07) | ((prescaler & 0x20) >> 2);
        // Its own 128 kHz oscillator, not the chip's clock.
        watchdog_->cycle_count = static_cast<avr_cycle_count_t>(
            std::llround(static_cast<double>(2048 << select) * cyclesPerSecond() / 128000));
        avr_ioctl(avr_, AVR_IOCTL_WATCHDOG_RESET, nullptr);
    }

    // Opens and closes of the terminal, its baud rate, and what the program wrote.
    void lookAtTheTerminal() {
        alignas(inotify_event) char events[1024];
        for (ssize_t got; (got = read(watchOpens_, events, sizeof events)) > 0;) {
            for (char* at = events; at < events + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->mask & IN_OPEN) {
                    logs_.chip.at(seconds(now_), "open");
                    held_ = true;
                    if (resetOnOpen_) resetFromOutside("open");
                }
                if (event->mask & IN_CLOSE) {
                    // The last close leaves nobody on the slave: the master then sees a hang-up.
                    pollfd entry{master_, POLLIN, 0};
                    held_ = !(poll(&entry, 1, 0) > 0 && (entry.revents & POLLHUP));
                    if (!held_) logs_.chip.at(seconds(now_), "close");
                }
                at += sizeof(inotify_event) + event->len;
            }
        }
        if (!held_) return;
        termios line{};
        if (tcgetattr(master_, &line) == 0) lineBitTime_ = bitTimeAt(baudOf(cfgetospeed(&line)));
        char bytes[256];
        for (ssize_t got; (got = read(master_, bytes, sizeof bytes)) > 0;)
            for (ssize_t k = 0; k < got; ++k)
                toChip_.send(static_cast<std::uint8_t>(bytes[k]), now_, lineBitTime_);
    }

    void moveBytes() {
        const bool receiving = now_ >= runFrom_ && (avr_->data[ucsr0b] & rxen0);
        for (const auto& frame : toChip_.receive(now_, chipBitTime(), receiving)) {
            if (waitingBytes() >= receiveBufferBytes) continue;  // an overrun: the byte is lost
            logs_.chip.at(seconds(frame.at), "rx %02X%s %s", frame.value, frame.framingError ? "!" : "",
                          avr_->pc >= static_cast<avr_flashaddr_t>(bootStart_) ? "boot-loader" : "sketch");
            avr_raise_irq(uartInput_, frame.value | (frame.framingError ? UART_INPUT_FE : 0));
            // RXC is set as the stop bit ends, not a byte's time later as simavr would have it.
            avr_raise_interrupt(avr_, &uart_->rxc);
        }
        std::string out;
        // A byte with a framing error reaches the program as 0, as the terminal's driver gives it.
        for (const auto& frame : toTerminal_.receive(now_, lineBitTime_, true)) {
            logs_.chip.at(seconds(frame.at), "tx %02X%s", frame.value, frame.framingError ? "!" : "");
            out += static_cast<char>(frame.framingError ? 0 : frame.value);
        }
        if (held_ && !out.empty() && write(master_, out.data(), out.size()) < 0) {
            // A terminal whose program reads nothing fills up: the rest is lost, as on a real port.
        }
    }

    static Board* current_;
    avr_t* avr_;
    int master_;
    std::string slavePath_;
    bool resetOnOpen_;
    long bootStart_;  // the flash's end without a boot loader
    Logs logs_;
    int ledBit_;  // in port B
    avr_uart_t* uart_;
    avr_watchdog_t* watchdog_;
    avr_irq_t* uartInput_;
    avr_io_read_t udrRead_ = nullptr;
    void* udrParam_ = nullptr;
    void (*chipReset_)(avr_t*) = nullptr;
    std::function<void()> afterReset_;
    int watchOpens_ = -1;
    bool held_ = false;
    bool ourReset_ = false;
    bool resetItself_ = false;
    bool appointmentKept_ = false;
    bool inSketch_ = false;
    int ledLevel_ = -1;
    int state_ = cpu_Running;
    double now_ = 0;       // simulated time in cycles, counted across resets
    double runFrom_ = 0;   // the chip runs nothing before, after a reset
    double nextLook_ = 0;  // at the terminal
    avr_cycle_count_t lastCycle_ = 0;
    std::uint8_t lastPrescaler_ = 0;
    double cyclesPerSecond_;
    double lineBitTime_;
    SerialLine toChip_;
    SerialLine toTerminal_;
};

Board* Board::current_ = nullptr;

// Every timing measured on the simulated board assumes that it keeps up with the wall clock; a
// machine too busy, or a stopped bridge, lets it fall behind. One line when it falls more than
// 5 ms behind, one when it has kept within a millisecond for a whole second since: the episode,
// not a flood, even on a machine whose scheduler keeps the bridge a few ms late again and again.
class LagReport {
public:
    void note(double simulatedSeconds, double behindSeconds) {
        const bool late = behindSeconds > 0.005;
        if (!behind_) {
            if (!late) return;
            behind_ = true;
            since_ = simulatedSeconds;
            worst_ = behindSeconds;
            lapses_ = 1;
            caughtUpAt_ = -1;
            std::fprintf(stderr,
                         "simulator_bridge: %.1f ms behind the wall clock at %.3f s: the board's timings "
                         "are late until it catches up\n",
                         behindSeconds * 1e3, simulatedSeconds);
            return;
        }
        worst_ = std::max(worst_, behindSeconds);
        if (late && caughtUpAt_ >= 0) {
            ++lapses_;
            caughtUpAt_ = -1;
        } else if (behindSeconds < 0.001 && caughtUpAt_ < 0) {
            caughtUpAt_ = simulatedSeconds;
        }
        if (caughtUpAt_ >= 0 && simulatedSeconds - caughtUpAt_ >= 1) sayCaughtUp();
    }
    void atTheEnd() {
        if (behind_ && caughtUpAt_ >= 0) sayCaughtUp();
        if (behind_)
            std::fprintf(stderr,
                         "simulator_bridge: still behind the wall clock at the end, at most %.1f ms\n",
                         worst_ * 1e3);
    }

private:
    void sayCaughtUp() {
        behind_ = false;
        std::fprintf(stderr,
                     "simulator_bridge: caught up with the wall clock at %.3f s, after %.0f ms, at most "
                     "%.1f ms behind, %d time%s\n",
                     caughtUpAt_, (caughtUpAt_ - since_) * 1e3, worst_ * 1e3, lapses_,
                     lapses_ == 1 ? "" : "s");
    }

    bool behind_ = false;
    double since_ = 0;  // simulated seconds
    double worst_ = 0;
    int lapses_ = 0;          // times it fell more than 5 ms behind in the episode
    double caughtUpAt_ = -1;  // when it last came back within a millisecond, if it has
};

// A decimal number of ppm within what an oscillator can be off.
bool parsePpm(const char* text, double& ppm) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !(std::fabs(value) <= largestOscillatorPpm))
        return false;
    ppm = value;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string rtcKind;
    std::string rtcState;
    std::string rtcLogPath;
    std::string pinLogPath;
    std::string chipLogPath;
    std::string bootLoader;
    std::string rtcBattery;
    std::string eepromFile;
    bool resetOnOpen = true;
    double oscillatorPpm = 0;
    static const option options[] = {
        {"rtc", required_argument, nullptr, 'r'},
        {"rtc-state", required_argument, nullptr, 's'},
        {"rtc-battery", required_argument, nullptr, 'k'},
        {"eeprom", required_argument, nullptr, 'e'},
        {"rtc-log", required_argument, nullptr, 't'},
        {"pin-log", required_argument, nullptr, 'p'},
        {"chip-log", required_argument, nullptr, 'c'},
        {"boot-loader", required_argument, nullptr, 'b'},
        {"no-reset-on-open", no_argument, nullptr, 'n'},
        {"oscillator-ppm", required_argument, nullptr, 'o'},
        {nullptr, 0, nullptr, 0},
    };
    for (int choice; (choice = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        if (choice == 'r') {
            rtcKind = optarg;
        } else if (choice == 's') {
            rtcState = optarg;
        } else if (choice == 'k') {
            rtcBattery = optarg;
        } else if (choice == 'e') {
            eepromFile = optarg;
        } else if (choice == 't') {
            rtcLogPath = optarg;
        } else if (choice == 'p') {
            pinLogPath = optarg;
        } else if (choice == 'c') {
            chipLogPath = optarg;
        } else if (choice == 'b') {
            bootLoader = optarg;
        } else if (choice == 'n') {
            resetOnOpen = false;
        } else if (choice == 'o') {
            if (!parsePpm(optarg, oscillatorPpm)) {
                std::fprintf(stderr,
                             "simulator_bridge: --oscillator-ppm takes ppm from %.0f to %.0f, not %s\n",
                             -largestOscillatorPpm, largestOscillatorPpm, optarg);
                return 2;
            }
        } else {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    if (argc - optind != 3 || !(rtcKind.empty() || rtcKind == "ds1307" || rtcKind == "ds3231") ||
        ((!rtcState.empty() || !rtcLogPath.empty() || !rtcBattery.empty()) && rtcKind.empty())) {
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
    if (firmware.mmcu[0] == '\0') {
        const std::string chip = chipOf(firmwarePath);
        if (chip.empty()) {
            std::fprintf(stderr, "simulator_bridge: %s is not for an ATmega328P or an ATmega2560\n",
                         firmwarePath);
            return 1;
        }
        std::snprintf(firmware.mmcu, sizeof firmware.mmcu, "%s", chip.c_str());
    }
    if (firmware.frequency == 0) firmware.frequency = 16000000;

    avr_t* avr = avr_make_mcu_by_name(firmware.mmcu);
    if (avr == nullptr) {
        std::fprintf(stderr, "simulator_bridge: no simulated chip %s\n", firmware.mmcu);
        return 1;
    }
    avr_init(avr);
    avr_load_firmware(avr, &firmware);
    avr->log = LOG_NONE;
    long bootStart = static_cast<long>(avr->flashend) + 1;
    if (!bootLoader.empty()) {
        const long first = loadBootLoader(avr, bootLoader.c_str());
        if (first < 0 || (bootStart = bootSection(avr, first)) < 0) return 1;
        if (bootStart < static_cast<long>(avr->codeend)) {
            std::fprintf(stderr,
                         "simulator_bridge: the firmware (to 0x%x) reaches into the boot section at 0x%lx\n",
                         avr->codeend, bootStart);
            return 1;
        }
        // BOOTRST: every reset starts the boot loader, which starts the sketch at 0 in its turn.
        avr->reset_pc = static_cast<avr_flashaddr_t>(bootStart);
        avr->pc = avr->reset_pc;
        avr->codeend = avr->flashend;
    }

    // The EEPROM as the last run left it. (simavr's AVR_IOCTL_EEPROM_SET refuses the whole of it.)
    auto* eeprom = reinterpret_cast<avr_eeprom_t*>(ioModule(avr, "eeprom"));
    if (!eepromFile.empty()) {
        const std::string error = eeprom == nullptr ? "the chip has no EEPROM"
                                                    : loadEeprom(eepromFile, eeprom->eeprom, eeprom->size);
        if (!error.empty()) {
            std::fprintf(stderr, "simulator_bridge: %s\n", error.c_str());
            return 1;
        }
    }

    // The UART neither sleeps on each idle status read (which slows polling firmware to a crawl)
    // nor echoes the firmware's lines on our standard output.
    uint32_t flags = 0;
    avr_ioctl(avr, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
    flags &= ~static_cast<uint32_t>(AVR_UART_FLAG_POLL_SLEEP | AVR_UART_FLAG_STDIO);
    avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);

    // Simulated time 0 is now on the wall clock, in UTC for the logs.
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const long long startUtc = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    EventLog rtcLog(rtcLogPath, startUtc);
    EventLog pinLog(pinLogPath, startUtc);
    EventLog chipLog(chipLogPath, startUtc);
    if (rtcLog.on() == rtcLogPath.empty() || pinLog.on() == pinLogPath.empty() ||
        chipLog.on() == chipLogPath.empty())
        return 1;

    std::unique_ptr<RtcOnBus> rtc;
    if (!rtcKind.empty()) {
        const auto kind = rtcKind == "ds1307" ? SimulatedRtc::ds1307 : SimulatedRtc::ds3231;
        std::string error;
        std::optional<SimulatedRtc> chip;
        if (!rtcBattery.empty()) {
            if (const auto text = readWhole(rtcBattery, error))
                chip = SimulatedRtc::fromKept(kind, *text, static_cast<double>(startUtc) / 1e6, error);
            if (!error.empty()) {
                std::fprintf(stderr, "simulator_bridge: %s: %s\n", rtcBattery.c_str(), error.c_str());
                return 1;
            }
        }
        rtc = attachRtc(avr, chip ? *chip : SimulatedRtc(kind), rtcState, rtcLog);
    }

    // The terminal: nobody holds its slave end until a program opens it, so that the bridge sees
    // each open (inotify) and each last close (a hang-up on the master).
    int master = -1;
    int slave = -1;
    char slaveName[256] = {};
    if (openpty(&master, &slave, slaveName, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "simulator_bridge: no pseudo-terminal: %s\n", std::strerror(errno));
        return 1;
    }
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    cfsetspeed(&raw, B9600);
    tcsetattr(slave, TCSANOW, &raw);
    close(slave);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);

    Board board(avr, master, slaveName, resetOnOpen, bootStart, {chipLog, pinLog}, oscillatorPpm);
    if (rtc) {
        board.onResetHook([&rtc] { rtc->rtc.stop(); });  // a transfer cut short by the reset
        rtc->now = [&board] { return board.simulatedSeconds(); };
    }

    unlink(link.c_str());
    if (symlink(slaveName, link.c_str()) != 0) {
        std::fprintf(stderr, "simulator_bridge: cannot link %s: %s\n", link.c_str(), std::strerror(errno));
        return 1;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGUSR1, onReset);

    const double cyclesPerSecond = board.cyclesPerSecond();
    LagReport lag;
    bool running = true;
    while (!stopping && running) {
        running = board.step(rtc ? rtc->rtc.nextSecondAt() * cyclesPerSecond : never);
        if (resetting) {
            resetting = 0;
            board.resetFromOutside("button");
        }
        if (rtc) rtc->runTo(board.now() / cyclesPerSecond);
        const auto simulated = std::chrono::duration<double>(board.now() / cyclesPerSecond);
        const auto ahead = simulated - (Clock::now() - start);
        if (ahead > std::chrono::milliseconds(1)) std::this_thread::sleep_for(ahead);
        lag.note(simulated.count(), -std::chrono::duration<double>(ahead).count());
    }
    lag.atTheEnd();
    // What the board keeps while it is off.
    std::string keptError;
    if (!eepromFile.empty()) keptError = saveEeprom(eepromFile, eeprom->eeprom, eeprom->size);
    if (rtc && !rtcBattery.empty()) {
        const double end = board.simulatedSeconds();
        rtc->runTo(end);
        const std::string error =
            writeAside(rtcBattery, rtc->rtc.kept(static_cast<double>(startUtc) / 1e6 + end));
        if (keptError.empty()) keptError = error;
    }
    if (!keptError.empty()) {
        std::fprintf(stderr, "simulator_bridge: %s\n", keptError.c_str());
        running = false;
    }
    unlink(link.c_str());
    std::fflush(nullptr);
    _exit(running ? 0 : 1);
}
