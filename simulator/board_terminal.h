// board_terminal.h - the board's port: a pseudo-terminal whose slave end the PC's programs open,
// linked as PORT_DIR/comN. Nobody holds its slave end until a program opens it, so that the bridge
// sees each open (inotify) and each last close (a hang-up on the master), as a board's USB-serial
// chip sees DTR.
#pragma once

#include <functional>
#include <memory>
#include <string>

class BoardTerminal {
public:
    // A new pair, raw at 9600 baud; nothing, with `error` set, when the system has none to give.
    static std::unique_ptr<BoardTerminal> open(std::string& error);
    ~BoardTerminal();
    BoardTerminal(const BoardTerminal&) = delete;
    BoardTerminal& operator=(const BoardTerminal&) = delete;

    // Makes `link` lead to the slave end, in place of whatever was there.
    bool linkAs(const std::string& link, std::string& error) const;
    const std::string& slavePath() const { return slavePath_; }
    // Whether a program holds the slave end.
    bool held() const { return held_; }

    // What a look tells, in this order: the opens and last closes since the last look, each in
    // turn; then, if a program still holds the port, the baud rate it set and what it wrote.
    struct Listener {
        std::function<void()> opened;
        std::function<void()> closed;
        std::function<void(int baud)> baud;
        std::function<void(const char* bytes, long count)> wrote;
    };
    void look(const Listener& listener);
    // To the program, if it holds the port. A terminal whose program reads nothing fills up: the
    // rest is lost, as on a real port.
    void write(const std::string& bytes) const;

private:
    BoardTerminal(int master, std::string slavePath);

    int master_;
    std::string slavePath_;
    int watchOpens_ = -1;
    bool held_ = false;
};
