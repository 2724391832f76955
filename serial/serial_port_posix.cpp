// The serial layer over termios, for Linux and macOS.
//
// A Windows path \\.\COMn opens the entry comN of the port directory: $CLOCK_SETTING_PORT_DIR when
// it is set and not empty, /dev otherwise. The entry is usually a link to the real device
// (/dev/ttyACM0, /dev/ttyUSB0, /dev/cu.usbmodem...). The port behaves as a Windows one does: opened
// exclusively, no line discipline, and reads and writes bounded by the same time-outs.
#include "serial_port.h"

#include "held_ports_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the layer keeps of each open port: its time-outs, as SetCommTimeouts keeps them with the
// handle on Windows, and the bytes read from the device but not yet handed over. Reading ahead
// changes no block: a read still hands over what a Windows driver's buffer would give it, but a
// busy board costs one system call per few thousand bytes instead of one per block.
struct Port {
    SerialTimeouts timeouts{};  // 0 means the limit is not used
    char pending[4096];
    std::size_t begin = 0;
    std::size_t end = 0;
    bool lost = false;  // a read failed for another reason than a time-out
};

std::map<int, Port>& openPorts() {
    static std::map<int, Port> ports;
    return ports;
}

bool isOpenDescriptor(SerialHandle handle) {
    return handle >= 0 && handle <= INT32_MAX && fcntl(static_cast<int>(handle), F_GETFD) != -1;
}

// A port that this layer opened and has not closed; none for anything else.
Port* portOf(SerialHandle handle) {
    if (handle < 0 || handle > INT32_MAX) return nullptr;
    const auto found = openPorts().find(static_cast<int>(handle));
    return found == openPorts().end() ? nullptr : &found->second;
}

SerialOpenFailure lastOpenFailure;

void releaseOpenPortsAtExit() {
    while (!openPorts().empty()) closeSerialPort(openPorts().begin()->first);
}

std::string portFolder() {
    const char* dir = std::getenv("CLOCK_SETTING_PORT_DIR");
    return (dir != nullptr && dir[0] != '\0') ? dir : "/dev";
}

// "\\.\COM5" -> "<port dir>/com5"; nothing for any other form, so that no other path is opened.
std::optional<std::string> devicePathFor(const char* portName) {
    static constexpr char prefix[] = "\\\\.\\COM";
    if (portName == nullptr || std::strncmp(portName, prefix, sizeof prefix - 1) != 0) return {};
    const char* digits = portName + sizeof prefix - 1;
    const std::size_t length = std::strlen(digits);
    if (length == 0 || length > 3 || digits[0] == '0') return {};
    for (std::size_t k = 0; k < length; ++k)
        if (digits[k] < '0' || digits[k] > '9') return {};
    if (std::atoi(digits) > 255) return {};

    return portFolder() + "/com" + digits;
}

// Gives up on an open: what became of the entry, and errno as the system's reason.
int refuseOpen(SerialOpenFailure::Kind kind, int reason) {
    lastOpenFailure.kind = kind;
    errno = reason;
    return -1;
}

// Why open() refused an entry, in the user's terms. An entry that cannot be seen (a folder that this
// user may not search) is one that is not there.
SerialOpenFailure::Kind kindOfFailedOpen(const std::string& path, int reason) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return SerialOpenFailure::Kind::noEntry;
    if (reason == ENOENT)
        return S_ISLNK(info.st_mode) ? SerialOpenFailure::Kind::danglingLink
                                     : SerialOpenFailure::Kind::noEntry;
    // A read-only file or a folder is refused too, but for being no terminal.
    if (stat(path.c_str(), &info) == 0 && !S_ISCHR(info.st_mode))
        return SerialOpenFailure::Kind::notATerminal;
    if (reason == EACCES || reason == EPERM) return SerialOpenFailure::Kind::noPermission;
    if (reason == EBUSY) return SerialOpenFailure::Kind::busy;  // another opener's TIOCEXCL
    return SerialOpenFailure::Kind::other;
}

// CreateFileA with share mode 0: the device must be a terminal, and nobody else may hold it.
int openExclusive(const char* portName) {
    const auto path = devicePathFor(portName);
    if (!path) return refuseOpen(SerialOpenFailure::Kind::other, EINVAL);
    lastOpenFailure.entry = *path;

    // O_NOCTTY: never become our controlling terminal; O_NONBLOCK: never wait for carrier.
    const int fd = ::open(path->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        const int reason = errno;
        return refuseOpen(kindOfFailedOpen(*path, reason), reason);
    }

    // A stray link to a file or a FIFO must never get the time message written into it.
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode) || !isatty(fd)) {
        ::close(fd);
        return refuseOpen(SerialOpenFailure::Kind::notATerminal, ENOTTY);
    }
    // Serial terminals take the same advisory lock; TIOCEXCL keeps out those that do not. A lock
    // refused means another program holds the port, whatever flock's own errno says.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return refuseOpen(SerialOpenFailure::Kind::busy, EBUSY);
    }
    // Noted before the flag is set: a signal that comes between the two still clears it.
    noteHeld(fd);
    if (ioctl(fd, TIOCEXCL) != 0) {
        const int reason = errno;
        noteReleased(fd);
        ::close(fd);
        return refuseOpen(SerialOpenFailure::Kind::other, reason);
    }
    // A freshly opened Windows port holds no stale bytes.
    tcflush(fd, TCIOFLUSH);
    return fd;
}

std::optional<speed_t> speedFor(std::int32_t baudRate) {
    switch (baudRate) {
        case 1200: return B1200;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        default: return {};
    }
}

// The four DCB fields (BaudRate, ByteSize, Parity, StopBits) over what the driver reported, and a
// raw byte transfer, since a Windows port has no line discipline. XON/XOFF goes off, as a Windows
// driver has it unless asked: a terminal's default would take the board's bytes 0x11 and 0x13 out
// of what it sends, and a 0x13 would stop our writes. Hardware flow control (CRTSCTS) and modem
// control (CLOCAL, HUPCL) stay as they were.
bool applyLineSettings(termios& settings, std::int32_t baudRate, std::int32_t stopBits, std::int32_t parity) {
    errno = EINVAL;  // the reason for a setting that this layer refuses itself
    const auto speed = speedFor(baudRate);
    if (!speed) return false;
    if (cfsetispeed(&settings, *speed) != 0 || cfsetospeed(&settings, *speed) != 0) return false;

    // Only the low byte goes into the DCB.
    const int parityCode = parity & 0xFF;
    const int stopCode = stopBits & 0xFF;

    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
#ifdef CMSPAR
    settings.c_cflag &= ~static_cast<tcflag_t>(CMSPAR);
#endif
    settings.c_cflag |= CS8 | CREAD;

    switch (parityCode) {
        case 0: break;                                       // NOPARITY
        case 1: settings.c_cflag |= PARENB | PARODD; break;  // ODDPARITY
        case 2: settings.c_cflag |= PARENB; break;           // EVENPARITY
#ifdef CMSPAR
        case 3: settings.c_cflag |= PARENB | PARODD | CMSPAR; break;  // MARKPARITY
        case 4: settings.c_cflag |= PARENB | CMSPAR; break;           // SPACEPARITY
#endif
        default: return false;
    }
    switch (stopCode) {
        case 0: break;                              // ONESTOPBIT
        case 2: settings.c_cflag |= CSTOPB; break;  // TWOSTOPBITS
        default: return false;                      // 1.5 stop bits do not go with 8 data bits
    }

    settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                               INPCK | IMAXBEL | IXON | IXOFF | IXANY);
#ifdef IUCLC
    settings.c_iflag &= ~static_cast<tcflag_t>(IUCLC);
#endif
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    // Reads wait in poll(), never in the driver.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    return true;
}

int remainingMilliseconds(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Round up, so that the wait never ends just short of the deadline.
    return static_cast<int>(std::chrono::ceil<milliseconds>(left).count());
}

enum class Wait { ready, timedOut, failed };

#if defined(__APPLE__) || defined(CLOCK_SETTING_SELECT_WAIT)
// macOS's poll() cannot wait on a terminal (it answers POLLNVAL at once); select() can. Linux
// builds take this path too with CLOCK_SETTING_SELECT_WAIT, so that the tests run it.
Wait waitFor(int fd, short events, Clock::time_point deadline) {
    if (fd < 0 || fd >= FD_SETSIZE) {  // no room for it in an fd_set
        errno = EMFILE;
        return Wait::failed;
    }
    for (;;) {
        const int timeout = remainingMilliseconds(deadline);
        if (timeout == 0) return Wait::timedOut;
        fd_set readable;
        fd_set writable;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        FD_SET(fd, (events & POLLIN) ? &readable : &writable);
        timeval limit{timeout / 1000, static_cast<suseconds_t>(timeout % 1000) * 1000};
        const int result = select(fd + 1, &readable, &writable, nullptr, &limit);
        if (result < 0) {
            if (errno == EINTR) continue;
            return Wait::failed;
        }
        if (result == 0) continue;  // the loop head decides whether the deadline has passed
        // A device gone shows as ready: the read or write that follows fails.
        return Wait::ready;
    }
}
#else
// Waits until the descriptor is ready for `events` or the deadline passes; signals do not cut it short.
Wait waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const int timeout = remainingMilliseconds(deadline);
        if (timeout == 0) return Wait::timedOut;
        pollfd entry{fd, events, 0};
        const int result = poll(&entry, 1, timeout);
        if (result < 0) {
            if (errno == EINTR) continue;
            return Wait::failed;
        }
        if (result == 0) continue;  // the loop head decides whether the deadline has passed
        if (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) {  // the device has gone
            errno = EIO;
            return Wait::failed;
        }
        return Wait::ready;
    }
}
#endif

}  // namespace

SerialHandle openSerialPort(const char* portName, std::int32_t baudRate, std::int32_t stopBits,
                            std::int32_t parity) {
    lastOpenFailure = SerialOpenFailure{};
    const int fd = openExclusive(portName);
    if (fd == -1) {
        ErrorExit("CreateFile");
        lastOpenFailure.reason = recentSerialErrorReasons().back();
    } else {
        lastOpenFailure.entry.clear();
    }

    // As on Windows, every later step runs on whatever the open gave, and fails on its own.
    termios settings{};
    const bool haveSettings = tcgetattr(fd, &settings) == 0;
    if (!haveSettings) ErrorExit("GetCommState");

    if (!haveSettings || !applyLineSettings(settings, baudRate, stopBits, parity) ||
        tcsetattr(fd, TCSANOW, &settings) != 0)
        ErrorExit("SetCommState");

    if (isOpenDescriptor(fd)) {
        Port& port = openPorts()[fd];
        port = Port{};  // nothing read ahead from whatever had this descriptor before
        port.timeouts = serialTimeouts;
    } else {
        errno = EBADF;
        ErrorExit("SetCommTimeouts");
    }

    return fd;
}

std::int32_t readFromSerialPort(SerialHandle handle, char* buffer, std::int32_t count) {
    std::int32_t bytesRead = 0;
    Port* port = portOf(handle);
    if (port == nullptr || count < 0) {
        errno = port == nullptr ? EBADF : EINVAL;
        ErrorExit("ReadFile");
        return 0;
    }
    const int fd = static_cast<int>(handle);
    const SerialTimeouts& timeouts = port->timeouts;

    const auto start = Clock::now();
    const int total = timeouts.readTotalMultiplier * count + timeouts.readTotalConstant;
    const auto totalDeadline = total > 0 ? start + milliseconds(total) : Clock::time_point::max();
    auto intervalDeadline = Clock::time_point::max();

    // Set when the wait said there are bytes: a read that then finds none means the device has gone.
    bool saidReady = false;
    while (bytesRead < count) {
        if (port->begin < port->end) {
            const std::size_t taken =
                std::min(port->end - port->begin, static_cast<std::size_t>(count - bytesRead));
            std::memcpy(buffer + bytesRead, port->pending + port->begin, taken);
            port->begin += taken;
            bytesRead += static_cast<std::int32_t>(taken);
            // As on Windows, the gap that ends a block counts from the bytes this read has taken.
            if (timeouts.readInterval > 0)
                intervalDeadline = Clock::now() + milliseconds(timeouts.readInterval);
            continue;
        }
        // Take what is there first: a busy board fills a block without a wait.
        const ssize_t got = ::read(fd, port->pending, sizeof port->pending);
        if (got > 0) {
            saidReady = false;
            port->begin = 0;
            port->end = static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // Nothing there (a raw terminal says 0 or EAGAIN): wait for more; the wait tells a device gone.
        const bool nothing = got == 0 || errno == EAGAIN;
        if (got == 0 && saidReady) errno = EIO;
        const Wait wait = nothing && !(got == 0 && saidReady)
                              ? waitFor(fd, POLLIN, std::min(totalDeadline, intervalDeadline))
                              : Wait::failed;
        saidReady = wait == Wait::ready;
        if (wait == Wait::timedOut) break;
        if (wait == Wait::failed) {
            // Bytes already taken are handed over; the next read reports the failure.
            if (bytesRead == 0) ErrorExit("ReadFile");
            port->lost = true;
            break;
        }
    }
    return bytesRead;
}

std::int32_t writeToSerialPort(SerialHandle handle, const char* data, std::int32_t count) {
    std::int32_t bytesWritten = 0;
    const Port* port = portOf(handle);
    if (port == nullptr || count < 0) {
        errno = port == nullptr ? EBADF : EINVAL;
        ErrorExit("WriteFile");
        return 0;
    }
    const SerialTimeouts& timeouts = port->timeouts;
    const int fd = static_cast<int>(handle);

    const int total = timeouts.writeTotalMultiplier * count + timeouts.writeTotalConstant;
    const auto deadline = total > 0 ? Clock::now() + milliseconds(total) : Clock::time_point::max();

    while (bytesWritten < count) {
        const ssize_t put = ::write(fd, data + bytesWritten, static_cast<std::size_t>(count - bytesWritten));
        if (put > 0) {
            bytesWritten += static_cast<std::int32_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno == EAGAIN) {
            const Wait wait = waitFor(fd, POLLOUT, deadline);
            if (wait == Wait::ready) continue;
            errno = wait == Wait::timedOut ? ETIMEDOUT : errno;
        }
        break;  // timed out, or the device refused
    }
    if (bytesWritten < count) ErrorExit("WriteFile");
    return bytesWritten;
}

int closeSerialPort(SerialHandle handle) {
    if (handle < 0 || handle > INT32_MAX) return 0;
    const int fd = static_cast<int>(handle);
    // A pseudo-terminal outlives our descriptor; leave it open to others again. Cleared before the
    // note goes: a signal that comes between the two finds the port and clears it again.
    ioctl(fd, TIOCNXCL);
    if (openPorts().erase(fd) != 0) noteReleased(fd);
    return ::close(fd) == 0 ? 1 : 0;
}

std::int32_t bytesWaitingOnSerialPort(SerialHandle handle) {
    const Port* port = portOf(handle);
    if (port == nullptr) return 0;
    int queued = 0;
    if (ioctl(static_cast<int>(handle), FIONREAD, &queued) != 0 || queued < 0) queued = 0;
    const auto readAhead = static_cast<std::int32_t>(port->end - port->begin);
    return readAhead + queued;
}

bool serialPortLost(SerialHandle handle) {
    Port* port = portOf(handle);
    if (port == nullptr) return true;
    if (port->begin < port->end) return false;
    if (port->lost) return true;
    const int fd = static_cast<int>(handle);
#if defined(__APPLE__) || defined(CLOCK_SETTING_SELECT_WAIT)
    // No poll() here (see waitFor): a hang-up makes the port readable, and the read then fails or
    // finds nothing. Bytes that it finds instead are kept for the next read.
    if (fd >= FD_SETSIZE) return false;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    timeval now{0, 0};
    if (select(fd + 1, &readable, nullptr, nullptr, &now) <= 0) return false;
    const ssize_t got = ::read(fd, port->pending, sizeof port->pending);
    if (got > 0) {
        port->begin = 0;
        port->end = static_cast<std::size_t>(got);
        return false;
    }
    port->lost = got == 0 || (errno != EAGAIN && errno != EINTR);
    return port->lost;
#else
    // A hang-up shows in poll() before any read fails.
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
#endif
}

std::string systemErrorReason() { return std::strerror(errno); }

SerialOpenFailure lastSerialOpenFailure() { return lastOpenFailure; }

std::string serialPortFolder() { return portFolder(); }

void keepStandardDescriptorsOpen() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor: this one, as those below it are open.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened != fd && opened != -1) ::close(opened);
    }
}

void releaseSerialPortsAtTheEnd() {
    // The record of open ports first: then it is destroyed after the handler has run, not before.
    openPorts();
    std::atexit(releaseOpenPortsAtExit);
    releaseHeldPortsAtEndingSignals();
}
