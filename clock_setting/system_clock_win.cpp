// The clock on Windows (kernel32).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "system_clock.h"

namespace {

using FileTimeReader = void(WINAPI*)(LPFILETIME);

// GetSystemTimePreciseAsFileTime where the system has it (Windows 8 and later); Windows 7 has
// only GetSystemTimeAsFileTime, which moves in steps of the timer tick (up to 15.6 ms).
FileTimeReader fileTimeReader() {
    const HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    const FARPROC precise =
        kernel32 != nullptr ? GetProcAddress(kernel32, "GetSystemTimePreciseAsFileTime") : nullptr;
    if (precise == nullptr) return &GetSystemTimeAsFileTime;
    // Through void (*)(), which converts to any function pointer without a warning.
    return reinterpret_cast<FileTimeReader>(reinterpret_cast<void (*)()>(precise));
}

// 100 ns steps between 1601-01-01 and 1970-01-01.
constexpr std::int64_t fileTimeAt1970 = 116444736000000000;

}  // namespace

std::int64_t systemTimeMicroseconds() {
    static const FileTimeReader readFileTime = fileTimeReader();
    FILETIME now;
    readFileTime(&now);
    const std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    return (ticks - fileTimeAt1970) / 10;
}

int systemMillisecondOfMinute() { return static_cast<int>(systemTimeMicroseconds() / 1000 % 60000); }

std::tm localTimeOf(std::time_t when) { return *std::localtime(&when); }

void sleepMilliseconds(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }
