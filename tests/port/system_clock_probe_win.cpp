// system_clock_probe: which of kernel32's clocks the program's clock reads, for a test under Wine.
// Under Wine the coarse GetSystemTimeAsFileTime changes as often as the precise one, so only the
// calls tell them apart: the build wraps GetProcAddress and GetSystemTimeAsFileTime
// (-Wl,--wrap=...), and the probe counts the reads of each. Prints one line per fault and ends with
// status 1 if there is any; "ok" and status 0 otherwise.
//   system_clock_probe       as the system is: GetSystemTimePreciseAsFileTime is there
//   system_clock_probe 7     as on Windows 7, which has no GetSystemTimePreciseAsFileTime
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "system_clock.h"

namespace {

using FileTimeReader = void(WINAPI*)(LPFILETIME);

bool windows7 = false;
FileTimeReader realPrecise = nullptr;
int preciseReads = 0;
int coarseReads = 0;

void WINAPI countedPrecise(LPFILETIME now) {
    ++preciseReads;
    realPrecise(now);
}

int faults = 0;
void fault(const std::string& what) {
    std::printf("%s\n", what.c_str());
    ++faults;
}

void expectEqual(const char* what, int got, int wanted) {
    if (got != wanted)
        fault(std::string(what) + ": " + std::to_string(got) + ", wanted " + std::to_string(wanted));
}

}  // namespace

extern "C" {
FARPROC WINAPI __real_GetProcAddress(HMODULE, LPCSTR);
void WINAPI __real_GetSystemTimeAsFileTime(LPFILETIME);

FARPROC WINAPI __wrap_GetProcAddress(HMODULE module, LPCSTR name) {
    const FARPROC found = __real_GetProcAddress(module, name);
    // A name below 64 K is an ordinal, not a string.
    if (reinterpret_cast<ULONG_PTR>(name) >> 16 == 0 ||
        std::strcmp(name, "GetSystemTimePreciseAsFileTime") != 0)
        return found;
    if (windows7 || found == nullptr) return nullptr;
    realPrecise = reinterpret_cast<FileTimeReader>(reinterpret_cast<void (*)()>(found));
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&countedPrecise));
}

void WINAPI __wrap_GetSystemTimeAsFileTime(LPFILETIME now) {
    ++coarseReads;
    __real_GetSystemTimeAsFileTime(now);
}
}

int main(int argc, char** argv) {
    windows7 = argc == 2 && std::strcmp(argv[1], "7") == 0;
    const int reads = 100;
    std::int64_t last = 0;
    for (int k = 0; k < reads; ++k) last = systemTimeMicroseconds();
    const int preciseWanted = windows7 ? 0 : reads;
    expectEqual("GetSystemTimePreciseAsFileTime reads", preciseReads, preciseWanted);
    expectEqual("GetSystemTimeAsFileTime reads", coarseReads, reads - preciseWanted);

    // The UTC time since 1970, as the C library has it, a second apart at most.
    const std::int64_t seconds = last / 1000000 - static_cast<std::int64_t>(std::time(nullptr));
    if (seconds < -1 || seconds > 1) fault("systemTimeMicroseconds: " + std::to_string(seconds) + " s off");

    if (faults == 0) std::printf("ok\n");
    return faults == 0 ? 0 : 1;
}
