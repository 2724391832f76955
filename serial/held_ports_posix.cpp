#include "held_ports_posix.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <iterator>
#include <vector>

namespace {

// -1 in a free place. More ports than places are still closed at exit, but not at a signal.
volatile std::sig_atomic_t heldDescriptors[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                  -1, -1, -1, -1, -1, -1, -1, -1};

// Async-signal-safe: system calls only.
void releaseHeldPorts() {
    for (auto& place : heldDescriptors) {
        const int fd = place;
        if (fd == -1) continue;
        place = -1;
        ioctl(fd, TIOCNXCL);
        ::close(fd);
    }
}

void releaseAndEndAsTheSignalWould(int signal) {
    releaseHeldPorts();
    // The signal is blocked while its handler runs: raised again, it ends the program on return,
    // with the status the shell expects of it.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Every signal that can be caught and whose default action ends the process (signal(7)); the
// real-time ones are added as the system numbers them.
constexpr int endingSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,  SIGFPE,  SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPOLL  // SIGIO on Linux; on macOS SIGIO is ignored by default, and is not listed
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};

}  // namespace

void noteHeld(int fd) {
    for (auto& place : heldDescriptors)
        if (place == -1) {
            place = fd;
            return;
        }
}

void noteReleased(int fd) {
    for (auto& place : heldDescriptors)
        if (place == fd) place = -1;
}

void releaseHeldPortsAtEndingSignals() {
    struct sigaction release {};
    release.sa_handler = releaseAndEndAsTheSignalWould;
    // A second signal waits until the ports are freed, then finds the first one ending the program.
    sigfillset(&release.sa_mask);
    std::vector<int> signals(std::begin(endingSignals), std::end(endingSignals));
#ifdef SIGRTMIN
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) signals.push_back(signal);
#endif
    for (const int signal : signals) {
        // A signal ignored when the program started (nohup, a background job) stays ignored, and one
        // that is handled already (a sanitizer's SIGSEGV) keeps its handler.
        struct sigaction before {};
        if (sigaction(signal, nullptr, &before) != 0 || before.sa_handler != SIG_DFL) continue;
        sigaction(signal, &release, nullptr);
    }
}
