// serial_port.h - the program's only door to a serial port.
//
//   openSerialPort      open a COM port by its device path (\\.\COMn), exclusively, at the given
//                       baud rate, 8 data bits, parity and stop bits given as Windows codes, with
//                       the read and write time-outs below; the invalid handle if it cannot be opened
//   readFromSerialPort  read one block of at most `count` bytes; 0 when nothing came or on failure
//   writeToSerialPort   write `count` bytes; the number written, 0 on failure
//   closeSerialPort     release the port; non-zero on success
//   ErrorExit           the hook that every failed system call of the first three is reported to
//   bytesWaitingOnSerialPort   how many received bytes a read would find at once
//
// Time-outs, the same on every system: a read of n bytes returns as soon as n bytes have arrived,
// or once a byte has come and 50 ms pass without another, or 10 * n + 10 ms after it began. A write
// of n bytes gets at most 10 * n + 50 ms.
//
// Nothing here prints or ends the program: a failure shows only in the returned value and in the
// calls to ErrorExit, which tests can read back through recentSerialErrors().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A Windows HANDLE or a POSIX file descriptor, widened to one integer type.
using SerialHandle = std::intptr_t;

// INVALID_HANDLE_VALUE on Windows, -1 as a descriptor elsewhere.
constexpr SerialHandle invalidSerialHandle = -1;

SerialHandle openSerialPort(const char* portName, std::int32_t baudRate, std::int32_t stopBits,
                            std::int32_t parity);
std::int32_t readFromSerialPort(SerialHandle handle, char* buffer, std::int32_t count);
std::int32_t writeToSerialPort(SerialHandle handle, const char* data, std::int32_t count);
int closeSerialPort(SerialHandle handle);

// Called with the name of the Windows call that failed ("CreateFile", "GetCommState",
// "SetCommState", "SetCommTimeouts", "ReadFile", "WriteFile"). Prints nothing and returns.
void ErrorExit(const char* functionName);

// The last calls to ErrorExit, oldest first (at most the last 32, so that a port that fails for
// hours costs no memory), and a way to start afresh.
std::vector<std::string> recentSerialErrors();
void clearSerialErrors();

// The bytes received and not yet read, without waiting; 0 on an invalid handle or when the system
// cannot tell. Only a look: nothing is reported to ErrorExit.
std::int32_t bytesWaitingOnSerialPort(SerialHandle handle);
