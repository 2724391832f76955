#include "console.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <winerror.h>  // the system's codes that the C library keeps in _doserrno
#endif

namespace {

// The reason of the write that failed, in the user's terms. On Windows a pipe whose reader has gone
// fails the first write with ERROR_BROKEN_PIPE (EPIPE) and the later ones with ERROR_NO_DATA (Wine:
// ERROR_PIPE_NOT_CONNECTED), which the C library turns into EINVAL: it is the broken pipe.
int reasonOfFailedOutput() {
    const int reason = errno;
#ifdef _WIN32
    const unsigned long code = _doserrno;
    if (reason == EINVAL && (code == ERROR_NO_DATA || code == ERROR_PIPE_NOT_CONNECTED)) return EPIPE;
#endif
    return reason;
}

[[noreturn]] void endOnFailedOutput() {
    const int reason = reasonOfFailedOutput();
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
#ifdef SIGXFSZ
    // Past the file-size limit (ulimit -f) the write fails with EFBIG, as on a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}
