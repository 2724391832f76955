// The clock on Linux and macOS.
#include "system_clock.h"

#include <chrono>
#include <thread>

// On 32-bit Linux the build asks for _TIME_BITS=64: the time message and the stamps must stay
// right after 19 January 2038.
static_assert(sizeof(std::time_t) >= 8, "a 32-bit time_t ends in January 2038");

std::int64_t systemTimeMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

int systemMillisecondOfMinute() { return static_cast<int>(systemTimeMicroseconds() / 1000 % 60000); }

std::tm localTimeOf(std::time_t when) {
    // Not localtime(): glibc's looks at /etc/localtime again on every call, a system call per block.
    std::tm local{};
    localtime_r(&when, &local);
    return local;
}

void sleepMilliseconds(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
