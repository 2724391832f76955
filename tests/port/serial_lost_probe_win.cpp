// serial_lost_probe: whether the Windows serial layer tells a port gone when only one of its two
// signs shows, for a test under Wine. On a gone terminal Wine fails both ReadFile and ClearCommError;
// a Windows driver may fail one and not the other. The build wraps both
// (-Wl,--wrap=ReadFile,--wrap=ClearCommError), so that either can fail while the port is still there.
// Prints one line per fault and ends with status 1 if there is any; "ok" and status 0 otherwise.
//   serial_lost_probe N      opens \\.\COMN, a quiet port
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <string>

#include "serial_port.h"

namespace {

bool readFails = false;
bool clearCommErrorFails = false;

int faults = 0;
void fault(const std::string& what) {
    std::printf("%s\n", what.c_str());
    ++faults;
}

}  // namespace

extern "C" {
BOOL WINAPI __real_ReadFile(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
BOOL WINAPI __real_ClearCommError(HANDLE, LPDWORD, LPCOMSTAT);

// A USB serial driver whose device has gone answers ERROR_ACCESS_DENIED or ERROR_GEN_FAILURE.
BOOL WINAPI __wrap_ReadFile(HANDLE handle, LPVOID buffer, DWORD count, LPDWORD done,
                            LPOVERLAPPED overlapped) {
    if (!readFails) return __real_ReadFile(handle, buffer, count, done, overlapped);
    *done = 0;
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
}

BOOL WINAPI __wrap_ClearCommError(HANDLE handle, LPDWORD errors, LPCOMSTAT status) {
    if (!clearCommErrorFails) return __real_ClearCommError(handle, errors, status);
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string port = std::string("\\\\.\\COM") + argv[1];
    const struct {
        const char* name;
        bool readFails, clearCommErrorFails, lost;
    } cases[] = {
        {"both work", false, false, false},
        {"a read fails, ClearCommError works", true, false, true},
        {"reads work, ClearCommError fails", false, true, true},
    };
    for (const auto& c : cases) {
        const SerialHandle handle = openSerialPort(port.c_str(), 9600, 0, 0);
        if (handle == invalidSerialHandle) {
            fault(std::string(c.name) + ": the port did not open");
            continue;
        }
        readFails = c.readFails;
        clearCommErrorFails = c.clearCommErrorFails;
        char buffer[1];
        readFromSerialPort(handle, buffer, 1);  // the port is quiet: nothing comes
        if (serialPortLost(handle) != c.lost)
            fault(std::string(c.name) +
                  (c.lost ? ": the port was not told gone" : ": the port was told gone"));
        readFails = clearCommErrorFails = false;
        closeSerialPort(handle);
    }
    if (faults == 0) std::printf("ok\n");
    return faults == 0 ? 0 : 1;
}
