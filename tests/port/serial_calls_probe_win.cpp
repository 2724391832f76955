// serial_calls_probe: the Windows serial layer's open, with its kernel32 calls recorded on the way
// (the build wraps them: -Wl,--wrap=CreateFileA,...), for a test under Wine. Wine cannot show these
// faults itself: it lets a second process open a port held with share mode 0, takes even parity on
// a pseudo-terminal and refuses a byte size of 7. Prints one line per fault and ends with status 1
// if there is any; "ok" and status 0 otherwise.
//   serial_calls_probe N      opens \\.\COMN
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "serial_port.h"

namespace {

struct CreateCall {
    bool made = false;
    std::string name;
    DWORD access = 0, share = 0, disposition = 0, flags = 0;
    bool security = false, templateFile = false;
} createCall;

int getCalls = 0, setCalls = 0, timeoutCalls = 0;
DCB passedToGet;  // what the layer handed GetCommState
DCB reported;     // what GetCommState gave the layer
DCB passedToSet;
COMMTIMEOUTS passedTimeouts;

int faults = 0;
void fault(const std::string& what) {
    std::printf("%s\n", what.c_str());
    ++faults;
}

template <typename T>
void expectEqual(const char* field, T got, T wanted) {
    if (got != wanted)
        fault(std::string(field) + ": " + std::to_string(static_cast<unsigned long>(got)) + ", wanted " +
              std::to_string(static_cast<unsigned long>(wanted)));
}

}  // namespace

extern "C" {
HANDLE WINAPI __real_CreateFileA(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
BOOL WINAPI __real_GetCommState(HANDLE, LPDCB);
BOOL WINAPI __real_SetCommState(HANDLE, LPDCB);
BOOL WINAPI __real_SetCommTimeouts(HANDLE, LPCOMMTIMEOUTS);

HANDLE WINAPI __wrap_CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                 DWORD disposition, DWORD flags, HANDLE templateFile) {
    createCall = {
        true, name, access, share, disposition, flags, security != nullptr, templateFile != nullptr};
    return __real_CreateFileA(name, access, share, security, disposition, flags, templateFile);
}

BOOL WINAPI __wrap_GetCommState(HANDLE handle, LPDCB settings) {
    ++getCalls;
    passedToGet = *settings;
    const BOOL result = __real_GetCommState(handle, settings);
    // A driver whose settings are none of the layer's: hardware flow control and DTR handshake on,
    // odd limits and characters, 7 bits with even parity and two stop bits. The layer must set its
    // four fields and keep every other one.
    settings->fOutxCtsFlow = TRUE;
    settings->fOutxDsrFlow = TRUE;
    settings->fDtrControl = DTR_CONTROL_HANDSHAKE;
    settings->fRtsControl = RTS_CONTROL_TOGGLE;
    settings->fOutX = TRUE;
    settings->fInX = TRUE;
    settings->fParity = TRUE;
    settings->XonLim = 1234;
    settings->XoffLim = 4321;
    settings->XonChar = 0x12;
    settings->XoffChar = 0x14;
    settings->ErrorChar = '?';
    settings->EofChar = 0x1A;
    settings->EvtChar = '!';
    settings->BaudRate = 115200;
    settings->ByteSize = 7;
    settings->Parity = EVENPARITY;
    settings->StopBits = TWOSTOPBITS;
    reported = *settings;
    return result;
}

BOOL WINAPI __wrap_SetCommState(HANDLE handle, LPDCB settings) {
    ++setCalls;
    passedToSet = *settings;
    return __real_SetCommState(handle, settings);
}

BOOL WINAPI __wrap_SetCommTimeouts(HANDLE handle, LPCOMMTIMEOUTS timeouts) {
    ++timeoutCalls;
    passedTimeouts = *timeouts;
    return __real_SetCommTimeouts(handle, timeouts);
}
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string port = std::string("\\\\.\\COM") + argv[1];
    const SerialHandle handle = openSerialPort(port.c_str(), 9600, 0, 0);
    if (handle != invalidSerialHandle) closeSerialPort(handle);

    expectEqual("CreateFileA calls", createCall.made ? 1 : 0, 1);
    if (createCall.name != port) fault("CreateFileA path: " + createCall.name);
    expectEqual<DWORD>("CreateFileA access", createCall.access, GENERIC_READ | GENERIC_WRITE);
    expectEqual<DWORD>("CreateFileA share mode", createCall.share, 0);
    expectEqual("CreateFileA security attributes", createCall.security ? 1 : 0, 0);
    expectEqual<DWORD>("CreateFileA disposition", createCall.disposition, OPEN_EXISTING);
    expectEqual<DWORD>("CreateFileA flags", createCall.flags, 0);
    expectEqual("CreateFileA template", createCall.templateFile ? 1 : 0, 0);

    expectEqual("GetCommState calls", getCalls, 1);
    // Zeroed, with only its length set, so that a driver that fills in less leaves no garbage.
    DCB zeroed;
    std::memset(&zeroed, 0, sizeof zeroed);
    zeroed.DCBlength = sizeof zeroed;
    if (std::memcmp(&passedToGet, &zeroed, sizeof zeroed) != 0) fault("GetCommState: not given a zeroed DCB");

    expectEqual("SetCommState calls", setCalls, 1);
    expectEqual<DWORD>("DCB BaudRate", passedToSet.BaudRate, 9600);
    expectEqual<BYTE>("DCB ByteSize", passedToSet.ByteSize, 8);
    expectEqual<BYTE>("DCB Parity", passedToSet.Parity, NOPARITY);
    expectEqual<BYTE>("DCB StopBits", passedToSet.StopBits, ONESTOPBIT);
    // Every other byte as GetCommState reported it: flow control, DTR and RTS untouched.
    DCB kept = passedToSet;
    kept.BaudRate = reported.BaudRate;
    kept.ByteSize = reported.ByteSize;
    kept.Parity = reported.Parity;
    kept.StopBits = reported.StopBits;
    const auto* keptBytes = reinterpret_cast<const unsigned char*>(&kept);
    const auto* reportedBytes = reinterpret_cast<const unsigned char*>(&reported);
    for (std::size_t k = 0; k < sizeof kept; ++k)
        if (keptBytes[k] != reportedBytes[k])
            fault("DCB byte " + std::to_string(k) + ": " + std::to_string(keptBytes[k]) + ", reported " +
                  std::to_string(reportedBytes[k]));

    expectEqual("SetCommTimeouts calls", timeoutCalls, 1);
    expectEqual<DWORD>("ReadIntervalTimeout", passedTimeouts.ReadIntervalTimeout, 50);
    expectEqual<DWORD>("ReadTotalTimeoutMultiplier", passedTimeouts.ReadTotalTimeoutMultiplier, 10);
    expectEqual<DWORD>("ReadTotalTimeoutConstant", passedTimeouts.ReadTotalTimeoutConstant, 10);
    expectEqual<DWORD>("WriteTotalTimeoutMultiplier", passedTimeouts.WriteTotalTimeoutMultiplier, 10);
    expectEqual<DWORD>("WriteTotalTimeoutConstant", passedTimeouts.WriteTotalTimeoutConstant, 50);

    if (faults == 0) std::printf("ok\n");
    return faults == 0 ? 0 : 1;
}
