/*
 * Sends formatted text and raw bytes to standard output through stdio, checking write and flush on
 * each call; either failure leads to one shared exit.
 */
#include "console.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void endOnFailedOutput() {
    // Saved first, because the fprintf below may change errno.
    const int reason = errno;
    std::fprintf(stderr, "ERREUR ! sortie standard impossible " A_GRAVE " " E_ACUTE "crire (%s)\n",
                 std::strerror(reason));
    // exit() frees the ports still open (releaseSerialPortsAtTheEnd).
    std::exit(outputFailedStatus);
}

}  // namespace

void say(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int written = std::vprintf(format, arguments);
    va_end(arguments);
    // The flush comes first so it runs even after a failed vprintf; buffered text may meet its
    // error only here.
    if (std::fflush(stdout) != 0 || written < 0) endOnFailedOutput();
}

void show(std::string_view bytes) {
    const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    if (std::fflush(stdout) != 0 || written != bytes.size()) endOnFailedOutput();
}

void prepareStandardOutput() {
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
}
