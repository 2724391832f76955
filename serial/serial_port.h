// serial_port.h - the program's only door to a serial port.
//
//   openSerialPort      open a COM port by its device path (\\.\COMn), exclusively, at the given
//                       baud rate, 8 data bits, parity and stop bits given as Windows codes, with
//                       the time-outs of serialTimeouts; the invalid handle if it cannot be opened
//   readFromSerialPort  read one block of at most `count` bytes; 0 when nothing came or on failure
//   writeToSerialPort   write `count` bytes; the number written, 0 on failure
//   closeSerialPort     release the port; non-zero on success
//   ErrorExit           the hook that every failed system call of the first three is reported to
//   bytesWaitingOnSerialPort   how many received bytes a read would find at once
//   serialPortLost      whether the port's device has gone (unplugged, hung up)
//   lastSerialOpenFailure      why the last open failed, in words for the user
//   keepStandardDescriptorsOpen   the null device on a closed descriptor 0, 1 or 2, before any open
//   releaseSerialPortsAtTheEnd    ports still open are freed when the program exits or is signalled
//
// Nothing here prints or ends the program (but for the signals of releaseSerialPortsAtTheEnd): a failure
// shows only in the returned value and in the calls to ErrorExit, which tests and the trace read back, each
// with the system's reason.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A Windows HANDLE or a POSIX file descriptor, widened to one integer type.
using SerialHandle = std::intptr_t;

// INVALID_HANDLE_VALUE on Windows, -1 as a descriptor elsewhere.
constexpr SerialHandle invalidSerialHandle = -1;

// The port's time-outs, in milliseconds, the fields of Windows' COMMTIMEOUTS, the same on every
// system. A read of n bytes returns as soon as n bytes have arrived; or once a byte has come and
// readInterval passes without another; or readTotalMultiplier * n + readTotalConstant after it
// began, with whatever came. A write of n bytes gets writeTotalMultiplier * n + writeTotalConstant.
struct SerialTimeouts {
    int readInterval;
    int readTotalMultiplier;
    int readTotalConstant;
    int writeTotalMultiplier;
    int writeTotalConstant;
};
constexpr SerialTimeouts serialTimeouts{50, 10, 10, 10, 50};

// The program's reads: blocks of 99 bytes, its 100-byte buffer less the NUL that ends the text, and
// the longest such a read lasts.
constexpr std::int32_t blockReadBytes = 99;
constexpr int blockReadMilliseconds =
    serialTimeouts.readTotalMultiplier * blockReadBytes + serialTimeouts.readTotalConstant;
// A silent read lasts a second: the search's pacing and the monitor's schedule count on it.
static_assert(blockReadMilliseconds == 1000, "a silent read of a block lasts a second");

SerialHandle openSerialPort(const char* portName, std::int32_t baudRate, std::int32_t stopBits,
                            std::int32_t parity);
std::int32_t readFromSerialPort(SerialHandle handle, char* buffer, std::int32_t count);
std::int32_t writeToSerialPort(SerialHandle handle, const char* data, std::int32_t count);
int closeSerialPort(SerialHandle handle);

// Called with the name of the Windows call that failed ("CreateFile", "GetCommState",
// "SetCommState", "SetCommTimeouts", "ReadFile", "WriteFile"), right after it failed, so that the
// system's reason (errno; GetLastError on Windows) is still there to keep. Prints nothing and returns.
void ErrorExit(const char* functionName);

// The last calls to ErrorExit, oldest first (at most the last 32, so that a port that fails for
// hours costs no memory): their names, the same with the system's reason ("CreateFile: Permission
// denied"), and a way to start afresh.
std::vector<std::string> recentSerialErrors();
std::vector<std::string> recentSerialErrorReasons();
void clearSerialErrors();

// The system's reason for the call that just failed: strerror(errno), or GetLastError's text and
// number on Windows.
std::string systemErrorReason();

// The bytes received and not yet read, without waiting; 0 on an invalid handle or when the system
// cannot tell. Only a look: nothing is reported to ErrorExit.
std::int32_t bytesWaitingOnSerialPort(SerialHandle handle);

// Whether the device behind an open port has gone: a read failed for another reason than a
// time-out (EIO, a hang-up; a failed ReadFile or ClearCommError on Windows), and nothing read is
// left to hand over. True for a handle that is not open. Only a look: nothing goes to ErrorExit.
bool serialPortLost(SerialHandle handle);

// Why the last openSerialPort gave the invalid handle. On Linux and macOS the port is an entry of the
// layer's own port folder, and the layer tells what became of it; on Windows only the reason.
struct SerialOpenFailure {
    enum class Kind {
        none,          // it opened
        noEntry,       // no entry comN in the port folder
        danglingLink,  // a link to something that is not there (a board unplugged)
        notATerminal,  // a file, a folder, a FIFO...
        noPermission,  // a terminal that this user may not open
        busy,          // held by another program
        other,         // anything else; on Windows, every failure
    };
    Kind kind = Kind::none;
    std::string entry;   // the entry tried ("/dev/com5"); empty on Windows
    std::string reason;  // the system's reason, as for ErrorExit ("CreateFile: Permission denied")
};
SerialOpenFailure lastSerialOpenFailure();

// Where \\.\COMn is looked for: $CLOCK_SETTING_PORT_DIR when it is set and not empty, /dev
// otherwise; empty on Windows, whose ports are the system's own.
std::string serialPortFolder();

// Opens the null device on each of descriptors 0, 1 and 2 that is closed, so that a port opened
// later never takes the place of standard input, output or error (and gets the program's own text
// written into it). On Windows, whose ports never take a standard handle's place, the null device
// on a standard stream whose handle leads nowhere, so that the run goes on as elsewhere.
void keepStandardDescriptorsOpen();

// From this call on, a port still open when the program exits, or when a signal ends it (any whose
// default action ends the process, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM..., but one
// ignored or handled already when it is called), is freed first: its exclusivity cleared, as a
// pseudo-terminal whose other end stays open would keep it, and closed. The signal then ends the
// program as it would have. Call it once, before the first open. On Windows the system frees the
// handles, and Ctrl-C or Ctrl-Break ends the program with STATUS_CONTROL_C_EXIT, as the system's own
// console handler does.
void releaseSerialPortsAtTheEnd();
