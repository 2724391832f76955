// processes.h - the bench's processes: the programs it measures, started as a user's shell starts
// them, with what they cost; the program found on a board that a pseudo-terminal plays; and a
// scratch folder of its own under TMPDIR.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pty_board.h"

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start);

struct Usage {
    double cpuSeconds = 0;
    long peakKilobytes = 0;
};

// Standard input or output on the null device.
constexpr int nullDevice = -1;

// A process with the given standard input and output (nullDevice: /dev/null), in a session of its
// own, its standard error on /dev/null.
struct Child {
    pid_t pid = -1;

    Child(const std::vector<std::string>& command, const std::vector<std::string>& environment, int input,
          int output);
    // Waits for its end, after `signal` unless 0: what it cost.
    Usage wait(int signal = 0) const;
};

// The CPU time that the process `pid` has used so far, all its threads: the kernel's own count, in
// nanoseconds, which only grows.
double cpuSecondsOf(pid_t pid);

// A build of the program to measure: the Linux one, or the Windows one under Wine.
struct Target {
    std::string name;
    std::vector<std::string> command;
    std::vector<std::string> environment;
    std::string portDirectory;  // where COMn links go (Wine's dosdevices); empty: a new folder

    std::unique_ptr<PortDirectory> ports() const;
    std::vector<std::string> environmentWith(const PortDirectory& ports) const;
};

// Our program on COM5, its output into `output`, answered by the board; returns when found.
struct MonitoredRun {
    std::unique_ptr<PortDirectory> ports;
    PseudoTerminal terminal;
    std::unique_ptr<Child> process;

    MonitoredRun(const Target& target, int output);
    const Child& child() const { return *process; }
};

// The bench's own folder for the files it writes, in TMPDIR (or /tmp), removed at its end.
const std::string& scratchFolder();
