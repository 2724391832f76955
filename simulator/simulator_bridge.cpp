// simulator_bridge: runs the board's firmware on a simulated ATmega328P, as an Uno or a Nano has it,
// with its serial port on a pseudo-terminal, so that clock_setting finds a board without hardware.
//
//   simulator_bridge [--boot-loader FILE.hex] [--no-reset-on-open] [--rtc ds1307|ds3231]
//                    [--rtc-state FILE] FIRMWARE.elf PORT_DIR PORT_NUMBER
//
// Makes the link PORT_DIR/comN to the simulated board's terminal, and runs until SIGINT or SIGTERM,
// when it removes the link. Simulated time is held to the wall clock, so that the firmware's
// millis() runs at its real pace, and the serial line is simulated bit by bit: each byte takes its
// time at the terminal's baud rate, and the chip's UART reads it at the rate its program set.
//
//   --boot-loader FILE  a boot loader in the flash's boot section, where the chip starts (the
//                       BOOTRST fuse): the section runs from the file's first address to the end of
//                       the flash (0x7E00: an Uno's Optiboot; 0x7800: an old Nano's ATmegaBOOT)
//   --no-reset-on-open  the chip does not reset when a program opens its port (its auto-reset cut,
//                       or a board with native USB); by default each open resets it, as a
//                       USB-serial chip's DTR line does through its capacitor
//   --rtc KIND          an RTC module on the chip's I2C bus (SDA A4, SCL A5), as it comes new: a
//                       DS1307 halted, a DS3231 with its oscillator-stop flag set
//   --rtc-state FILE    after each second and each write, FILE holds the RTC's time
//                       ("10:20:30 22/12/2026", or "not set")
//   SIGUSR1             resets the chip, as its reset button does; the RTC keeps its time (its battery)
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
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "serial_line.h"
#include "simulated_rtc.h"

extern "C" {
#include <simavr/avr_twi.h>
#include <simavr/avr_uart.h>
#include <simavr/avr_watchdog.h>
#include <simavr/sim_avr.h>
#include <simavr/sim_elf.h>
}

namespace {

volatile std::sig_atomic_t stopping = 0;
volatile std::sig_atomic_t resetting = 0;

void onSignal(int) { stopping = 1; }
void onReset(int) { resetting = 1; }

const char usage[] =
    "usage: simulator_bridge [--boot-loader FILE.hex] [--no-reset-on-open] [--rtc ds1307|ds3231]\n"
    "                        [--rtc-state FILE] FIRMWARE.elf PORT_DIR PORT_NUMBER\n"
    "  --boot-loader FILE  a boot loader in the boot section from FILE's first address; the chip starts "
    "there\n"
    "  --no-reset-on-open  opening the port does not reset the chip (auto-reset cut)\n"
    "  --rtc KIND          a new RTC module on the I2C bus at 0x68\n"
    "  --rtc-state FILE    FILE holds the RTC's time after each second and each write\n"
    "  SIGUSR1 resets the chip; the RTC keeps its time\n";

// The ATmega328P's registers that the bridge watches.
constexpr avr_io_addr_t ucsr0a = 0xC0;
constexpr avr_io_addr_t ucsr0b = 0xC1;
constexpr avr_io_addr_t ubrr0l = 0xC4;
constexpr avr_io_addr_t ubrr0h = 0xC5;
constexpr avr_io_addr_t wdtcsr = 0x60;
constexpr std::uint8_t u2x0 = 1 << 1;
constexpr std::uint8_t rxen0 = 1 << 4;
constexpr std::uint8_t wdtPrescaler = 0x27;  // WDP3 (bit 5) and WDP2:0
constexpr std::uint8_t wdtOn = 0x48;         // WDIE, WDE

// After any reset the chip runs nothing for its start-up time: with an Uno's or a Nano's low fuse
// (0xFF: crystal, SUT 11) 16K CK + 14 CK + 65 ms.
constexpr double startUpSeconds = (16384.0 + 14) / 16e6 + 0.065;
// A USB-serial chip buffers little: a byte that comes while no program holds the port is lost.
// The chip's own receiver holds two bytes and a third in its shift register.
constexpr unsigned receiveBufferBytes = 3;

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

avr_io_t* ioModule(avr_t* avr, const char* kind) {
    for (avr_io_t* port = avr->io_port; port != nullptr; port = port->next)
        if (std::strcmp(port->kind, kind) == 0) return port;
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

// Places the boot loader's Intel HEX file in the flash; returns its first address, or -1. The
// records of data (00) and the end (01) are read; a start address (03, 05) means nothing to a chip
// that starts at its reset vector.
long loadBootLoader(avr_t* avr, const char* path, avr_flashaddr_t firmwareEnd) {
    std::ifstream file(path);
    if (!file) {
        std::fprintf(stderr, "simulator_bridge: cannot read the boot loader %s\n", path);
        return -1;
    }
    long first = -1;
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
        const unsigned address = (unsigned{bytes[1]} << 8) | bytes[2];
        if (bytes[3] == 0x01) break;
        if (bytes[3] != 0x00) continue;
        // A boot loader that runs past the flash's end would lose its end or wrap onto the sketch.
        if (address + bytes[0] > avr->flashend + 1) {
            std::fprintf(stderr, "simulator_bridge: the boot loader %s runs past the flash's end, to 0x%x\n",
                         path, address + bytes[0]);
            return -1;
        }
        std::memcpy(avr->flash + address, bytes.data() + 4, bytes[0]);
        if (first < 0 || address < first) first = address;
    }
    if (first < static_cast<long>(firmwareEnd)) {
        std::fprintf(stderr,
                     "simulator_bridge: the firmware (to 0x%x) reaches into the boot section at 0x%lx\n",
                     firmwareEnd, first);
        return -1;
    }
    return first;
}

// The chip, its serial line to the terminal, and the terminal.
class Board {
public:
    Board(avr_t* avr, int master, std::string slavePath, bool resetOnOpen)
        : avr_(avr),
          master_(master),
          slavePath_(std::move(slavePath)),
          resetOnOpen_(resetOnOpen),
          uart_(reinterpret_cast<avr_uart_t*>(ioModule(avr, "uart"))),
          watchdog_(reinterpret_cast<avr_watchdog_t*>(ioModule(avr, "watchdog"))),
          uartInput_(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT)) {
        current_ = this;
        lastCycle_ = avr->cycle;
        avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT), onChipSends,
                                this);
        // A reset the chip makes itself (its watchdog) is seen here; ours are marked.
        chipReset_ = avr->reset;
        avr->reset = onChipReset;
        // The loop below holds time to the wall clock; the library's own naps would only skew it.
        avr->sleep = [](avr_t*, avr_cycle_count_t) {};
        watchOpens_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watchOpens_ == -1 || inotify_add_watch(watchOpens_, slavePath_.c_str(), IN_OPEN | IN_CLOSE) == -1)
            std::fprintf(stderr, "simulator_bridge: cannot watch %s: %s\n", slavePath_.c_str(),
                         std::strerror(errno));
        holdInReset();  // power-on
    }

    // Runs a little of the chip (or of its start-up time) and of the line; returns false once
    // the chip has crashed or stopped.
    bool step() {
        if (now_ < runFrom_) {
            now_ = std::min(runFrom_, now_ + bitTimeAt(115200));
        } else {
            for (int k = 0; k < 100 && !resetItself_; ++k) {
                state_ = avr_run(avr_);
                if (state_ == cpu_Done || state_ == cpu_Crashed) return false;
            }
            now_ = simulatedNow();
            lastCycle_ = avr_->cycle;
            if (resetItself_) {
                resetItself_ = false;
                holdInReset();
            }
            applyWatchdogPeriod();
        }
        if (now_ >= nextLook_) {
            nextLook_ = now_ + cyclesPerSecond() / 10000;
            lookAtTheTerminal();
        }
        moveBytes();
        return true;
    }

    // The reset button, or the DTR line: EXTRF.
    void resetFromOutside() {
        ourReset_ = true;
        avr_reset(avr_);
        ourReset_ = false;
        avr_regbit_set(avr_, avr_->reset_flags.extrf);
        lastCycle_ = avr_->cycle;
        holdInReset();
    }

    double now() const { return now_; }
    double cyclesPerSecond() const { return avr_->frequency; }
    void onResetHook(std::function<void()> hook) { afterReset_ = std::move(hook); }

private:
    static void onChipReset(avr_t* avr) {
        Board* board = current_;
        if (board->chipReset_ != nullptr) board->chipReset_(avr);
        if (!board->ourReset_) {
            // The watchdog: simavr clears MCUSR with the other registers, where the chip keeps WDRF.
            avr_regbit_set(avr, avr->reset_flags.wdrf);
            board->resetItself_ = true;
        }
    }

    static void onChipSends(avr_irq_t*, uint32_t value, void* param) {
        auto* board = static_cast<Board*>(param);
        board->toTerminal_.send(static_cast<std::uint8_t>(value), board->simulatedNow(),
                                board->chipBitTime());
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

    void holdInReset() {
        runFrom_ = now_ + startUpSeconds * cyclesPerSecond();
        lastPrescaler_ = avr_->data[wdtcsr] & wdtPrescaler;
        if (afterReset_) afterReset_();
    }

    // The chip's watchdog takes a new period at once, not at its next WDR: a boot loader that
    // shortens it to 16 ms and waits for it must be reset 16 ms later.
    void applyWatchdogPeriod() {
        const std::uint8_t control = avr_->data[wdtcsr];
        const std::uint8_t prescaler = control & wdtPrescaler;
        if (prescaler == lastPrescaler_) return;
        lastPrescaler_ = prescaler;
        if (watchdog_ == nullptr || (control & wdtOn) == 0) return;
        const unsigned select = (prescaler & 0x07) | ((prescaler & 0x20) >> 2);
        watchdog_->cycle_count = (static_cast<avr_cycle_count_t>(2048) << select) * avr_->frequency / 128000;
        avr_ioctl(avr_, AVR_IOCTL_WATCHDOG_RESET, nullptr);
    }

    // Opens and closes of the terminal, its baud rate, and what the program wrote.
    void lookAtTheTerminal() {
        alignas(inotify_event) char events[1024];
        for (ssize_t got; (got = read(watchOpens_, events, sizeof events)) > 0;) {
            for (char* at = events; at < events + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->mask & IN_OPEN) {
                    held_ = true;
                    if (resetOnOpen_) resetFromOutside();
                }
                if (event->mask & IN_CLOSE) {
                    // The last close leaves nobody on the slave: the master then sees a hang-up.
                    pollfd entry{master_, POLLIN, 0};
                    held_ = !(poll(&entry, 1, 0) > 0 && (entry.revents & POLLHUP));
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
            const unsigned waiting = (uart_->input.write - uart_->input.read) & (uart_fifo_fifo_size - 1);
            if (waiting >= receiveBufferBytes) continue;  // an overrun: the byte is lost
            avr_raise_irq(uartInput_, frame.value | (frame.framingError ? UART_INPUT_FE : 0));
        }
        std::string out;
        // A byte with a framing error reaches the program as 0, as the terminal's driver gives it.
        for (const auto& frame : toTerminal_.receive(now_, lineBitTime_, true))
            out += static_cast<char>(frame.framingError ? 0 : frame.value);
        if (held_ && !out.empty() && write(master_, out.data(), out.size()) < 0) {
            // A terminal whose program reads nothing fills up: the rest is lost, as on a real port.
        }
    }

    static Board* current_;
    avr_t* avr_;
    int master_;
    std::string slavePath_;
    bool resetOnOpen_;
    avr_uart_t* uart_;
    avr_watchdog_t* watchdog_;
    avr_irq_t* uartInput_;
    void (*chipReset_)(avr_t*) = nullptr;
    std::function<void()> afterReset_;
    int watchOpens_ = -1;
    bool held_ = false;
    bool ourReset_ = false;
    bool resetItself_ = false;
    int state_ = cpu_Running;
    double now_ = 0;       // simulated time in cycles, counted across resets
    double runFrom_ = 0;   // the chip runs nothing before, after a reset
    double nextLook_ = 0;  // at the terminal
    avr_cycle_count_t lastCycle_ = 0;
    std::uint8_t lastPrescaler_ = 0;
    double lineBitTime_ = 16e6 / 9600;
    SerialLine toChip_;
    SerialLine toTerminal_;
};

Board* Board::current_ = nullptr;

}  // namespace

int main(int argc, char** argv) {
    std::string rtcKind;
    std::string rtcState;
    std::string bootLoader;
    bool resetOnOpen = true;
    static const option options[] = {
        {"rtc", required_argument, nullptr, 'r'},
        {"rtc-state", required_argument, nullptr, 's'},
        {"boot-loader", required_argument, nullptr, 'b'},
        {"no-reset-on-open", no_argument, nullptr, 'n'},
        {nullptr, 0, nullptr, 0},
    };
    for (int choice; (choice = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        if (choice == 'r') {
            rtcKind = optarg;
        } else if (choice == 's') {
            rtcState = optarg;
        } else if (choice == 'b') {
            bootLoader = optarg;
        } else if (choice == 'n') {
            resetOnOpen = false;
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
    if (!bootLoader.empty()) {
        const long start = loadBootLoader(avr, bootLoader.c_str(), avr->codeend);
        if (start < 0) return 1;
        // BOOTRST: every reset starts the boot loader, which starts the sketch at 0 in its turn.
        avr->reset_pc = static_cast<avr_flashaddr_t>(start);
        avr->pc = avr->reset_pc;
        avr->codeend = avr->flashend;
    }

    // The UART neither sleeps on each idle status read (which slows polling firmware to a crawl)
    // nor echoes the firmware's lines on our standard output.
    uint32_t flags = 0;
    avr_ioctl(avr, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
    flags &= ~static_cast<uint32_t>(AVR_UART_FLAG_POLL_SLEEP | AVR_UART_FLAG_STDIO);
    avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);

    std::unique_ptr<RtcOnBus> rtc;
    if (!rtcKind.empty())
        rtc = attachRtc(avr, rtcKind == "ds1307" ? SimulatedRtc::ds1307 : SimulatedRtc::ds3231, rtcState);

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

    Board board(avr, master, slaveName, resetOnOpen);
    if (rtc) board.onResetHook([&rtc] { rtc->rtc.stop(); });  // a transfer cut short by the reset

    unlink(link.c_str());
    if (symlink(slaveName, link.c_str()) != 0) {
        std::fprintf(stderr, "simulator_bridge: cannot link %s: %s\n", link.c_str(), std::strerror(errno));
        return 1;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGUSR1, onReset);

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const double cyclesPerSecond = board.cyclesPerSecond();
    // The RTC's second, counted in the chip's cycles: exactly 1 Hz of simulated time.
    double nextTick = cyclesPerSecond;
    bool running = true;
    while (!stopping && running) {
        running = board.step();
        if (resetting) {
            resetting = 0;
            board.resetFromOutside();
        }
        for (; rtc && board.now() >= nextTick; nextTick += cyclesPerSecond) {
            rtc->rtc.tick();
            rtc->saveState();
        }
        const auto simulated = std::chrono::duration<double>(board.now() / cyclesPerSecond);
        const auto ahead = simulated - (Clock::now() - start);
        if (ahead > std::chrono::milliseconds(1)) std::this_thread::sleep_for(ahead);
    }
    unlink(link.c_str());
    std::fflush(nullptr);
    _exit(running ? 0 : 1);
}
