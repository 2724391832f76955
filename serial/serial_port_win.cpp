// The serial layer over the Windows communications API (kernel32).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "serial_port.h"

static_assert(sizeof(DCB) == 28, "the line settings record is 28 bytes");

namespace {

HANDLE asHandle(SerialHandle handle) { return reinterpret_cast<HANDLE>(handle); }

SerialOpenFailure lastOpenFailure;

// The port whose last read failed: its device has gone (the one port open at a time).
HANDLE lostPort = INVALID_HANDLE_VALUE;

}  // namespace

SerialHandle openSerialPort(const char* portName, std::int32_t baudRate, std::int32_t stopBits,
                            std::int32_t parity) {
    lastOpenFailure = SerialOpenFailure{};
    // Share mode 0: nobody else may open the port while we hold it.
    const HANDLE handle =
        CreateFileA(portName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        ErrorExit("CreateFile");
        // The port folder is the system's: the layer cannot say more than the reason.
        lastOpenFailure.kind = SerialOpenFailure::Kind::other;
        lastOpenFailure.reason = recentSerialErrorReasons().back();
    } else if (handle == lostPort) {
        lostPort = INVALID_HANDLE_VALUE;  // a handle value used again
    }

    // Each later step runs on whatever the open gave, and fails on its own.
    DCB settings;
    std::memset(&settings, 0, sizeof settings);
    settings.DCBlength = sizeof settings;
    if (!GetCommState(handle, &settings)) ErrorExit("GetCommState");

    // Exactly these four; flow control, DTR and RTS stay as the driver has them.
    settings.BaudRate = static_cast<DWORD>(baudRate);
    settings.ByteSize = 8;
    settings.StopBits = static_cast<BYTE>(stopBits & 0xFF);
    settings.Parity = static_cast<BYTE>(parity & 0xFF);
    if (!SetCommState(handle, &settings)) ErrorExit("SetCommState");

    COMMTIMEOUTS timeouts;
    std::memset(&timeouts, 0, sizeof timeouts);
    timeouts.ReadIntervalTimeout = static_cast<DWORD>(serialTimeouts.readInterval);
    timeouts.ReadTotalTimeoutMultiplier = static_cast<DWORD>(serialTimeouts.readTotalMultiplier);
    timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(serialTimeouts.readTotalConstant);
    timeouts.WriteTotalTimeoutMultiplier = static_cast<DWORD>(serialTimeouts.writeTotalMultiplier);
    timeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(serialTimeouts.writeTotalConstant);
    if (!SetCommTimeouts(handle, &timeouts)) ErrorExit("SetCommTimeouts");

    return reinterpret_cast<SerialHandle>(handle);
}

std::int32_t readFromSerialPort(SerialHandle handle, char* buffer, std::int32_t count) {
    DWORD bytesRead = 0;
    if (count < 0) SetLastError(ERROR_INVALID_PARAMETER);
    if (count < 0 || !ReadFile(asHandle(handle), buffer, static_cast<DWORD>(count), &bytesRead, nullptr)) {
        ErrorExit("ReadFile");
        if (count >= 0) lostPort = asHandle(handle);
        return 0;
    }
    return static_cast<std::int32_t>(bytesRead);
}

std::int32_t writeToSerialPort(SerialHandle handle, const char* data, std::int32_t count) {
    DWORD bytesWritten = 0;
    if (count < 0) SetLastError(ERROR_INVALID_PARAMETER);
    if (count < 0 || !WriteFile(asHandle(handle), data, static_cast<DWORD>(count), &bytesWritten, nullptr)) {
        ErrorExit("WriteFile");
        return 0;
    }
    // A write that times out still succeeds, with fewer bytes: the message did not go out whole.
    if (static_cast<std::int32_t>(bytesWritten) < count) {
        SetLastError(ERROR_TIMEOUT);
        ErrorExit("WriteFile");
    }
    return static_cast<std::int32_t>(bytesWritten);
}

int closeSerialPort(SerialHandle handle) {
    if (asHandle(handle) == lostPort) lostPort = INVALID_HANDLE_VALUE;
    return CloseHandle(asHandle(handle)) ? 1 : 0;
}

std::int32_t bytesWaitingOnSerialPort(SerialHandle handle) {
    DWORD errors = 0;
    COMSTAT status;
    std::memset(&status, 0, sizeof status);
    if (!ClearCommError(asHandle(handle), &errors, &status)) return 0;
    return static_cast<std::int32_t>(status.cbInQue);
}

bool serialPortLost(SerialHandle handle) {
    if (asHandle(handle) == lostPort) return true;
    DWORD errors = 0;
    COMSTAT status;
    std::memset(&status, 0, sizeof status);
    return !ClearCommError(asHandle(handle), &errors, &status);
}

std::string systemErrorReason() {
    const DWORD code = GetLastError();
    char text[256] = "";
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        code, 0, text, sizeof text, nullptr);
    std::string reason(text, length);
    while (!reason.empty() &&
           (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ' || reason.back() == '.'))
        reason.pop_back();
    char number[24];
    std::snprintf(number, sizeof number, "error %lu", static_cast<unsigned long>(code));
    reason = reason.empty() ? number : reason + " (" + number + ")";
    // The layer's next step may look at the code again.
    SetLastError(code);
    return reason;
}

SerialOpenFailure lastSerialOpenFailure() { return lastOpenFailure; }

std::string serialPortFolder() { return {}; }

namespace {

// Whether a standard handle leads nowhere: none at all, or one that fails even a write of nothing
// (Wine hands such a handle to a program started with its descriptor closed).
bool leadsNowhere(DWORD which, bool written) {
    const HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return true;
    DWORD bytesWritten = 0;
    return written && !WriteFile(handle, "", 0, &bytesWritten, nullptr) &&
           GetLastError() == ERROR_INVALID_HANDLE;
}

}  // namespace

void keepStandardDescriptorsOpen() {
    // Without a standard handle the C library's stream fails every write: the null device instead,
    // so that the text goes nowhere and the run goes on, as on other systems.
    if (leadsNowhere(STD_INPUT_HANDLE, false)) std::freopen("NUL", "r", stdin);
    if (leadsNowhere(STD_OUTPUT_HANDLE, true)) std::freopen("NUL", "w", stdout);
    if (leadsNowhere(STD_ERROR_HANDLE, true)) std::freopen("NUL", "w", stderr);
}

namespace {

// Ctrl-C and Ctrl-Break end the program as the system's own handler does on Windows, with
// STATUS_CONTROL_C_EXIT, which a script tells from a STOP's 0; Wine's own handler ends with 0. The
// system frees the port with the process's other handles.
BOOL WINAPI endAsControlCWould(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace

void releaseSerialPortsAtTheEnd() { SetConsoleCtrlHandler(endAsControlCWould, TRUE); }
