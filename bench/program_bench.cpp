/*
 * Times a program against a pseudo-terminal that plays the board: its search and start-up, its CPU
 * use while the board is silent, the delay from a line sent to the line shown, and the throughput
 * of a flood, which serial terminals are put through as well. Delays and start-up are read from a
 * pipe, throughput from the growth of an output file. Once the program monitors the board, a bench
 * ends it by sending STOP over the terminal and then waits for the child, which yields its cost.
 */
#include "program_bench.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "file_text.h"
#include "processes.h"
#include "statistics.h"

// Sends numbered lines at a slow pace while a second thread stamps them as they come out of the
// program's pipe; the number in the line pairs the two times. The reader fills seen, the sending
// loop fills written, and they are compared only after the join.
void displayLatency(const Target& program) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe");
    MonitoredRun run(program, pipeEnds[1]);
    // The child has its own copy of the write end. Were this one left open, the reader would never
    // see the end of the pipe and the join would hang.
    close(pipeEnds[1]);

    const int lines = 150;
    std::vector<Clock::time_point> written(lines), seen(lines);
    std::thread reader([&] {
        std::string out;
        char chunk[4096];
        for (ssize_t got; (got = read(pipeEnds[0], chunk, sizeof chunk)) > 0;) {
            const auto now = Clock::now();
            out.append(chunk, static_cast<std::size_t>(got));
            // A read can bring half a line or several. Only text up to a newline is parsed, the
            // rest stays in out for the next chunk, and lines completed by one chunk share its
            // time.
            for (std::size_t at; (at = out.find('\n')) != std::string::npos; out.erase(0, at + 1)) {
                const auto mark = out.find("L0");
                // For L0042 the mark is at the L and the four characters after it give index 42.
                // Searching for L0 works because the numbers stay below 1000. A mark beyond the
                // newline belongs to a later line and waits for its turn; without a mark, npos
                // fails the test too.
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

namespace {

const std::size_t floodBytes = std::size_t{2} * 1024 * 1024;

std::string floodText() {
    std::string text;
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghij";  // 62
    for (std::size_t line = 0; text.size() < floodBytes; ++line)
        text += letters.substr(line % 26) + letters.substr(0, line % 26) + "\r\n";
    // Makes room for the CR LF added back below, so the text is floodBytes long and ends in a line
    // end even if the line length did not divide the size.
    text.resize(floodBytes - 2);
    return text + "\r\n";
}

// Writes the flood and waits until `outputPath` stops growing; returns the seconds from the first
// byte to the last growth.
double flood(const PseudoTerminal& terminal, const std::string& text, const std::string& outputPath) {
    const auto start = Clock::now();
    // On a thread of its own, so that the file is watched while the flood is still going out.
    std::thread writer([&] { terminal.write(text); });
    auto lastGrowth = start;
    off_t size = 0;
    // Ends once the file has stood still for 700 ms. That wait is not in the result, which runs to
    // lastGrowth. An empty file does not end the loop, so a program slow to show its first byte is
    // still waited for.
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

// One row of the table. The rows of our programs are pushed before those of the peers, and the
// comparison at the end of floods relies on that order.
struct FloodResult {
    std::string name;
    double seconds;
    Usage usage;
};

}  // namespace

void floods(const std::vector<Target>& ours) {
    const std::string text = floodText();
    const double megabytes = static_cast<double>(floodBytes) / (1024.0 * 1024.0);
    const std::string outputPath = scratchFolder() + "/flood";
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
            // Only the CPU time is corrected: 0.30 s less 0.05 s for the search leaves 0.25 s. The
            // peak memory stays that of the whole run.
            usage.cpuSeconds -= searchOnly.cpuSeconds;
            results.push_back({program.name, seconds, usage});

            std::string shown = fileText(outputPath);
            // Text mode on Windows: CR LF line ends.
            shown = std::regex_replace(shown, std::regex("\r\n"), "\n");
            // 22 is the length of the marker with its two newlines; it goes, with all that
            // precedes it. The line ends must be converted first, or the marker would not match in
            // CR LF output.
            shown = shown.substr(shown.find("(fin=STOP ou Ctrl-C)\n\n") + 22);
            // Drops the time at the head of a line, such as " 9:05:07 "; $1 puts back the newline
            // that the match took.
            shown = std::regex_replace(shown, std::regex("(^|\n)[ 0-9][0-9]:[0-9][0-9]:[0-9][0-9] "), "$1");
            // The STOP that ended the run is shown like any other line, so it is expected after
            // the flood.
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
    // Index ours.size() is the first peer. The bytes are the same for all, so throughput compares
    // as peer seconds over ours: 1.0 s against 0.5 s gives x 2.00. Above 1 favours ours there,
    // below 1 does for CPU and memory.
    for (std::size_t k = ours.size(); k < results.size(); ++k)
        std::printf("  %s against %-8s throughput x %.2f, CPU per MB x %.2f, peak memory x %.2f\n",
                    native.name.c_str(), results[k].name.c_str(), results[k].seconds / native.seconds,
                    native.usage.cpuSeconds / results[k].usage.cpuSeconds,
                    static_cast<double>(native.usage.peakKilobytes) /
                        static_cast<double>(results[k].usage.peakKilobytes));
}

void silentMonitor(const Target& program) {
    MonitoredRun run(program, nullDevice);
    // Only the monitor's own time counts: the program's CPU read at the start and the end of the
    // silence.
    const double before = cpuSecondsOf(run.child().pid);
    const int seconds = 10;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Read before STOP is sent, so that the shutdown does not count and the process still has its
    // /proc entry. 0.002 s over 10 s prints as 0.020 %.
    const double cpu = cpuSecondsOf(run.child().pid) - before;
    run.terminal.write("STOP\r\n");
    run.child().wait();
    std::printf("%-14s silent board in the monitor, %d s: CPU %.4f s (%.3f %% of a core)\n",
                program.name.c_str(), seconds, cpu, 100 * cpu / seconds);
}

void searchAndStartUp(const Target& program) {
    const auto empty = program.ports();
    const auto environment = program.environmentWith(*empty);
    const auto start = Clock::now();
    // This run goes to its own end, so its peak memory, printed last, covers a complete search.
    const Usage usage = Child(program.command, environment, nullDevice, nullDevice).wait();
    const double wall = secondsSince(start);
    std::printf("%-14s search with no board: wall %.3f s (floor 3.9 s), CPU %.3f s\n", program.name.c_str(),
                wall, usage.cpuSeconds);

    std::vector<double> startUp;
    for (int k = 0; k < 30; ++k) {
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe");
        const auto begun = Clock::now();
        Child child(program.command, environment, nullDevice, pipeEnds[1]);
        close(pipeEnds[1]);
        char first;
        // The first byte of output marks the end of start-up. If the pipe closes with nothing
        // written, the run adds no sample.
        if (read(pipeEnds[0], &first, 1) == 1)
            startUp.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
        // Killed at once: letting 30 searches finish, at 3.9 s or more each, would take about two
        // minutes.
        child.wait(SIGKILL);
        close(pipeEnds[0]);
    }
    struct stat info {};
    // The last word of the command is the program itself, also under Wine, where the first word is
    // Wine's own.
    stat(program.command.back().c_str(), &info);
    std::printf("%-14s start-up, exec to banner, 30 runs: median %.2f ms, max %.2f ms\n",
                program.name.c_str(), percentile(startUp, 0.5), percentile(startUp, 1.0));
    std::printf("%-14s program: %ld bytes, peak memory %ld KB\n", program.name.c_str(),
                static_cast<long>(info.st_size), usage.peakKilobytes);
}
