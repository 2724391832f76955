// serial_open_failure_probe: what the Windows layer tells of a port that did not open, once other
// calls have failed before it, for a test under Wine: a read on the invalid handle, then the open of
// \\.\COMN, which must not be there. Prints the failure's entry (none on Windows) and reason, a line
// each.
//   serial_open_failure_probe N
#include <cstdio>
#include <string>

#include "serial_port.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    char buffer[100];
    readFromSerialPort(invalidSerialHandle, buffer, 99);  // an earlier failure, in the record
    const std::string port = std::string("\\\\.\\COM") + argv[1];
    if (openSerialPort(port.c_str(), 9600, 0, 0) != invalidSerialHandle) return 2;
    const SerialOpenFailure failure = lastSerialOpenFailure();
    std::printf("%s\n%s\n", failure.entry.c_str(), failure.reason.c_str());
    return 0;
}
