// The serial layer against real pseudo-terminals whose master end the test drives.
#include "serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "file_text.h"
#include "pty_board.h"

// What each descriptor was last asked to take, recorded on the way to the kernel: this binary is
// linked with --wrap=tcsetattr. A pseudo-terminal keeps neither parity nor a byte size other than 8,
// so what it kept cannot show what the layer asked for.
std::mutex askedMutex;
std::map<int, termios> asked;

// The names that the linker's --wrap gives.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __real_tcsetattr(int fd, int action, const termios* settings);
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __wrap_tcsetattr(int fd, int action, const termios* settings) {
    {
        const std::lock_guard<std::mutex> lock(askedMutex);
        asked[fd] = *settings;
    }
    return __real_tcsetattr(fd, action, settings);
}

// A signal raised from inside the layer's own ioctl calls, around the one that sets or clears the
// port's exclusivity: this binary is linked with --wrap=ioctl. Once, so that the handler's own calls
// pass.
volatile std::sig_atomic_t signalAround = 0;  // the request, or 0
volatile std::sig_atomic_t signalAfterIt = 0;
volatile std::sig_atomic_t ioctlsWrapped = 0;

// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __real_ioctl(int fd, unsigned long request, ...);
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list rest;
    va_start(rest, request);
    void* argument = va_arg(rest, void*);
    va_end(rest);
    ioctlsWrapped = ioctlsWrapped + 1;
    const bool signalHere = signalAround != 0 && static_cast<unsigned long>(signalAround) == request;
    if (signalHere) signalAround = 0;
    if (signalHere && signalAfterIt == 0) raise(SIGUSR1);
    const int result = __real_ioctl(fd, request, argument);
    if (signalHere && signalAfterIt != 0) raise(SIGUSR1);
    return result;
}

#ifdef CLOCK_SETTING_SELECT_WAIT
// The build that waits with select() is the macOS one, whose poll() does not support devices: in
// this build (linked with --wrap=poll) a terminal that the layer opened answers poll() with POLLNVAL
// at once, as there. The test's own ends of the terminals (/dev/ptmx) are polled as usual.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __real_poll(pollfd* entries, nfds_t count, int timeout);
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __wrap_poll(pollfd* entries, nfds_t count, int timeout) {
    int devices = 0;
    for (nfds_t k = 0; k < count; ++k) {
        char target[64] = "";
        const std::string link = "/proc/self/fd/" + std::to_string(entries[k].fd);
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        entries[k].revents = 0;
        if (length > 0 && std::string(target, static_cast<std::size_t>(length)).rfind("/dev/pts/", 0) == 0) {
            entries[k].revents = POLLNVAL;
            ++devices;
        }
    }
    return devices > 0 ? devices : __real_poll(entries, count, timeout);
}
#endif

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using Strings = std::vector<std::string>;

const Strings failedOpen = {"CreateFile", "GetCommState", "SetCommState", "SetCommTimeouts"};

long elapsedMs(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - since).count());
}

class SerialPort : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("CLOCK_SETTING_PORT_DIR", ports.path().c_str(), 1);
        clearSerialErrors();
    }
    void TearDown() override {
        if (handle != invalidSerialHandle) closeSerialPort(handle);
        unsetenv("CLOCK_SETTING_PORT_DIR");
    }
    // Links com5 to the terminal and opens it as a Windows program would.
    void openTerminal() {
        ports.link("com5", terminal.slavePath());
        handle = openSerialPort("\\\\.\\COM5", 9600, 0, 0);
        ASSERT_NE(handle, invalidSerialHandle);
        ASSERT_EQ(recentSerialErrors(), Strings{});
    }
    termios slaveSettings() const {
        termios settings{};
        EXPECT_EQ(tcgetattr(terminal.slave(), &settings), 0);
        return settings;
    }

    PortDirectory ports;
    PseudoTerminal terminal;
    SerialHandle handle = invalidSerialHandle;
};

TEST_F(SerialPort, MissingPortGivesTheInvalidHandleAfterFourHookCalls) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    handle = openSerialPort("\\\\.\\COM5", 9600, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(handle, invalidSerialHandle);
    EXPECT_EQ(recentSerialErrors(), failedOpen);
    // Each with the system's reason: the later steps fail on the invalid handle.
    EXPECT_EQ(recentSerialErrorReasons(),
              (Strings{"CreateFile: No such file or directory", "GetCommState: Bad file descriptor",
                       "SetCommState: Bad file descriptor", "SetCommTimeouts: Bad file descriptor"}));
    const SerialOpenFailure failure = lastSerialOpenFailure();
    EXPECT_EQ(failure.kind, SerialOpenFailure::Kind::noEntry);
    EXPECT_EQ(failure.entry, ports.path() + "/com5");
    EXPECT_EQ(failure.reason, "CreateFile: No such file or directory");
}

TEST_F(SerialPort, InvalidHandleFailsAtOnce) {
    char buffer[100];
    const auto start = Clock::now();
    EXPECT_EQ(readFromSerialPort(invalidSerialHandle, buffer, 99), 0);
    EXPECT_EQ(writeToSerialPort(invalidSerialHandle, "T08,05,09,21,03,14*", 19), 0);
    EXPECT_LT(elapsedMs(start), 50);
    EXPECT_EQ(recentSerialErrors(), (Strings{"ReadFile", "WriteFile"}));
}

// Only a terminal that nobody else holds opens; nothing is ever written to anything else.
TEST_F(SerialPort, RefusesWhatIsNotAFreeTerminal) {
    const std::string file = ports.path() + "/file";
    std::ofstream(file) << "keep me";
    const std::string fifo = ports.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int fifoReader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_NE(fifoReader, -1);

    PseudoTerminal held;
    const int holder = open(held.slavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_NE(holder, -1);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);  // as a serial terminal holds its port

    ports.link("com1", file);
    ports.link("com2", ports.path());
    ports.link("com3", fifo);
    ports.link("com4", ports.path() + "/nowhere");
    ports.link("com6", held.slavePath());

    using Kind = SerialOpenFailure::Kind;
    struct Case {
        const char* name;
        const char* entry;  // in the port folder
        Kind kind;          // what the user is told
        const char* reason;
    } cases[] = {
        {"\\\\.\\COM1", "com1", Kind::notATerminal, "Inappropriate ioctl for device"},
        {"\\\\.\\COM2", "com2", Kind::notATerminal, "Is a directory"},
        {"\\\\.\\COM3", "com3", Kind::notATerminal, "Inappropriate ioctl for device"},
        {"\\\\.\\COM4", "com4", Kind::danglingLink, "No such file or directory"},
        {"\\\\.\\COM6", "com6", Kind::busy, "Device or resource busy"},
        // Names of any other form never reach the file system.
        {"\\\\.\\COM01", nullptr, Kind::other, "Invalid argument"},
        {"\\\\.\\COM256", nullptr, Kind::other, "Invalid argument"},
        {"\\\\.\\COM5/../file", nullptr, Kind::other, "Invalid argument"},
        {"\\\\.\\COM", nullptr, Kind::other, "Invalid argument"},
        {"COM5", nullptr, Kind::other, "Invalid argument"},
        {"/dev/tty", nullptr, Kind::other, "Invalid argument"},
        {"", nullptr, Kind::other, "Invalid argument"},
    };
    for (const auto& c : cases) {
        clearSerialErrors();
        const SerialHandle refused = openSerialPort(c.name, 9600, 0, 0);
        EXPECT_EQ(refused, invalidSerialHandle) << c.name;
        EXPECT_EQ(recentSerialErrors(), failedOpen) << c.name;
        const SerialOpenFailure failure = lastSerialOpenFailure();
        EXPECT_EQ(failure.kind, c.kind) << c.name;
        EXPECT_EQ(failure.entry, c.entry != nullptr ? ports.path() + "/" + c.entry : "") << c.name;
        EXPECT_EQ(failure.reason, std::string("CreateFile: ") + c.reason) << c.name;
        EXPECT_EQ(recentSerialErrorReasons().front(), failure.reason) << c.name;
        EXPECT_EQ(writeToSerialPort(refused, "T08,05,09,21,03,14*", 19), 0);
    }
    EXPECT_EQ(fileText(file), "keep me");
    char none[8];
    EXPECT_EQ(read(fifoReader, none, sizeof none), 0);
    EXPECT_EQ(held.readFor(milliseconds(50)), "");
    close(fifoReader);
    close(holder);
}

// The record keeps the last 32 calls, the newest last: a port that fails for hours costs nothing.
TEST(ErrorRecord, KeepsTheNewest32) {
    clearSerialErrors();
    for (int k = 0; k < 31; ++k) ErrorExit("ReadFile");
    ErrorExit("CreateFile");
    ErrorExit("WriteFile");  // the 33rd
    Strings expected(30, "ReadFile");
    expected.insert(expected.end(), {"CreateFile", "WriteFile"});
    EXPECT_EQ(recentSerialErrors(), expected);
    clearSerialErrors();
    EXPECT_EQ(recentSerialErrors(), Strings{});
}

TEST_F(SerialPort, ClosedPortCanBeOpenedAgain) {
    openTerminal();
    EXPECT_NE(closeSerialPort(handle), 0);
    handle = openSerialPort("\\\\.\\COM5", 9600, 0, 0);
    EXPECT_NE(handle, invalidSerialHandle);
    EXPECT_EQ(recentSerialErrors(), Strings{});
}

// A silent read of n bytes returns nothing after 10 ms per byte asked for, plus 10. Generous above,
// for a loaded machine, but tight enough that a limit of its own (a constant) shows.
TEST_F(SerialPort, SilentReadReturnsNothingAfterItsTotalTimeOut) {
    openTerminal();
    const struct {
        std::int32_t count;
        long atLeast;
        long atMost;
    } cases[] = {{1, 15, 90}, {10, 105, 250}, {99, 995, 1600}};
    for (const auto& c : cases) {
        char buffer[100];
        const auto start = Clock::now();
        EXPECT_EQ(readFromSerialPort(handle, buffer, c.count), 0) << c.count;
        const long took = elapsedMs(start);
        EXPECT_GE(took, c.atLeast) << c.count << " bytes";
        EXPECT_LE(took, c.atMost) << c.count << " bytes";
    }
    EXPECT_EQ(recentSerialErrors(), Strings{});
}

void onSignal(int) {}

// A signal that interrupts the wait (a handler without SA_RESTART) neither ends the read early nor
// counts as a failure: the wait goes on to its deadline.
TEST_F(SerialPort, SignalDuringASilentReadLeavesItsLength) {
    openTerminal();
    struct sigaction action {};
    action.sa_handler = onSignal;  // no SA_RESTART
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGUSR2, &action, &before), 0);
    const pthread_t reader = pthread_self();
    std::thread signaller([reader] {
        std::this_thread::sleep_for(milliseconds(300));
        pthread_kill(reader, SIGUSR2);
    });
    char buffer[100];
    const auto start = Clock::now();
    EXPECT_EQ(readFromSerialPort(handle, buffer, 99), 0);
    const long took = elapsedMs(start);
    signaller.join();
    sigaction(SIGUSR2, &before, nullptr);
    EXPECT_GE(took, 995);
    EXPECT_LE(took, 1600);
    EXPECT_EQ(recentSerialErrors(), Strings{});
}

TEST_F(SerialPort, BurstReturnsWholeAbout50msAfterItsLastByte) {
    openTerminal();
    const std::string burst = "Temp 21.5 C, 48 %\r\n!";
    ASSERT_EQ(burst.size(), 20u);
    Clock::time_point sent;
    std::thread board([&] {
        std::this_thread::sleep_for(milliseconds(200));
        sent = Clock::now();
        terminal.write(burst);
    });
    char buffer[100];
    const std::int32_t got = readFromSerialPort(handle, buffer, 99);
    const long afterBurst = elapsedMs(sent);
    board.join();
    ASSERT_EQ(got, 20);
    EXPECT_EQ(std::string(buffer, 20), burst);
    EXPECT_GE(afterBurst, 45);
    EXPECT_LE(afterBurst, 500);
}

// At 9600 baud a board sends about a byte a millisecond: a line that trickles in for longer than
// the 50 ms gap is still one block, since the gap counts from the last byte taken.
TEST_F(SerialPort, LineThatTricklesInComesAsOneBlock) {
    openTerminal();
    const std::string line = std::string(97, 'a') + "\r\n";
    std::thread board([&] {
        for (const char c : line) {
            terminal.write(std::string(1, c));
            std::this_thread::sleep_for(milliseconds(4));  // some 400 ms in all
        }
    });
    char buffer[100];
    const std::int32_t got = readFromSerialPort(handle, buffer, 99);
    board.join();
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got > 0 ? got : 0)), line);
}

// A board that sends a byte every 30 ms never leaves a 50 ms gap: a read of 10 bytes must still end
// at its total limit, 10 * 10 + 10 = 110 ms, with the bytes so far (about 4), and not when the tenth
// byte comes, some 300 ms on. Generous above for a loaded machine, well short of the tenth byte.
TEST_F(SerialPort, TrickleEndsTheReadAtItsTotalLimit) {
    openTerminal();
    const std::string trickle = "0123456789abcdef";
    std::atomic<bool> stop{false};
    std::thread board([&] {
        for (const char c : trickle) {
            if (stop) break;
            terminal.write(std::string(1, c));
            std::this_thread::sleep_for(milliseconds(30));
        }
    });
    char buffer[100];
    const auto start = Clock::now();
    const std::int32_t got = readFromSerialPort(handle, buffer, 10);
    const long took = elapsedMs(start);
    stop = true;
    board.join();
    EXPECT_GE(got, 1);
    EXPECT_LT(got, 10);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got > 0 ? got : 0)),
              trickle.substr(0, static_cast<std::size_t>(got > 0 ? got : 0)));
    EXPECT_GE(took, 105);
    EXPECT_LE(took, 250);
    EXPECT_EQ(recentSerialErrors(), Strings{});
}

TEST_F(SerialPort, LongBurstComesIn99ByteBlocks) {
    openTerminal();
    terminal.write(std::string(150, 'x'));
    char buffer[100];
    EXPECT_EQ(readFromSerialPort(handle, buffer, 99), 99);
    EXPECT_EQ(readFromSerialPort(handle, buffer, 99), 51);
}

TEST_F(SerialPort, ReadWritesOnlyTheBytesRead) {
    openTerminal();
    terminal.write("0123456789abcdefghij0123456789");
    std::this_thread::sleep_for(milliseconds(50));
    char buffer[100];
    std::memset(buffer, '#', sizeof buffer);
    ASSERT_EQ(readFromSerialPort(handle, buffer, 10), 10);
    EXPECT_EQ(std::string(buffer, 11), "0123456789#");
    std::memset(buffer, '#', sizeof buffer);
    ASSERT_EQ(readFromSerialPort(handle, buffer, 99), 20);
    EXPECT_EQ(std::string(buffer, 21), "abcdefghij0123456789#");
}

TEST_F(SerialPort, EveryByteValuePassesUnchangedBothWays) {
    openTerminal();
    std::string all;
    for (int value = 0; value < 256; ++value) all += static_cast<char>(value);
    all += "\r\n\n\r\x03\x1a\x7f";  // line ends, Ctrl-C, Ctrl-Z, DEL once more

    ASSERT_EQ(writeToSerialPort(handle, all.data(), static_cast<std::int32_t>(all.size())),
              static_cast<std::int32_t>(all.size()));
    EXPECT_EQ(terminal.readFor(milliseconds(200)), all);

    terminal.write(all);
    std::string received;
    char buffer[100];
    for (int reads = 0; reads < 10 && received.size() < all.size(); ++reads) {
        const std::int32_t got = readFromSerialPort(handle, buffer, 99);
        received.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(received, all);
    // No echo went back to the board.
    EXPECT_EQ(terminal.readFor(milliseconds(50)), "");
}

// As a Windows driver has it: the line set, no XON/XOFF (a terminal's default takes the board's
// 0x11 and 0x13 out), and the driver's hardware flow control and modem control kept.
TEST_F(SerialPort, SetsTheLineTurnsXonXoffOffAndKeepsTheDriversOtherControl) {
    termios before = slaveSettings();
    before.c_iflag |= IXON | IXOFF | IXANY;
    before.c_cflag |= HUPCL | CRTSCTS;
    ASSERT_EQ(tcsetattr(terminal.slave(), TCSANOW, &before), 0);

    openTerminal();
    const termios after = slaveSettings();
    EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(after.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(after.c_iflag & (IXON | IXOFF | IXANY), 0u);
    EXPECT_EQ(after.c_cflag & (HUPCL | CRTSCTS), static_cast<tcflag_t>(HUPCL | CRTSCTS));
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(after.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(after.c_oflag & OPOST, 0u);
}

// The line settings the layer asks for, by the Windows codes: a pseudo-terminal keeps no parity and
// no byte size but 8, so this looks at what the layer asked, not at what the terminal kept.
TEST_F(SerialPort, AsksForTheLineByTheWindowsCodes) {
    ports.link("com5", terminal.slavePath());
    struct Case {
        std::int32_t parity;
        std::int32_t stopBits;
        tcflag_t flags;  // of CSIZE, PARENB, PARODD, CMSPAR, CSTOPB
    } cases[] = {
        {0, 0, CS8},                             // NOPARITY, ONESTOPBIT: what the program asks
        {1, 0, CS8 | PARENB | PARODD},           // ODDPARITY
        {2, 0, CS8 | PARENB},                    // EVENPARITY
        {3, 0, CS8 | PARENB | PARODD | CMSPAR},  // MARKPARITY
        {4, 0, CS8 | PARENB | CMSPAR},           // SPACEPARITY
        {0, 2, CS8 | CSTOPB},                    // TWOSTOPBITS
        {0x100, 0x200, CS8},                     // only the low bytes count
    };
    const tcflag_t lineFlags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
    for (const auto& c : cases) {
        {
            const std::lock_guard<std::mutex> lock(askedMutex);
            asked.clear();
        }
        const SerialHandle port = openSerialPort("\\\\.\\COM5", 9600, c.stopBits, c.parity);
        ASSERT_NE(port, invalidSerialHandle);
        termios settings{};
        {
            const std::lock_guard<std::mutex> lock(askedMutex);
            ASSERT_EQ(asked.count(static_cast<int>(port)), 1u) << "parity " << c.parity;
            settings = asked[static_cast<int>(port)];
        }
        closeSerialPort(port);
        EXPECT_EQ(settings.c_cflag & lineFlags, c.flags)
            << "parity " << c.parity << ", stop bits " << c.stopBits;
        EXPECT_NE(settings.c_cflag & CREAD, 0u);
        EXPECT_EQ(cfgetispeed(&settings), static_cast<speed_t>(B9600));
        EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B9600));
        // Raw bytes, both ways, whatever the parity.
        EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(settings.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | INPCK | PARMRK | IXON | IXOFF), 0u);
        EXPECT_EQ(settings.c_oflag & OPOST, 0u);
    }
}

// A pseudo-terminal keeps no parity (its driver forces 8 bits, no parity), but it keeps stop bits.
TEST_F(SerialPort, StopBitsTakeTheWindowsCodes) {
    ports.link("com5", terminal.slavePath());
    struct Case {
        std::int32_t stopBits;
        tcflag_t flags;
    } cases[] = {
        {0, 0},           // ONESTOPBIT
        {2, CSTOPB},      // TWOSTOPBITS
        {0x102, CSTOPB},  // only the low byte counts
    };
    for (const auto& c : cases) {
        clearSerialErrors();
        const SerialHandle port = openSerialPort("\\\\.\\COM5", 9600, c.stopBits, 0);
        ASSERT_NE(port, invalidSerialHandle);
        EXPECT_EQ(recentSerialErrors(), Strings{});
        EXPECT_EQ(slaveSettings().c_cflag & CSTOPB, c.flags) << "stop bits " << c.stopBits;
        closeSerialPort(port);
    }
}

// A rate, parity or stop bits the driver cannot take: the port is still handed over, with the
// settings it had (here a fresh terminal's, which passes whole lines).
TEST_F(SerialPort, RefusedSettingsLeaveThePortOpen) {
    ports.link("com5", terminal.slavePath());
    struct Case {
        std::int32_t baudRate;
        std::int32_t stopBits;
        std::int32_t parity;
    } cases[] = {
        {12345, 0, 0},
        {9600, 1, 0},  // 1.5 stop bits
        {9600, 0, 9},
    };
    for (const auto& c : cases) {
        clearSerialErrors();
        const SerialHandle port = openSerialPort("\\\\.\\COM5", c.baudRate, c.stopBits, c.parity);
        ASSERT_NE(port, invalidSerialHandle);
        EXPECT_EQ(recentSerialErrors(), Strings{"SetCommState"});
        EXPECT_NE(slaveSettings().c_lflag & ICANON, 0u);
        terminal.write("still here\n");
        char buffer[100];
        EXPECT_EQ(readFromSerialPort(port, buffer, 99), 11);
        closeSerialPort(port);
        terminal.readFor(milliseconds(20));  // the fresh terminal's echo
    }
}

TEST_F(SerialPort, StaleInputIsDiscardedAtOpen) {
    ports.link("com5", terminal.slavePath());
    terminal.write("old bytes");
    std::this_thread::sleep_for(milliseconds(50));
    handle = openSerialPort("\\\\.\\COM5", 9600, 0, 0);
    terminal.write("new");
    char buffer[100];
    const std::int32_t got = readFromSerialPort(handle, buffer, 99);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got > 0 ? got : 0)), "new");
}

TEST_F(SerialPort, WriteGivesUpAfterItsTimeLimit) {
    openTerminal();
    // Full through the test's own descriptor of the slave, opened before the port was taken
    // exclusively.
    terminal.fill();
    const auto start = Clock::now();
    EXPECT_LT(writeToSerialPort(handle, "T08,05,09,21,03,14*", 19), 19);
    // 10 ms per byte plus 50: 240 ms.
    const long took = elapsedMs(start);
    EXPECT_GE(took, 235);
    EXPECT_LE(took, 900);
    EXPECT_EQ(recentSerialErrorReasons(), Strings{"WriteFile: Connection timed out"});
}

// What a read would find at once: the bytes the layer has read ahead and those still in the
// terminal; only a look, which reports nothing even on an invalid handle.
TEST_F(SerialPort, TellsTheBytesWaitingWithoutTakingThem) {
    EXPECT_EQ(bytesWaitingOnSerialPort(invalidSerialHandle), 0);
    openTerminal();
    EXPECT_EQ(bytesWaitingOnSerialPort(handle), 0);
    terminal.write(std::string(30, 'w'));
    std::this_thread::sleep_for(milliseconds(50));  // all of it through the terminal
    EXPECT_EQ(bytesWaitingOnSerialPort(handle), 30);
    char buffer[100];
    ASSERT_EQ(readFromSerialPort(handle, buffer, 10), 10);
    EXPECT_EQ(bytesWaitingOnSerialPort(handle), 20);  // read ahead by the layer, not yet handed over
    terminal.write(std::string(5, 'v'));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(bytesWaitingOnSerialPort(handle), 25);
    EXPECT_EQ(readFromSerialPort(handle, buffer, 99), 25);
    EXPECT_EQ(bytesWaitingOnSerialPort(handle), 0);
    EXPECT_EQ(recentSerialErrors(), Strings{});
}

// A write into a full terminal waits for room, within its limit: drained 60 ms later, the terminal
// takes the whole message.
TEST_F(SerialPort, WriteWaitsForRoomWithinItsLimit) {
    openTerminal();
    terminal.fill();
    std::string drained;
    std::thread board([&] {
        std::this_thread::sleep_for(milliseconds(60));
        drained = terminal.readFor(milliseconds(100));
    });
    EXPECT_EQ(writeToSerialPort(handle, "T08,05,09,21,03,14*", 19), 19);
    board.join();
    EXPECT_EQ(recentSerialErrors(), Strings{});
    EXPECT_EQ(drained.substr(drained.size() >= 19 ? drained.size() - 19 : 0), "T08,05,09,21,03,14*");
}

void onWriteSignal(int) {}

// A block many times what a terminal holds goes out in pieces while the board end drains it: each
// piece must go on where the last one ended, and signals without SA_RESTART, which can cut a
// write() short with EINTR, must neither end the write nor count as a failure. Every byte that
// arrives is compared; the block's pattern repeats every 251 bytes, so that a piece resumed from
// the start of the block shows.
TEST_F(SerialPort, LongWriteArrivesWholeWhileTheBoardDrains) {
    struct Case {
        const char* what;
        std::size_t size;
        std::size_t drainChunk;  // bytes taken at a time by the board end
        microseconds drainPause;
        bool signals;  // SIGUSR2 at the writer, as fast as they go, all through the write
    } cases[] = {
        {"drained quickly", 400000, 4096, microseconds(200), false},
        {"drained slowly, under signals", 100000, 512, microseconds(1000), true},
    };
    openTerminal();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clearSerialErrors();
        std::string block(c.size, '\0');
        for (std::size_t k = 0; k < block.size(); ++k) block[k] = static_cast<char>(k % 251);

        std::string arrived;
        std::atomic<bool> writing{true};
        std::thread board([&] {
            // Until all of it has come, or the write has ended and the terminal has read empty for
            // 2 s (a wait that only a lost byte costs). The quiet counts from the first empty read,
            // not from the last byte: a thread put off by a loaded machine looks again before it
            // gives up.
            std::vector<char> chunk(c.drainChunk);
            auto emptySince = Clock::time_point::max();
            while (arrived.size() < block.size()) {
                const ssize_t got = ::read(terminal.master(), chunk.data(), chunk.size());
                if (got > 0) {
                    arrived.append(chunk.data(), static_cast<std::size_t>(got));
                    emptySince = Clock::time_point::max();
                } else if (emptySince == Clock::time_point::max()) {
                    emptySince = Clock::now();
                } else if (!writing && Clock::now() - emptySince >= milliseconds(2000)) {
                    break;
                }
                std::this_thread::sleep_for(c.drainPause);
            }
        });
        struct sigaction action {};
        action.sa_handler = onWriteSignal;  // no SA_RESTART
        struct sigaction before {};
        ASSERT_EQ(sigaction(SIGUSR2, &action, &before), 0);
        const pthread_t writer = pthread_self();
        std::thread signaller([&] {
            while (c.signals && writing) {
                // As fast as they go: one must land inside a write() before it has taken a byte.
                pthread_kill(writer, SIGUSR2);
            }
        });

        const std::int32_t written =
            writeToSerialPort(handle, block.data(), static_cast<std::int32_t>(block.size()));
        writing = false;
        signaller.join();
        board.join();
        sigaction(SIGUSR2, &before, nullptr);

        EXPECT_EQ(written, static_cast<std::int32_t>(block.size()));
        EXPECT_EQ(recentSerialErrors(), Strings{});
        // Compared as far as it came: a short block that matches lost its end, one that differs
        // lost or repeated a piece.
        EXPECT_EQ(arrived.size(), block.size());
        const auto came = static_cast<std::ptrdiff_t>(std::min(arrived.size(), block.size()));
        const auto differ = std::mismatch(arrived.begin(), arrived.begin() + came, block.begin());
        EXPECT_TRUE(differ.first == arrived.begin() + came)
            << "first wrong byte at " << (differ.first - arrived.begin());
    }
}

// Share mode 0: while the layer holds the port, nobody else opens it, whether or not the other
// program takes the serial terminals' lock. Root may open a terminal held with TIOCEXCL, so that
// part needs an ordinary user (scripts/test runs this test as one too).
TEST_F(SerialPort, HeldPortRefusesEveryOtherOpener) {
    openTerminal();
    clearSerialErrors();
    EXPECT_EQ(openSerialPort("\\\\.\\COM5", 9600, 0, 0), invalidSerialHandle);
    EXPECT_EQ(recentSerialErrors(), failedOpen);
    if (geteuid() == 0) GTEST_SKIP() << "as root, a plain open passes TIOCEXCL: run as an ordinary user";
    errno = 0;
    const int other = open(terminal.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_EQ(other, -1);
    EXPECT_EQ(errno, EBUSY);
    if (other != -1) close(other);
}

// A signal that ends the program just as the open has made the port exclusive, or just as the close
// is about to clear it, still leaves the port free: the port is noted as held before the flag is set
// and until it is cleared.
TEST_F(SerialPort, SignalAsTheExclusivityChangesLeavesThePortFree) {
#ifdef TIOCGEXCL
    int exclusive = -1;
    const int wrappedBefore = ioctlsWrapped;
    if (ioctl(terminal.slave(), TIOCGEXCL, &exclusive) != 0)
        GTEST_SKIP() << "this system cannot tell whether a terminal is exclusive (TIOCGEXCL)";
    // A 32-bit glibc with a 64-bit time_t calls __ioctl_time64 instead.
    if (ioctlsWrapped == wrappedBefore)
        GTEST_SKIP() << "this build's ioctl() is not the one the linker wraps";
    ports.link("com5", terminal.slavePath());
    const struct {
        const char* name;
        unsigned long request;
        bool afterIt;
    } moments[] = {{"as the open sets it", TIOCEXCL, true}, {"as the close clears it", TIOCNXCL, false}};
    for (const auto& moment : moments) {
        SCOPED_TRACE(moment.name);
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            releaseSerialPortsAtTheEnd();
            signalAround = static_cast<std::sig_atomic_t>(moment.request);
            signalAfterIt = moment.afterIt ? 1 : 0;
            closeSerialPort(openSerialPort("\\\\.\\COM5", 9600, 0, 0));
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1) << "status " << status;
        exclusive = -1;
        EXPECT_EQ(ioctl(terminal.slave(), TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, 0) << "the port was left exclusive";
    }
#else
    GTEST_SKIP() << "this system cannot tell whether a terminal is exclusive (TIOCGEXCL)";
#endif
}

TEST_F(SerialPort, BytesTakenBeforeTheDeviceWentAreHandedOver) {
    openTerminal();
    terminal.write(std::string(150, 'x'));
    std::this_thread::sleep_for(milliseconds(50));  // all of it through the terminal
    char buffer[100];
    EXPECT_EQ(readFromSerialPort(handle, buffer, 99), 99);
    terminal.hangUp();
    EXPECT_EQ(readFromSerialPort(handle, buffer, 99), 51);
    EXPECT_EQ(readFromSerialPort(handle, buffer, 99), 0);
    EXPECT_EQ(recentSerialErrors(), Strings{"ReadFile"});
}

TEST_F(SerialPort, VanishedDeviceFailsReadsAtOnce) {
    openTerminal();
    terminal.hangUp();
    char buffer[100];
    const auto start = Clock::now();
    EXPECT_EQ(readFromSerialPort(handle, buffer, 99), 0);
    EXPECT_EQ(readFromSerialPort(handle, buffer, 99), 0);
    EXPECT_LT(elapsedMs(start), 500);
    EXPECT_EQ(recentSerialErrors(), (Strings{"ReadFile", "ReadFile"}));
}

}  // namespace

// A port whose device has gone, told apart from one that is only quiet.
namespace {

TEST_F(SerialPort, LostOnlyOnceTheDeviceHasGoneAndItsBytesAreTaken) {
    struct Case {
        const char* name;
        std::string sent;  // by the board first
        int readsBefore;   // reads of 99 bytes while it is there
        bool hangUp;       // then it goes away (the kernel drops what no read took)
        int readsAfter;
        bool lost;
    } cases[] = {
        {"quiet", "", 0, false, 0, false},
        {"bytes waiting", "Temp\r\n", 0, false, 0, false},
        {"bytes read", "Temp\r\n", 1, false, 0, false},
        {"hung up, not read yet", "", 0, true, 0, true},
        {"hung up with bytes read ahead", std::string(150, 'x'), 1, true, 0, false},
        {"hung up, every byte taken", std::string(150, 'x'), 1, true, 1, true},
        {"hung up, then a failed read", std::string(150, 'x'), 1, true, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PseudoTerminal board;
        const std::string number = std::to_string(10 + (&c - cases));
        ports.link("com" + number, board.slavePath());
        const SerialHandle port = openSerialPort(("\\\\.\\COM" + number).c_str(), 9600, 0, 0);
        ASSERT_NE(port, invalidSerialHandle);
        board.write(c.sent);
        std::this_thread::sleep_for(milliseconds(50));  // through the terminal
        char buffer[100];
        for (int k = 0; k < c.readsBefore; ++k) readFromSerialPort(port, buffer, 99);
        if (c.hangUp) board.hangUp();
        for (int k = 0; k < c.readsAfter; ++k) readFromSerialPort(port, buffer, 99);
        EXPECT_EQ(serialPortLost(port), c.lost);
        closeSerialPort(port);
    }
    EXPECT_TRUE(serialPortLost(invalidSerialHandle));
}

// A board plugged in again: the port closed when its device went, and opened anew at the same entry.
TEST_F(SerialPort, PortLostAndClosedOpensAgainOnANewDevice) {
    openTerminal();
    terminal.hangUp();
    char buffer[100];
    EXPECT_EQ(readFromSerialPort(handle, buffer, 99), 0);
    ASSERT_TRUE(serialPortLost(handle));
    closeSerialPort(handle);
    handle = invalidSerialHandle;
    // Meanwhile the link leads nowhere.
    EXPECT_EQ(openSerialPort("\\\\.\\COM5", 9600, 0, 0), invalidSerialHandle);
    EXPECT_EQ(lastSerialOpenFailure().kind, SerialOpenFailure::Kind::danglingLink);

    PseudoTerminal again;
    ASSERT_EQ(std::remove((ports.path() + "/com5").c_str()), 0);
    ports.link("com5", again.slavePath());
    handle = openSerialPort("\\\\.\\COM5", 9600, 0, 0);
    ASSERT_NE(handle, invalidSerialHandle);
    EXPECT_FALSE(serialPortLost(handle));
    again.write("back\r\n");
    EXPECT_EQ(readFromSerialPort(handle, buffer, 99), 6);
    EXPECT_FALSE(serialPortLost(handle));
}

}  // namespace

// The reasons of failed opens, each its own call's.
namespace {

// The record holds older failures (the search's reads of a port that did not open, the ports before
// it): each open that fails must give its own reason, never an earlier call's.
TEST_F(SerialPort, FailedOpenGivesItsOwnReasonWhateverCameBefore) {
    const std::string file = ports.path() + "/file";
    std::ofstream(file) << "no terminal";
    ports.link("com1", file);
    char buffer[100];
    EXPECT_EQ(readFromSerialPort(invalidSerialHandle, buffer, 99), 0);  // "ReadFile: Bad file descriptor"

    const struct {
        const char* name;
        const char* reason;
    } opens[] = {
        {"\\\\.\\COM1", "CreateFile: Inappropriate ioctl for device"},
        {"\\\\.\\COM5", "CreateFile: No such file or directory"},
        {"\\\\.\\COM", "CreateFile: Invalid argument"},
    };
    for (const auto& open : opens) {
        EXPECT_EQ(openSerialPort(open.name, 9600, 0, 0), invalidSerialHandle) << open.name;
        EXPECT_EQ(lastSerialOpenFailure().reason, open.reason) << open.name;
    }
}

// A read's total limit is 10 ms per byte plus its own constant, 10, not the 50 ms gap between
// bytes: a silent read of one byte takes 20 ms, not 60. The shortest of ten, so that a loaded
// machine's late wake-ups do not count.
TEST_F(SerialPort, SilentOneByteReadEndsAtItsOwnConstant) {
    openTerminal();
    long shortest = 1000;
    for (int k = 0; k < 10; ++k) {
        char buffer[1];
        const auto start = Clock::now();
        EXPECT_EQ(readFromSerialPort(handle, buffer, 1), 0);
        shortest = std::min(shortest, elapsedMs(start));
    }
    EXPECT_GE(shortest, 19);
    EXPECT_LE(shortest, 40);
}

}  // namespace
