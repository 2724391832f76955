#include "board_bench.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "led_seconds.h"
#include "processes.h"
#include "simulator_log.h"
#include "statistics.h"

namespace {

// The sketch that shows its clock's second on the LED pin and never sends the stop word.
const std::string rateSketch = "RateSeconds";

// The second of the board's clock that begins at a turn: read from the RTC's local time, or told
// by the LED's level. UTC seconds since 1970.
double secondBegun(const LogEvent& turn, bool rtc) {
    if (rtc) {
        std::tm local{};
        if (strptime(turn.what.c_str(), "%H:%M:%S %d/%m/%Y", &local) == nullptr) return -1;
        local.tm_isdst = -1;
        return static_cast<double>(std::mktime(&local));
    }
    return secondBegunByLed(turn.utc, turn.what == "1");
}

}  // namespace

// The firmware on a simulated Uno as it comes (it resets when its port opens, and Optiboot waits
// before the sketch starts), found and run to its stop word: how long after the open the board is
// found, and what the simulation costs.
void simulatedBoard(const Target& program, const std::string& bridge, const std::string& firmware,
                    const std::string& bootLoader) {
    std::vector<double> found;
    Usage usage;
    double wall = 0;
    for (int run = 0; run < 5; ++run) {
        const auto ports = program.ports();
        Child board({bridge, "--boot-loader", bootLoader, firmware, ports->path(), "5"}, {}, nullDevice,
                    nullDevice);
        while (access((ports->path() + "/com5").c_str(), F_OK) != 0)
            std::this_thread::sleep_for(milliseconds(5));
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe");
        const auto start = Clock::now();
        Child process(program.command, program.environmentWith(*ports), nullDevice, pipeEnds[1]);
        close(pipeEnds[1]);
        // The port line is printed just before the open of COM5, the first entry.
        std::string out;
        double opened = -1;
        double answered = -1;
        char chunk[512];
        for (ssize_t got; (got = read(pipeEnds[0], chunk, sizeof chunk)) > 0;) {
            out.append(chunk, static_cast<std::size_t>(got));
            if (opened < 0 && out.find("COM5> ") != std::string::npos) opened = secondsSince(start);
            if (answered < 0 && out.find("ARDUINO trouv") != std::string::npos)
                answered = secondsSince(start);
        }
        close(pipeEnds[0]);
        process.wait();
        wall = secondsSince(start);
        usage = board.wait(SIGTERM);
        if (opened < 0 || answered < 0) throw std::runtime_error("the simulated board was not found");
        found.push_back(answered - opened);
    }
    std::printf("%-14s simulated Uno, reset on open: found %.2f s after the open (median of 5, max %.2f s)\n",
                program.name.c_str(), percentile(found, 0.5), percentile(found, 1.0));
    std::printf("%-14s simulated board, a whole run (%.1f s): simulator CPU %.2f s (%.0f %% of a core)\n",
                program.name.c_str(), wall, usage.cpuSeconds, 100 * usage.cpuSeconds / wall);
}

// The board's clock against the PC's right after the program has set it, on simulated boards as
// they come, from the simulated chip: at the first turn of its second after the sketch took the
// first message on the second (SecondPin shows its clock's second on the LED pin; RTCClock's DS3231
// turns its own), the second it begins less the PC's time: negative when the board is behind. And
// when that message's last byte reached the chip, against the nearest whole second.
void boardOnTheSecond(const Target& program, const std::string& bridge, const std::string& firmwareDir,
                      int runs) {
    const struct {
        const char* name;
        const char* sketch;
        bool resetsOnOpen;
        bool rtc;
    } boards[] = {{"Uno without auto-reset, SecondPin", "SecondPin", false, false},
                  {"Uno that resets on open, SecondPin", "SecondPin", true, false},
                  {"Uno that resets on open, RTCClock with a DS3231", "RTCClock", true, true}};
    for (const auto& kind : boards) {
        std::vector<double> errors;
        std::vector<double> arrivals;
        for (int run = 0; run < runs; ++run) {
            const auto ports = program.ports();
            const std::string logs = scratchFolder() + "/second";
            const std::string turnLog = logs + ".turns";
            const std::string chipLog = logs + ".chip";
            std::remove(turnLog.c_str());
            std::remove(chipLog.c_str());
            std::vector<std::string> command = {bridge,
                                                "--boot-loader",
                                                firmwareDir + "/boot-loaders/optiboot_atmega328.hex",
                                                kind.rtc ? "--rtc-log" : "--pin-log",
                                                turnLog,
                                                "--chip-log",
                                                chipLog};
            if (!kind.resetsOnOpen) command.push_back("--no-reset-on-open");
            if (kind.rtc) command.insert(command.end(), {"--rtc", "ds3231"});
            command.insert(command.end(), {firmwareDir + "/" + kind.sketch + "/" + kind.sketch + ".ino.elf",
                                           ports->path(), "5"});
            Child board(command, {}, nullDevice, nullDevice);
            while (access((ports->path() + "/com5").c_str(), F_OK) != 0)
                std::this_thread::sleep_for(milliseconds(5));
            Child process(program.command, program.environmentWith(*ports), nullDevice, nullDevice);
            if (kind.rtc) {
                // The example never sends the stop word: set, then a few of its seconds.
                std::this_thread::sleep_for(std::chrono::seconds(8));
                process.wait(SIGTERM);
            } else {
                process.wait();
            }
            board.wait(SIGTERM);

            double arrived = 0;
            double taken = 0;
            // The first message on the second, which sets the clock's phase: today's library is sent
            // them ending in '#', again and again until the run ends.
            for (const LogEvent& event : logEvents(chipLog)) {
                if (event.what.rfind("rx 23", 0) == 0 && arrived == 0) arrived = event.utc;
                if (event.what == "read 23" && taken == 0) taken = event.utc;
            }
            const auto turns = logEvents(turnLog);
            const auto turn = std::find_if(turns.begin(), turns.end(),
                                           [&](const LogEvent& event) { return event.utc > taken + 0.2; });
            std::remove(turnLog.c_str());
            std::remove(chipLog.c_str());
            if (taken == 0 || turn == turns.end())
                throw std::runtime_error("the simulated board was not set");
            errors.push_back((secondBegun(*turn, kind.rtc) - turn->utc) * 1000);
            arrivals.push_back(millisecondsPastTheSecond(arrived));
        }
        std::printf(
            "%-14s %s, %d runs: board's clock %+.1f / %+.1f / %+.1f ms (min / median / max; "
            "last byte at the chip %+.1f / %+.1f / %+.1f ms)\n",
            program.name.c_str(), kind.name, runs, percentile(errors, 0), percentile(errors, 0.5),
            percentile(errors, 1), percentile(arrivals, 0), percentile(arrivals, 0.5),
            percentile(arrivals, 1));
    }
}

// The board's clock after the program has gone, on simulated Unos that reset on open, whose
// resonators run off: the program runs for a while, is stopped as by Ctrl-C, and the board goes on
// alone for two minutes. From the turns of its second on the LED over that time, its rate against
// the wall clock and its error at the end; and where a day at that rate would leave it. All runs
// at once, each on a port folder of its own, so that ten-minute runs take ten minutes.
void boardRate(const Target& program, const std::string& bridge, const std::string& firmwareDir, int runs) {
    const int aloneSeconds = 120;
    struct Running {
        double ppm;
        int runSeconds;
        std::unique_ptr<PortDirectory> ports;
        std::string pinLog;
        std::unique_ptr<Child> board;
        std::unique_ptr<Child> process;
        double ended = 0;
    };
    std::vector<Running> all;
    const auto start = Clock::now();
    for (const int runSeconds : {60, 600})
        for (const double ppm : {-3283.0, -1330.0, 2000.0})
            for (int run = 0; run < runs; ++run) {
                Running one{ppm, runSeconds, program.ports(), "", nullptr, nullptr};
                one.pinLog = one.ports->path() + ".pins";
                std::remove(one.pinLog.c_str());
                char rate[32];
                std::snprintf(rate, sizeof rate, "%g", ppm);
                one.board = std::make_unique<Child>(
                    std::vector<std::string>{bridge, "--boot-loader",
                                             firmwareDir + "/boot-loaders/optiboot_atmega328.hex",
                                             "--oscillator-ppm", rate, "--pin-log", one.pinLog,
                                             firmwareDir + "/" + rateSketch + "/" + rateSketch + ".ino.elf",
                                             one.ports->path(), "5"},
                    std::vector<std::string>{}, nullDevice, nullDevice);
                while (access((one.ports->path() + "/com5").c_str(), F_OK) != 0)
                    std::this_thread::sleep_for(milliseconds(5));
                one.process = std::make_unique<Child>(program.command, program.environmentWith(*one.ports),
                                                      nullDevice, nullDevice);
                all.push_back(std::move(one));
            }
    // Each program stopped when its run is over, each board when its time alone is.
    for (bool going = true; going;) {
        std::this_thread::sleep_for(milliseconds(100));
        going = false;
        for (auto& one : all) {
            if (one.process && secondsSince(start) >= one.runSeconds) {
                one.process->wait(SIGINT);
                one.process.reset();
                one.ended = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                                .count();
            }
            if (one.board && secondsSince(start) >= one.runSeconds + aloneSeconds) {
                one.board->wait(SIGTERM);
                one.board.reset();
            }
            going = going || one.board;
        }
    }

    for (const int runSeconds : {60, 600})
        for (const double ppm : {-3283.0, -1330.0, 2000.0}) {
            std::vector<double> rates, ends, days;
            for (const auto& one : all) {
                if (one.ppm != ppm || one.runSeconds != runSeconds) continue;
                std::vector<double> at, ahead;
                for (const LogEvent& turn : logEvents(one.pinLog)) {
                    if (turn.utc < one.ended + 1) continue;
                    at.push_back(turn.utc);
                    ahead.push_back(secondBegun(turn, false) - turn.utc);
                }
                std::remove(one.pinLog.c_str());
                if (at.size() < 10) throw std::runtime_error("the simulated board's LED did not turn");
                const FittedLine line = fitLine(at, ahead, at.back());
                rates.push_back(line.slope * 1e6);
                ends.push_back(line.at * 1000);
                days.push_back(line.at + line.slope * 86400);
            }
            std::printf(
                "%-14s resonator %+.0f ppm, a run of %d s, then %d s alone, %d runs: rate %+.1f / %+.1f / "
                "%+.1f "
                "ppm, at the end %+.1f / %+.1f / %+.1f ms, after a day %+.2f / %+.2f / %+.2f s (min / median "
                "/ "
                "max)\n",
                program.name.c_str(), ppm, runSeconds, aloneSeconds, runs, percentile(rates, 0),
                percentile(rates, 0.5), percentile(rates, 1), percentile(ends, 0), percentile(ends, 0.5),
                percentile(ends, 1), percentile(days, 0), percentile(days, 0.5), percentile(days, 1));
        }
}
