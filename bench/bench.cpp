// clock_setting_bench: measures the program against pseudo-terminals that play the board and
// against simulated boards, and two serial terminals (picocom, tio) on the same flood. Prints a
// table; scripts/bench runs it.
//
//   clock_setting_bench PROGRAM [--windows EXE --wine WINE --wine-dir DIR]
//                       [--bridge BRIDGE --firmware-dir DIR] [--runs N] [--only PART,...]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "file_text.h"
#include "pty_board.h"
#include "simulator_log.h"
#include "wine_environment.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Usage {
    double cpuSeconds = 0;
    long peakKilobytes = 0;
};

// A process with the given standard input and output, in a session of its own.
struct Child {
    pid_t pid = -1;

    Child(const std::vector<std::string>& command, const std::vector<std::string>& environment, int input,
          int output) {
        pid = fork();
        if (pid < 0) throw std::runtime_error("fork");
        if (pid == 0) {
            setsid();
            // As a user's shell starts it: a benchmark run in the background has SIGINT ignored.
            signal(SIGINT, SIG_DFL);
            signal(SIGQUIT, SIG_DFL);
            dup2(input, 0);
            dup2(output, 1);
            const int devNull = open("/dev/null", O_WRONLY);
            dup2(devNull, 2);
            for (const auto& entry : environment) putenv(const_cast<char*>(entry.c_str()));
            std::vector<char*> argv;
            for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }

    Usage wait(int signal = 0) const {
        if (signal != 0) kill(pid, signal);
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        return {static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6,
                usage.ru_maxrss};
    }
};

// A build of the program to measure: the Linux one, or the Windows one under Wine.
struct Target {
    std::string name;
    std::vector<std::string> command;
    std::vector<std::string> environment;
    std::string portDirectory;  // where COMn links go (Wine's dosdevices); empty: a new folder

    std::unique_ptr<PortDirectory> ports() const {
        return portDirectory.empty() ? std::make_unique<PortDirectory>()
                                     : std::make_unique<PortDirectory>(portDirectory);
    }
    std::vector<std::string> environmentWith(const PortDirectory& ports) const {
        auto all = environment;
        all.push_back("CLOCK_SETTING_PORT_DIR=" + ports.path());
        return all;
    }
};

// Plays the board's side of the search on `terminal`: waits for the time message, answers.
void answerSearch(const PseudoTerminal& terminal) {
    std::string heard;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (heard.find('*') == std::string::npos) {
        if (Clock::now() > deadline) throw std::runtime_error("no time message");
        heard += terminal.readFor(milliseconds(5));
    }
    terminal.write("ARDUINO\r\n");
}

// Our program on COM5, its output into `output`, answered by the board; returns when found.
struct MonitoredRun {
    std::unique_ptr<PortDirectory> ports;
    PseudoTerminal terminal;
    std::unique_ptr<Child> process;

    MonitoredRun(const Target& target, int output) : ports(target.ports()) {
        ports->link("com5", terminal.slavePath());
        process = std::make_unique<Child>(target.command, target.environmentWith(*ports),
                                          open("/dev/null", O_RDONLY), output);
        answerSearch(terminal);
        std::this_thread::sleep_for(milliseconds(300));  // the search's read ends, the monitor starts
    }
    const Child& child() const { return *process; }
};

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(std::lround(fraction * static_cast<double>(values.size() - 1)));
    return values[at];
}

void displayLatency(const Target& program) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe");
    MonitoredRun run(program, pipeEnds[1]);
    close(pipeEnds[1]);

    const int lines = 150;
    std::vector<Clock::time_point> written(lines), seen(lines);
    std::thread reader([&] {
        std::string out;
        char chunk[4096];
        for (ssize_t got; (got = read(pipeEnds[0], chunk, sizeof chunk)) > 0;) {
            const auto now = Clock::now();
            out.append(chunk, static_cast<std::size_t>(got));
            for (std::size_t at; (at = out.find('\n')) != std::string::npos; out.erase(0, at + 1)) {
                const auto mark = out.find("L0");
                if (mark < at) seen[static_cast<std::size_t>(std::stoi(out.substr(mark + 1, 4)))] = now;
            }
        }
    });
    for (int k = 0; k < lines; ++k) {
        char line[32];
        std::snprintf(line, sizeof line, "L%04d -----------\r\n", k);  // 20 bytes
        run.terminal.write(line);
        written[static_cast<std::size_t>(k)] = Clock::now();
        std::this_thread::sleep_for(milliseconds(150));
    }
    run.terminal.write("STOP\r\n");
    run.child().wait();
    reader.join();
    close(pipeEnds[0]);

    std::vector<double> latency;
    for (int k = 0; k < lines; ++k)
        latency.push_back(std::chrono::duration<double, std::milli>(seen[static_cast<std::size_t>(k)] -
                                                                    written[static_cast<std::size_t>(k)])
                              .count());
    std::printf("%-14s display latency, 20-byte line, %d lines: median %.1f ms, p99 %.1f ms (floor 50 ms)\n",
                program.name.c_str(), lines, percentile(latency, 0.5), percentile(latency, 0.99));
}

const std::size_t floodBytes = std::size_t{2} * 1024 * 1024;

std::string floodText() {
    std::string text;
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghij";  // 62
    for (std::size_t line = 0; text.size() < floodBytes; ++line)
        text += letters.substr(line % 26) + letters.substr(0, line % 26) + "\r\n";
    text.resize(floodBytes - 2);
    return text + "\r\n";
}

// Writes the flood and waits until `outputPath` stops growing; returns the seconds from the first
// byte to the last growth.
double flood(const PseudoTerminal& terminal, const std::string& text, const std::string& outputPath) {
    const auto start = Clock::now();
    std::thread writer([&] { terminal.write(text); });
    auto lastGrowth = start;
    off_t size = 0;
    for (;;) {
        std::this_thread::sleep_for(milliseconds(2));
        struct stat info {};
        if (stat(outputPath.c_str(), &info) == 0 && info.st_size != size) {
            size = info.st_size;
            lastGrowth = Clock::now();
        } else if (Clock::now() - lastGrowth > milliseconds(700) && size > 0) {
            break;
        }
    }
    writer.join();
    return std::chrono::duration<double>(lastGrowth - start).count();
}

std::string withoutLineEnds(std::string text) {
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }),
               text.end());
    return text;
}

struct FloodResult {
    std::string name;
    double seconds;
    Usage usage;
};

void floods(const std::vector<Target>& ours) {
    const std::string text = floodText();
    const double megabytes = static_cast<double>(floodBytes) / (1024.0 * 1024.0);
    const std::string outputPath = "/tmp/clock_setting_bench_flood." + std::to_string(getpid());
    std::vector<FloodResult> results;

    for (const Target& program : ours) {
        // Ours: what the search costs, measured alone, is taken off.
        Usage searchOnly;
        {
            const int output = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            MonitoredRun run(program, output);
            close(output);
            run.terminal.write("STOP\r\n");
            searchOnly = run.child().wait();
        }
        {
            const int output = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            MonitoredRun run(program, output);
            close(output);
            const double seconds = flood(run.terminal, text, outputPath);
            run.terminal.write("STOP\r\n");
            Usage usage = run.child().wait();
            usage.cpuSeconds -= searchOnly.cpuSeconds;
            results.push_back({program.name, seconds, usage});

            std::string shown = fileText(outputPath);
            // Text mode on Windows: CR LF line ends.
            shown = std::regex_replace(shown, std::regex("\r\n"), "\n");
            shown = shown.substr(shown.find("(fin=STOP ou Ctrl-C)\n\n") + 22);
            shown = std::regex_replace(shown, std::regex("(^|\n)[ 0-9][0-9]:[0-9][0-9]:[0-9][0-9] "), "$1");
            const bool whole = withoutLineEnds(shown) == withoutLineEnds(text) + "STOP";
            std::printf("%-14s flood check: every data byte shown (line ends aside): %s\n",
                        program.name.c_str(), whole ? "yes" : "NO");
        }
    }

    const std::vector<std::pair<std::string, std::vector<std::string>>> peers = {
        {"picocom", {"picocom", "-b", "9600", "-q"}},
        {"tio", {"tio", "-b", "9600"}},
        {"tio -t", {"tio", "-t", "-b", "9600"}},
    };
    for (const auto& [name, command] : peers) {
        PseudoTerminal terminal;
        int quiet[2];  // an open pipe that is never written: both end at the end of their input
        if (pipe(quiet) != 0) throw std::runtime_error("pipe");
        const int output = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        auto words = command;
        words.push_back(terminal.slavePath());
        Child child(words, {}, quiet[0], output);
        close(output);
        std::this_thread::sleep_for(milliseconds(500));  // connected
        const double seconds = flood(terminal, text, outputPath);
        results.push_back({name, seconds, child.wait(SIGTERM)});
        close(quiet[0]);
        close(quiet[1]);
    }
    std::remove(outputPath.c_str());

    std::printf("\nflood of %.0f MB of 64-byte lines, output to a file\n", megabytes);
    std::printf("  %-14s %10s %12s %12s\n", "", "MB/s", "CPU s/MB", "peak KB");
    for (const auto& r : results)
        std::printf("  %-14s %10.1f %12.4f %12ld\n", r.name.c_str(), megabytes / r.seconds,
                    r.usage.cpuSeconds / megabytes, r.usage.peakKilobytes);
    const FloodResult& native = results.front();
    for (std::size_t k = ours.size(); k < results.size(); ++k)
        std::printf("  %s against %-8s throughput x %.2f, CPU per MB x %.2f, peak memory x %.2f\n",
                    native.name.c_str(), results[k].name.c_str(), results[k].seconds / native.seconds,
                    native.usage.cpuSeconds / results[k].usage.cpuSeconds,
                    static_cast<double>(native.usage.peakKilobytes) /
                        static_cast<double>(results[k].usage.peakKilobytes));
}

// The CPU time that the process `pid` has used so far, all its threads: the kernel's own count, in
// nanoseconds, which only grows.
double cpuSecondsOf(pid_t pid) {
    double seconds = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream stat(task.path() / "schedstat");
        double nanoseconds = 0;
        if (stat >> nanoseconds) seconds += nanoseconds / 1e9;
    }
    return seconds;
}

void silentMonitor(const Target& program) {
    const int output = open("/dev/null", O_WRONLY);
    MonitoredRun run(program, output);
    // Only the monitor's own time counts: the program's CPU read at the start and the end of the
    // silence.
    const double before = cpuSecondsOf(run.child().pid);
    const int seconds = 10;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = cpuSecondsOf(run.child().pid) - before;
    run.terminal.write("STOP\r\n");
    run.child().wait();
    close(output);
    std::printf("%-14s silent board in the monitor, %d s: CPU %.4f s (%.3f %% of a core)\n",
                program.name.c_str(), seconds, cpu, 100 * cpu / seconds);
}

void searchAndStartUp(const Target& program) {
    const auto empty = program.ports();
    const auto environment = program.environmentWith(*empty);
    const int output = open("/dev/null", O_WRONLY);
    const auto start = Clock::now();
    const Usage usage = Child(program.command, environment, open("/dev/null", O_RDONLY), output).wait();
    const double wall = secondsSince(start);
    close(output);
    std::printf("%-14s search with no board: wall %.3f s (floor 3.9 s), CPU %.3f s\n", program.name.c_str(),
                wall, usage.cpuSeconds);

    std::vector<double> startUp;
    for (int k = 0; k < 30; ++k) {
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe");
        const auto begun = Clock::now();
        Child child(program.command, environment, open("/dev/null", O_RDONLY), pipeEnds[1]);
        close(pipeEnds[1]);
        char first;
        if (read(pipeEnds[0], &first, 1) == 1)
            startUp.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
        child.wait(SIGKILL);
        close(pipeEnds[0]);
    }
    struct stat info {};
    stat(program.command.back().c_str(), &info);
    std::printf("%-14s start-up, exec to banner, 30 runs: median %.2f ms, max %.2f ms\n",
                program.name.c_str(), percentile(startUp, 0.5), percentile(startUp, 1.0));
    std::printf("%-14s program: %ld bytes, peak memory %ld KB\n", program.name.c_str(),
                static_cast<long>(info.st_size), usage.peakKilobytes);
}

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
        const int quiet = open("/dev/null", O_WRONLY);
        Child board({bridge, "--boot-loader", bootLoader, firmware, ports->path(), "5"}, {},
                    open("/dev/null", O_RDONLY), quiet);
        while (access((ports->path() + "/com5").c_str(), F_OK) != 0)
            std::this_thread::sleep_for(milliseconds(5));
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe");
        const auto start = Clock::now();
        Child process(program.command, program.environmentWith(*ports), open("/dev/null", O_RDONLY),
                      pipeEnds[1]);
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
        close(quiet);
        if (opened < 0 || answered < 0) throw std::runtime_error("the simulated board was not found");
        found.push_back(answered - opened);
    }
    std::printf("%-14s simulated Uno, reset on open: found %.2f s after the open (median of 5, max %.2f s)\n",
                program.name.c_str(), percentile(found, 0.5), percentile(found, 1.0));
    std::printf("%-14s simulated board, a whole run (%.1f s): simulator CPU %.2f s (%.0f %% of a core)\n",
                program.name.c_str(), wall, usage.cpuSeconds, 100 * usage.cpuSeconds / wall);
}

// The second of the board's clock that begins at a turn: read from the RTC's local time, or told
// by the LED's level (lit in odd seconds), taken from 1.5 s behind the PC to 0.5 s ahead (a board
// set by the search's message alone is up to 1.02 s behind). UTC seconds since 1970.
double secondBegun(const LogEvent& turn, bool rtc) {
    if (rtc) {
        std::tm local{};
        if (strptime(turn.what.c_str(), "%H:%M:%S %d/%m/%Y", &local) == nullptr) return -1;
        local.tm_isdst = -1;
        return static_cast<double>(std::mktime(&local));
    }
    const double before = std::floor(turn.utc);
    const bool odd = std::fmod(before, 2) != 0;
    const double begun = odd == (turn.what == "1") ? before : before + 1;
    return begun - turn.utc > 0.5 ? begun - 2 : begun;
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
            const std::string logs = "/tmp/clock_setting_bench." + std::to_string(getpid());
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
            const int quiet = open("/dev/null", O_WRONLY);
            Child board(command, {}, open("/dev/null", O_RDONLY), quiet);
            while (access((ports->path() + "/com5").c_str(), F_OK) != 0)
                std::this_thread::sleep_for(milliseconds(5));
            Child process(program.command, program.environmentWith(*ports), open("/dev/null", O_RDONLY),
                          quiet);
            if (kind.rtc) {
                // The example never sends the stop word: set, then a few of its seconds.
                std::this_thread::sleep_for(std::chrono::seconds(8));
                process.wait(SIGTERM);
            } else {
                process.wait();
            }
            board.wait(SIGTERM);
            close(quiet);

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

// The sketch that shows its clock's second on the LED pin and never sends the stop word.
const std::string rateSketch = "RateSeconds";

// The slope of y against x by least squares, and y's fitted value at `at`.
struct Line {
    double slope;
    double at;
};
Line fitLine(const std::vector<double>& x, const std::vector<double>& y, double at) {
    const double n = static_cast<double>(x.size());
    double sx = 0, sy = 0;
    for (std::size_t k = 0; k < x.size(); ++k) {
        sx += x[k];
        sy += y[k];
    }
    const double mx = sx / n, my = sy / n;
    double sxx = 0, sxy = 0;
    for (std::size_t k = 0; k < x.size(); ++k) {
        sxx += (x[k] - mx) * (x[k] - mx);
        sxy += (x[k] - mx) * (y[k] - my);
    }
    const double slope = sxy / sxx;
    return {slope, my + slope * (at - mx)};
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
    const int quiet = open("/dev/null", O_WRONLY);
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
                    std::vector<std::string>{}, open("/dev/null", O_RDONLY), quiet);
                while (access((one.ports->path() + "/com5").c_str(), F_OK) != 0)
                    std::this_thread::sleep_for(milliseconds(5));
                one.process = std::make_unique<Child>(program.command, program.environmentWith(*one.ports),
                                                      open("/dev/null", O_RDONLY), quiet);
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
    close(quiet);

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
                const Line line = fitLine(at, ahead, at.back());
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

int run(const std::vector<std::string>& args) {
    if (args.empty()) {
        std::fprintf(stderr,
                     "usage: clock_setting_bench PROGRAM [--windows EXE --wine WINE --wine-dir DIR]"
                     " [--bridge BRIDGE --firmware-dir DIR] [--runs N] [--only PART,...]\n"
                     "  PART: search, monitor, latency, board, second, rate, flood (all by default)\n");
        return 2;
    }
    auto option = [&](const std::string& name) {
        const auto at = std::find(args.begin(), args.end(), name);
        return at != args.end() && at + 1 != args.end() ? *(at + 1) : std::string();
    };
    const std::string only = option("--only");
    auto part = [&](const std::string& name) {
        return only.empty() || ("," + only + ",").find("," + name + ",") != std::string::npos;
    };
    const int runs = option("--runs").empty() ? 8 : std::stoi(option("--runs"));
    signal(SIGPIPE, SIG_IGN);

    std::vector<Target> targets = {{"linux", {args[0]}, {}, ""}};
    const std::string exe = option("--windows");
    const std::string wineDir = option("--wine-dir");
    if (!exe.empty()) {
        std::vector<std::string> wine;
        for (const auto& [name, value] : wineEnvironment(wineDir)) wine.push_back(name + "=" + value);
        targets.push_back({"windows/wine", {option("--wine"), exe}, wine, wineDir + "/prefix/dosdevices"});
    }

    const std::string bridge = option("--bridge");
    const std::string firmwareDir = option("--firmware-dir");
    if (part("search"))
        for (const auto& target : targets) searchAndStartUp(target);
    if (part("monitor"))
        for (const auto& target : targets) silentMonitor(target);
    if (part("latency"))
        for (const auto& target : targets) displayLatency(target);
    if (!bridge.empty() && part("board"))
        for (const auto& target : targets)
            simulatedBoard(target, bridge, firmwareDir + "/Companion/Companion.ino.elf",
                           firmwareDir + "/boot-loaders/optiboot_atmega328.hex");
    if (!bridge.empty() && part("second"))
        for (const auto& target : targets) boardOnTheSecond(target, bridge, firmwareDir, runs);
    // Eighteen boards at once: three runs each unless told.
    if (!bridge.empty() && part("rate"))
        boardRate(targets.front(), bridge, firmwareDir, option("--runs").empty() ? 3 : runs);
    if (part("flood")) floods(targets);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "clock_setting_bench: %s\n", failure.what());
        return 1;
    }
}
