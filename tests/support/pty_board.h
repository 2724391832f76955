// pty_board.h - real pseudo-terminals that stand in for boards, for the tests.
//
//   PortDirectory   a temporary folder of links comN -> device, for CLOCK_SETTING_PORT_DIR
//   PseudoTerminal  a pty pair: the test drives the master end, the program opens the slave
//   Board           a thread that plays a board on a PseudoTerminal's master end, by a script
//   SimulatedBoard  the board's firmware on a simulated chip (the simulator bridge), as COMn
//   KeptFiles       what a simulated board keeps while its power is off: its EEPROM, its RTC
//   runProgram      runs a program as a process with a port directory, and collects its output
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using std::chrono::milliseconds;

class PortDirectory {
public:
    // A new temporary folder, removed at the end.
    PortDirectory();
    // An existing folder (such as a Wine prefix's dosdevices): only the links made here are removed.
    explicit PortDirectory(std::string existing);
    ~PortDirectory();
    PortDirectory(const PortDirectory&) = delete;
    PortDirectory& operator=(const PortDirectory&) = delete;

    const std::string& path() const { return path_; }
    // Makes the entry `name` (such as "com5") a symbolic link to `target`.
    void link(const std::string& name, const std::string& target) const;
    // Removes the entry `name`, as a board unplugged takes its link away.
    void unlink(const std::string& name) const;

private:
    std::string path_;
    bool temporary_ = true;
    mutable std::vector<std::string> links_;
};

class PseudoTerminal {
public:
    // The slave starts with a fresh terminal's settings (echo, canonical mode, CR/LF mapping on),
    // but without XON/XOFF (as a Windows driver has it), so that every byte value can pass, unless
    // `xonXoff` keeps it on, as a Linux terminal starts; the layer must make it raw itself.
    explicit PseudoTerminal(bool xonXoff = false);
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    int master() const { return master_; }
    // A descriptor of the slave that the test keeps open, so that the terminal outlives the
    // program's close and its settings can be read back.
    int slave() const { return slave_; }
    const std::string& slavePath() const { return slavePath_; }

    // Waits while the terminal is full, until `cancel` (if given) turns true.
    void write(const std::string& bytes, const std::atomic<bool>* cancel = nullptr) const;
    // Fills the terminal's buffers towards the master through the test's slave descriptor (made
    // raw), until no room comes back: a board end that reads nothing.
    void fill() const;
    // What arrives at the master within `wait` (all of it, until a quiet spell of `wait`).
    std::string readFor(milliseconds wait) const;
    // Closes the master end: the device goes away.
    void hangUp();

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

// What a board does once the time message has reached it.
struct BoardScript {
    // When to answer, counted from the arrival of the time message; negative: never.
    milliseconds replyAfter{-1};
    std::string reply;
    // Then these blocks, each `gap` after the one before (the first after the reply), each after
    // its `before` is done, if it has one (a look at the program while it runs).
    struct Block {
        milliseconds gap;
        std::string bytes;
        std::function<void()> before = nullptr;
    };
    std::vector<Block> blocks;
    // When the board goes away (its end of the terminal closes), from the time message; negative: never.
    milliseconds hangUpAfter{-1};
};

class Board {
public:
    Board(PseudoTerminal& terminal, BoardScript script);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Every byte the board has received so far.
    std::string received() const;
    // When the reply and each block went out, in order.
    std::vector<std::chrono::steady_clock::time_point> sentAt() const;
    // Whether the board has gone away by its script's hangUpAfter.
    bool hasGone() const { return gone_; }

private:
    void run();

    PseudoTerminal& terminal_;
    BoardScript script_;
    mutable std::mutex mutex_;
    std::string received_;
    std::vector<std::chrono::steady_clock::time_point> sentAt_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> gone_{false};
    std::thread thread_;
};

class SimulatedBoard {
public:
    // Starts `bridge` with `firmware` (and the bridge's `options`), and waits until its link comN is
    // in `portDirectory`.
    SimulatedBoard(const std::string& bridge, const std::string& firmware, const std::string& portDirectory,
                   int port, const std::vector<std::string>& options = {});
    // Resets the simulated chip, as its reset button does.
    void reset() const;
    // Stops the bridge for `duration` (SIGSTOP, then SIGCONT), as a machine too busy stalls it.
    void stall(milliseconds duration) const;
    // Empty while the bridge runs and its link still leads to its own terminal; else what is wrong,
    // so that a test never takes another board (another run's, on a terminal number used again)
    // for its own.
    std::string problem() const;
    // What the bridge has said on its standard error so far: its word when the simulation fell more
    // than 5 ms behind the wall clock (and caught up), so that a test can tell the simulator's stall
    // from the program's fault. Copied to the test's standard error as the bridge ends.
    std::string said() const;
    // Ends the bridge, as the board's power goes: it writes what it keeps (KeptFiles) and removes its
    // link. Then problem() says that it has ended.
    void powerOff();
    // Stops the bridge, which removes its link.
    ~SimulatedBoard();
    SimulatedBoard(const SimulatedBoard&) = delete;
    SimulatedBoard& operator=(const SimulatedBoard&) = delete;

private:
    int pid_ = -1;
    std::string link_;
    std::string terminal_;  // where the link led when the bridge had made it
    std::string errPath_;   // the bridge's standard error
};

// What a simulated board keeps while its power is off, each in a file (none when empty): the chip's
// EEPROM, and the RTC on its battery (for a board with --rtc). A board started with the same files
// after another's powerOff() is that board powered on again: its EEPROM as the last run left it, its
// RTC counted on for the time between.
struct KeptFiles {
    std::string eeprom;
    std::string rtc;
    // The bridge's options that keep them (--eeprom, --rtc-battery).
    std::vector<std::string> options() const;
};
// The board of `rtcFile` (a kept RTC) as if its power had been off `seconds` longer: its RTC counts
// them at the next start, as across a night or a change of summer time.
void keepRtcOffLonger(const std::string& rtcFile, double seconds);

struct ProgramRun {
    std::string out;
    // Standard output as it came, each piece with its moment (not with an output file).
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> outPieces;
    std::string err;
    int exitStatus = -1;    // -1 when the program did not end by itself
    int signal = 0;         // the signal that ended it, if one did
    double cpuSeconds = 0;  // user and system time of the program
    long peakKilobytes = 0;
    double seconds = 0;
};

struct RunOptions {
    std::map<std::string, std::string> environment;  // on top of the test's own
    milliseconds limit{60000};                       // then the program is killed
    int signal = 0;                                  // sent `signalAfter` the start, unless 0
    milliseconds signalAfter{0};
    std::string outputFile;     // standard output goes to this file instead of a pipe, unless empty
    bool outputClosed = false;  // the program starts with descriptor 1 closed
    // The reader of standard output goes away once it has this many bytes, unless 0.
    std::size_t outputReadUpTo = 0;
    bool errChecked = true;           // Program::run expects nothing on standard error
    std::vector<int> ignoredSignals;  // ignored when it starts, as nohup ignores SIGHUP
    long long fileSizeLimit = 0;      // bytes, as ulimit -f sets it, unless 0
};

// Runs `command` with CLOCK_SETTING_PORT_DIR=`portDirectory`, standard input on /dev/null, and
// collects what it writes until it ends.
ProgramRun runProgram(const std::vector<std::string>& command, const std::string& portDirectory,
                      const RunOptions& options = {});
