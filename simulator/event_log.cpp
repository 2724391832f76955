/*
 * Appends timestamped lines to a file; a null file_, from an empty path or a failed open, turns
 * every call of at into a no-op.
 */
#include "event_log.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>

EventLog::EventLog(const std::string& path, long long startMicroseconds)
    : file_(path.empty() ? nullptr : std::fopen(path.c_str(), "a")), start_(startMicroseconds) {
    if (!path.empty() && file_ == nullptr)
        std::fprintf(stderr, "simulator_bridge: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
}

EventLog::~EventLog() {
    if (file_ != nullptr) std::fclose(file_);
}

void EventLog::at(double seconds, const char* format, ...) {
    if (file_ == nullptr) return;
    const long long utc = start_ + std::llround(seconds * 1e6);
    // The fraction is padded to six digits: 2000050 microseconds print as 2.000050.
    std::fprintf(file_, "%lld.%06lld ", utc / 1000000, utc % 1000000);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(file_, format, arguments);
    va_end(arguments);
    std::fputc('\n', file_);
    std::fflush(file_);
}
