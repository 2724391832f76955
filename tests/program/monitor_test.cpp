// The monitor on its own, in a child process, against a pseudo-terminal whose board goes away while
// messages on the second are due: it must leave with the port lost, for main to take over, rather
// than look at a port that is gone for ever. A whole-program test would see main's answer to that
// instead.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "monitor.h"
#include "pty_board.h"
#include "serial_port.h"

namespace {

using Clock = std::chrono::steady_clock;

// The monitor's exit codes in the child.
constexpr int portLost = 0;
constexpr int stopWord = 1;
constexpr int notOpened = 2;

TEST(Monitor, ABoardGoneDuringTheMessagesOnTheSecondEndsItAsPortLost) {
    PortDirectory ports;
    PseudoTerminal terminal;
    ports.link("com5", terminal.slavePath());

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only the test's end of the terminal may keep the board there.
        close(terminal.master());
        if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(notOpened);
        setenv("CLOCK_SETTING_PORT_DIR", ports.path().c_str(), 1);
        const SerialHandle handle = openSerialPort("\\\\.\\COM5", 9600, 0, 0);
        if (handle == invalidSerialHandle) _exit(notOpened);
        char readbuffer[100] = "ARDUINO clock set to 09:05:01 21/03/2014 [sync2]\r\n";
        const MonitorEnd end = monitorMessages(handle, 5, readbuffer, SecondMessages::repeated);
        _exit(end == MonitorEnd::portLost ? portLost : stopWord);
    }

    // The messages on the second have begun (1 to 2 s in) and come every second: the monitor is
    // looking at the port all the while.
    std::this_thread::sleep_for(milliseconds(2500));
    const std::string written = terminal.readFor(milliseconds(50));
    terminal.hangUp();
    const auto goneAt = Clock::now();

    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && Clock::now() - goneAt < std::chrono::seconds(3))
        std::this_thread::sleep_for(milliseconds(5));
    const double after = std::chrono::duration<double>(Clock::now() - goneAt).count();
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the monitor still ran 3 s after its board had gone";
    }
    EXPECT_NE(written.find('#'), std::string::npos)
        << "no message on the second before the board went: " << written;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), portLost);
    // It looks about every millisecond; 0.5 s leaves room for a loaded machine.
    EXPECT_LT(after, 0.5);
}

}  // namespace
