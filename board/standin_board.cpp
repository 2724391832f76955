// standin_board: a board played by a pseudo-terminal, for trying the program without hardware.
//
//   standin_board PORT_DIR PORT_NUMBER [LINES]
//
// Makes the link PORT_DIR/comN to a new pseudo-terminal, waits for the time message, answers as
// the companion sketch does (the identification word and the time it was set to), then sends its
// own clock time once a second, LINES times (5 by default), and a line with the stop word.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

volatile std::sig_atomic_t stopping = 0;

void onSignal(int) { stopping = 1; }

void send(int master, const std::string& line) {
    if (write(master, line.data(), line.size()) < 0) std::perror("standin_board: write");
}

// "T08,05,09,21,03,14*" -> the clock it sets, as seconds since the epoch in UTC terms.
bool parseTimeMessage(const std::string& bytes, std::tm& set) {
    const auto start = bytes.find('T');
    if (start == std::string::npos || bytes.size() < start + 19 || bytes[start + 18] != '*') return false;
    int hour, minute, second, day, month, year;
    if (std::sscanf(bytes.c_str() + start, "T%2d,%2d,%2d,%2d,%2d,%2d*", &hour, &minute, &second, &day, &month,
                    &year) != 6)
        return false;
    set = std::tm{};
    set.tm_hour = hour;
    set.tm_min = minute;
    set.tm_sec = second;
    set.tm_mday = day;
    set.tm_mon = month - 1;
    set.tm_year = year + 100;
    return true;
}

std::string clockText(std::time_t clock) {
    std::tm t{};
    gmtime_r(&clock, &t);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d %02d/%02d/%02d", t.tm_hour, t.tm_min, t.tm_sec,
                  t.tm_mday, t.tm_mon + 1, t.tm_year % 100);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: standin_board PORT_DIR PORT_NUMBER [LINES]\n");
        return 2;
    }
    const std::string link = std::string(argv[1]) + "/com" + argv[2];
    const int lines = argc > 3 ? std::atoi(argv[3]) : 5;

    termios raw{};
    cfmakeraw(&raw);
    int master = -1;
    int slave = -1;
    char name[256];
    if (openpty(&master, &slave, name, &raw, nullptr) != 0) {
        std::perror("standin_board: openpty");
        return 1;
    }
    unlink(link.c_str());
    if (symlink(name, link.c_str()) != 0) {
        std::perror("standin_board: symlink");
        return 1;
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);

    std::string received;
    std::tm set{};
    std::chrono::steady_clock::time_point setAt;
    std::time_t boardClock = 0;
    int sent = -1;  // -1 until the clock is set
    while (!stopping && sent <= lines) {
        pollfd entry{master, POLLIN, 0};
        if (poll(&entry, 1, 50) > 0 && (entry.revents & POLLIN)) {
            char chunk[64];
            const ssize_t got = read(master, chunk, sizeof chunk);
            if (got > 0) received.append(chunk, static_cast<std::size_t>(got));
        }
        if (sent < 0 && parseTimeMessage(received, set)) {
            boardClock = timegm(&set);
            setAt = std::chrono::steady_clock::now();
            send(master, "ARDUINO stand-in board, clock set to " + clockText(boardClock) + "\r\n");
            sent = 0;
        } else if (sent >= 0 && std::chrono::steady_clock::now() >= setAt + std::chrono::seconds(sent + 1)) {
            ++sent;
            const std::time_t now = boardClock + sent;
            send(master, sent <= lines ? "clock " + clockText(now) + "\r\n" : "STOP\r\n");
        }
    }
    // Let the last line drain to the program before the terminal goes.
    usleep(200000);
    unlink(link.c_str());
    close(slave);
    close(master);
    return 0;
}
