/*
 * Opens a pseudo-terminal pair, keeps the master end and watches the slave's path with inotify.
 * Each look drains the queued opens and closes first, which settles held_; held_ then decides
 * whether the baud rate and bytes are read, and whether write sends anything. Errors reach the
 * caller as text, except a failed watch, which is printed to stderr.
 */
#include "board_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int baudOf(speed_t speed) {
    static const struct {
        speed_t code;
        int baud;
    } speeds[] = {{B300, 300},     {B1200, 1200},   {B2400, 2400},   {B4800, 4800},     {B9600, 9600},
                  {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};
    for (const auto& entry : speeds)
        if (entry.code == speed) return entry.baud;
    // A speed missing from the table, such as B500000, counts as 9600.
    return 9600;
}

}  // namespace

std::unique_ptr<BoardTerminal> BoardTerminal::open(std::string& error) {
    int master = -1;
    int slave = -1;
    char slaveName[256] = {};
    if (openpty(&master, &slave, slaveName, nullptr, nullptr) != 0) {
        error = std::string("no pseudo-terminal: ") + std::strerror(errno);
        return nullptr;
    }
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    cfsetspeed(&raw, B9600);
    tcsetattr(slave, TCSANOW, &raw);
    // While this descriptor stayed open the master would see no hang-up, so a program's last close
    // would go unnoticed. Closing it before the constructor adds its watch also keeps this close
    // out of the events.
    close(slave);
    // Non-blocking, so that the read loop in look ends once the master is drained instead of
    // stalling the caller.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    return std::unique_ptr<BoardTerminal>(new BoardTerminal(master, slaveName));
}

BoardTerminal::BoardTerminal(int master, std::string slavePath)
    : master_(master), slavePath_(std::move(slavePath)) {
    watchOpens_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watchOpens_ == -1 || inotify_add_watch(watchOpens_, slavePath_.c_str(), IN_OPEN | IN_CLOSE) == -1)
        std::fprintf(stderr, "simulator_bridge: cannot watch %s: %s\n", slavePath_.c_str(),
                     std::strerror(errno));
}

BoardTerminal::~BoardTerminal() {
    if (watchOpens_ != -1) close(watchOpens_);
    close(master_);
}

bool BoardTerminal::linkAs(const std::string& link, std::string& error) const {
    // symlink fails if the name already exists, so an old link goes first; a failure here is
    // ignored, as the name may simply be absent.
    unlink(link.c_str());
    if (symlink(slavePath_.c_str(), link.c_str()) == 0) return true;
    error = "cannot link " + link + ": " + std::strerror(errno);
    return false;
}

void BoardTerminal::look(const Listener& listener) {
    alignas(inotify_event) char events[1024];
    for (ssize_t got; (got = read(watchOpens_, events, sizeof events)) > 0;) {
        for (char* at = events; at < events + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if (event->mask & IN_OPEN) {
                held_ = true;
                listener.opened();
            }
            if (event->mask & IN_CLOSE) {
                // The last close leaves nobody on the slave: the master then sees a hang-up.
                pollfd entry{master_, POLLIN, 0};
                // With a zero timeout this only samples the state: if two programs hold the port
                // and one closes it, there is no hang-up, and held_ stays true.
                held_ = !(poll(&entry, 1, 0) > 0 && (entry.revents & POLLHUP));
                if (!held_) listener.closed();
            }
            // Records vary in length: len counts the name bytes that follow the fixed part.
            at += sizeof(inotify_event) + event->len;
        }
    }
    if (!held_) return;
    termios line{};
    if (tcgetattr(master_, &line) == 0) listener.baud(baudOf(cfgetospeed(&line)));
    char bytes[256];
    for (ssize_t got; (got = read(master_, bytes, sizeof bytes)) > 0;) listener.wrote(bytes, got);
}

void BoardTerminal::write(const std::string& bytes) const {
    if (held_ && !bytes.empty() && ::write(master_, bytes.data(), bytes.size()) < 0) {
        // Full: lost, as on a real port.
    }
}
