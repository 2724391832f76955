// serial_write_probe: the Windows serial layer's write, alone, for a test under Wine: opens
// \\.\COMn, writes the 19 bytes of a time message, and prints the calls that the open reported to
// the error hook, how many bytes went, how long the write took (ms), and the calls it reported.
//   serial_write_probe N
#include <chrono>
#include <cstdio>
#include <string>

#include "serial_port.h"

namespace {

// The calls reported to the error hook so far, "-" for none.
std::string reportedErrors() {
    std::string errors;
    for (const auto& name : recentSerialErrors()) errors += (errors.empty() ? "" : ",") + name;
    return errors.empty() ? "-" : errors;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string port = std::string("\\\\.\\COM") + argv[1];
    const SerialHandle handle = openSerialPort(port.c_str(), 9600, 0, 0);
    const std::string openErrors = reportedErrors();
    clearSerialErrors();
    const auto start = std::chrono::steady_clock::now();
    const std::int32_t written = writeToSerialPort(handle, "T08,05,09,21,03,14*", 19);
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("%s %d %lld %s\n", openErrors.c_str(), written,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                reportedErrors().c_str());
    closeSerialPort(handle);
    return 0;
}
