// simulator_bridge: plays an Arduino board (Uno, Nano, Mega 2560) on the PC. The board's firmware
// runs on a simulated chip, the one its ELF was built for, with its serial port on a pseudo-terminal
// linked as PORT_DIR/comN, so that clock_setting finds a board without hardware. Simulated time is
// held to the wall clock; the serial line is simulated bit by bit at each side's baud rate; a boot
// loader, the reset on open, an RTC module and logs of the chip's doings are options (the usage
// text below). docs/simulator.md is its manual: what it models, and how. Here: the options, the
// chip's making, and the loop that holds the board to the wall clock.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "board.h"
#include "board_terminal.h"
#include "chip_registers.h"
#include "event_log.h"
#include "firmware_loader.h"
#include "kept_files.h"
#include "lag_report.h"
#include "rtc_bus.h"
#include "simulated_rtc.h"

extern "C" {
#include <simavr/avr_eeprom.h>
#include <simavr/avr_uart.h>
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

// A resonator is off by a few thousand ppm at most; past this, the figure is a mistake.
constexpr double largestOscillatorPpm = 50000;
constexpr double never = std::numeric_limits<double>::infinity();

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

    // Static, as the chip below, so that they stay reachable to the leak checker of the sanitizers'
    // build as main returns: simavr has no call that frees them whole.
    static elf_firmware_t firmware;
    std::memset(&firmware, 0, sizeof firmware);
    if (elf_read_firmware(firmwarePath, &firmware) != 0) {
        std::fprintf(stderr, "simulator_bridge: cannot read %s\n", firmwarePath);
        return 1;
    }
    if (firmware.mmcu[0] == '\0') {
        const std::string chip = chipOfElf(firmwarePath);
        if (chip.empty()) {
            std::fprintf(stderr, "simulator_bridge: %s is not for an ATmega328P or an ATmega2560\n",
                         firmwarePath);
            return 1;
        }
        std::snprintf(firmware.mmcu, sizeof firmware.mmcu, "%s", chip.c_str());
    }
    if (firmware.frequency == 0) firmware.frequency = 16000000;

    static avr_t* const avr = avr_make_mcu_by_name(firmware.mmcu);
    if (avr == nullptr) {
        std::fprintf(stderr, "simulator_bridge: no simulated chip %s\n", firmware.mmcu);
        return 1;
    }
    avr_init(avr);
    avr_load_firmware(avr, &firmware);
    avr->log = LOG_NONE;
    long bootStart = static_cast<long>(avr->flashend) + 1;
    if (!bootLoader.empty()) {
        std::ifstream hex(bootLoader);
        if (!hex) {
            std::fprintf(stderr, "simulator_bridge: cannot read the boot loader %s\n", bootLoader.c_str());
            return 1;
        }
        std::string error;
        const auto first = loadIntelHex(hex, bootLoader, avr->flash, avr->flashend + 1ul, error);
        const auto section = first ? ::bootSection(bootStart, *first, error) : std::nullopt;
        if (!section) {
            std::fprintf(stderr, "simulator_bridge: %s\n", error.c_str());
            return 1;
        }
        bootStart = section->start;
        std::memcpy(avr->fuse, section->fuses, sizeof section->fuses);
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
    auto* eeprom = reinterpret_cast<avr_eeprom_t*>(chip::ioModule(avr, "eeprom"));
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

    std::string error;
    const auto terminal = BoardTerminal::open(error);
    if (!terminal) {
        std::fprintf(stderr, "simulator_bridge: %s\n", error.c_str());
        return 1;
    }
    Board board(avr, *terminal, resetOnOpen, bootStart, {chipLog, pinLog}, oscillatorPpm);
    if (rtc) {
        board.onResetHook([&rtc] { rtc->rtc.stop(); });  // a transfer cut short by the reset
        rtc->now = [&board] { return board.simulatedSeconds(); };
    }
    if (!terminal->linkAs(link, error)) {
        std::fprintf(stderr, "simulator_bridge: %s\n", error.c_str());
        return 1;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGUSR1, onReset);

    const double cyclesPerSecond = board.cyclesPerSecond();
    LagReport lag([](const std::string& line) { std::fputs(line.c_str(), stderr); });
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
    error.clear();
    if (!eepromFile.empty()) error = saveEeprom(eepromFile, eeprom->eeprom, eeprom->size);
    if (rtc && !rtcBattery.empty()) {
        const double end = board.simulatedSeconds();
        rtc->runTo(end);
        const std::string rtcError =
            writeAside(rtcBattery, rtc->rtc.kept(static_cast<double>(startUtc) / 1e6 + end));
        if (error.empty()) error = rtcError;
    }
    if (!error.empty()) {
        std::fprintf(stderr, "simulator_bridge: %s\n", error.c_str());
        running = false;
    }
    unlink(link.c_str());
    std::fflush(nullptr);
    _exit(running ? 0 : 1);
}
