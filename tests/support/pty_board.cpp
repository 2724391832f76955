/*
 * Plays the boards' side of a serial link and runs programs against it. A folder holds comN links
 * that lead to pseudo-terminals. Behind each terminal stands either a thread that answers by a
 * script, or a child process that makes its own link. The runner starts a program with the
 * folder's path in its environment, collects both output streams and reports how the program
 * ended. Descriptors are marked close-on-exec wherever a child's copy would keep a terminal or
 * pipe open, and what a child needs is built before fork. Failed system calls mostly end as
 * exceptions carrying errno's text.
 */
#include "pty_board.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// It reads errno, so call it straight after the failed call, before another library call can
// change the value.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// F_SETFL replaces the whole set of status flags, so the present ones are read first and
// O_NONBLOCK is added to them.
void setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) fail("fcntl");
}

// Whether `bytes` holds a whole time message: T, 17 characters, an asterisk.
bool holdsTimeMessage(const std::string& bytes) {
    // With T at index 0 the asterisk must be at index 18, so at least 19 bytes are needed. The
    // size is tested before the index is used, so a message that has come only in part gives
    // false.
    const auto start = bytes.find('T');
    return start != std::string::npos && bytes.size() >= start + 19 && bytes[start + 18] == '*';
}

// In a child before exec: every signal at its default and none blocked. exec keeps what is ignored
// and the mask: from a non-interactive shell's background job (CI runners, make -j) the tests get
// SIGINT ignored, and a program that inherited that would not end on Ctrl-C.
void defaultSignals() {
    // The results of sigaction are ignored on purpose: SIGKILL and SIGSTOP refuse a new
    // disposition. The mask is cleared last, so a signal that was held back meets the default
    // action and not an inherited handler.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

PortDirectory::PortDirectory() {
    // An unset and an empty TMPDIR both lead to /tmp. mkdtemp writes the final name over the X's
    // in place, so path_ is taken from the pattern only afterwards.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/ports.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    path_ = pattern;
}

PortDirectory::PortDirectory(std::string existing) : path_(std::move(existing)), temporary_(false) {}

// The removals take an error_code so that they do not throw from a destructor, for instance when
// an entry is already gone.
PortDirectory::~PortDirectory() {
    std::error_code ignored;
    if (temporary_)
        std::filesystem::remove_all(path_, ignored);
    else
        for (const auto& entry : links_) std::filesystem::remove(entry, ignored);
}

// The entry is recorded only once the link exists, so the destructor never removes an entry that
// was there before and made symlink fail. links_ is mutable, which lets this method be const.
void PortDirectory::link(const std::string& name, const std::string& target) const {
    const std::string entry = path_ + "/" + name;
    if (symlink(target.c_str(), entry.c_str()) != 0) fail("symlink " + entry);
    links_.push_back(entry);
}

// The entry is also struck from links_, so that the destructor does not later remove something
// else put under the same name.
void PortDirectory::unlink(const std::string& name) const {
    const std::string entry = path_ + "/" + name;
    if (::unlink(entry.c_str()) != 0) fail("unlink " + entry);
    links_.erase(std::remove(links_.begin(), links_.end(), entry), links_.end());
}

// The settings are made through the slave, while only the master becomes non-blocking: write()
// relies on that to notice its cancel flag while the terminal is full.
PseudoTerminal::PseudoTerminal(bool xonXoff) {
    char name[256] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) fail("openpty");
    slavePath_ = name;
    termios settings{};
    if (tcgetattr(slave_, &settings) != 0) fail("tcgetattr");
    if (xonXoff)
        settings.c_iflag |= IXON | IXOFF;
    else
        settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    if (tcsetattr(slave_, TCSANOW, &settings) != 0) fail("tcsetattr");
    setNonBlocking(master_);
    // A program started by the test must not inherit these ends. A copy of the master in a child
    // would keep the terminal alive after hangUp().
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
}

PseudoTerminal::~PseudoTerminal() {
    hangUp();
    if (slave_ != -1) close(slave_);
}

// The kernel may take only part of the bytes, so `done` counts what went and the loop offers the
// rest. When there is no room it polls for at most 10 ms at a time, which bounds how long a cancel
// goes unseen. A cancelled write returns normally with the rest unsent.
void PseudoTerminal::write(const std::string& bytes, const std::atomic<bool>* cancel) const {
    std::size_t done = 0;
    while (done < bytes.size() && !(cancel != nullptr && *cancel)) {
        const ssize_t put = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (put > 0) {
            done += static_cast<std::size_t>(put);
        } else if (put < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd entry{master_, POLLOUT, 0};
            poll(&entry, 1, 10);
        } else {
            fail("write to pty master");
        }
    }
}

// Raw mode keeps the terminal from altering the bytes on their way. The slave stays raw
// afterwards; only its blocking mode is put back at the end. Non-blocking writes are needed here,
// as a blocking one would hang on the full buffer.
void PseudoTerminal::fill() const {
    termios raw{};
    if (tcgetattr(slave_, &raw) != 0) fail("tcgetattr");
    cfmakeraw(&raw);
    if (tcsetattr(slave_, TCSANOW, &raw) != 0) fail("tcsetattr");
    const int flags = fcntl(slave_, F_GETFL);
    if (flags == -1 || fcntl(slave_, F_SETFL, flags | O_NONBLOCK) == -1) fail("fcntl");
    // The kernel moves bytes between its buffers behind the writer: fill until no room comes back.
    const std::string chunk(4096, 'f');
    // Three rounds in a row must find no room, each followed by a 20 ms pause; a single successful
    // write starts the count again at 0.
    for (int quietRounds = 0; quietRounds < 3;) {
        bool wrote = false;
        while (::write(slave_, chunk.data(), chunk.size()) > 0) wrote = true;
        quietRounds = wrote ? 0 : quietRounds + 1;
        std::this_thread::sleep_for(milliseconds(20));
    }
    fcntl(slave_, F_SETFL, flags);
}

// The wait starts anew after each piece: with a wait of 50 ms and pieces 40 ms apart, it goes on
// reading until 50 ms pass in silence. A failed read, as after a hang-up, also ends it and returns
// what came so far.
std::string PseudoTerminal::readFor(milliseconds wait) const {
    std::string bytes;
    for (;;) {
        pollfd entry{master_, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return bytes;
        char chunk[512];
        const ssize_t got = ::read(master_, chunk, sizeof chunk);
        if (got <= 0) return bytes;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
}

// The -1 makes a second call harmless, which the destructor needs after an earlier hang-up, and
// tells Board::run() that the master is gone.
void PseudoTerminal::hangUp() {
    if (master_ != -1) close(master_);
    master_ = -1;
}

// thread_ is the last member declared, so the mutex, the flags and the script are all built before
// run() starts to use them. The terminal is held by reference and must outlive the board.
Board::Board(PseudoTerminal& terminal, BoardScript script)
    : terminal_(terminal), script_(std::move(script)), thread_([this] { run(); }) {}

// The flag ends both the loop in run() and a write stuck on a full terminal. join() still waits
// for a `before` function that is under way.
Board::~Board() {
    stopping_ = true;
    thread_.join();
}

std::string Board::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<Clock::time_point> Board::sentAt() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sentAt_;
}

// Listens and plays the script on one thread. The clock of the script starts when the first whole
// time message has arrived; later ones do not restart it.
void Board::run() {
    // The steps still to do, each at its moment after the time message came.
    struct Step {
        milliseconds at;
        std::string bytes;
        bool hangUp;
        std::function<void()> before;
    };
    // Gaps add up: a reply after 100 ms and blocks with gaps of 50 and 30 ms give steps at 100,
    // 150 and 180 ms. With a negative replyAfter the blocks are left out too.
    std::vector<Step> steps;
    if (script_.replyAfter.count() >= 0) {
        milliseconds at = script_.replyAfter;
        steps.push_back({at, script_.reply, false, nullptr});
        for (const auto& block : script_.blocks) {
            at += block.gap;
            steps.push_back({at, block.bytes, false, block.before});
        }
    }
    if (script_.hangUpAfter.count() >= 0) {
        steps.push_back({script_.hangUpAfter, "", true, nullptr});
        // The sort is stable and the hang-up was added last, so at an equal moment the bytes go
        // out before the board leaves. Steps sorted after the hang-up are never done.
        std::stable_sort(steps.begin(), steps.end(),
                         [](const Step& a, const Step& b) { return a.at < b.at; });
    }
    std::size_t next = 0;
    bool heardTimeMessage = false;
    Clock::time_point heardAt;

    while (!stopping_) {
        const int master = terminal_.master();
        if (master == -1) return;
        pollfd entry{master, POLLIN, 0};
        // POLLHUP while nobody holds the slave just means the program has not opened it yet.
        if (poll(&entry, 1, 2) > 0 && (entry.revents & POLLIN)) {
            char chunk[256];
            const ssize_t got = read(master, chunk, sizeof chunk);
            if (got > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.append(chunk, static_cast<std::size_t>(got));
                // The search covers all bytes received so far, so a message split over several
                // reads is still found.
                if (!heardTimeMessage && holdsTimeMessage(received_)) {
                    heardTimeMessage = true;
                    heardAt = Clock::now();
                }
            }
        }
        while (heardTimeMessage && next < steps.size() && Clock::now() >= heardAt + steps[next].at) {
            if (steps[next].hangUp) {
                // The flag is set after the close, so a test that sees hasGone() knows the master
                // is already closed.
                terminal_.hangUp();
                gone_ = true;
                return;
            }
            // Nobody may read a port the program has passed over: a full terminal must not hold the test.
            if (steps[next].before) steps[next].before();
            // The lock is not held here, so received() and sentAt() stay usable while a full
            // terminal delays the write. The moment recorded below is that of the write's end.
            terminal_.write(steps[next].bytes, &stopping_);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                sentAt_.push_back(Clock::now());
            }
            ++next;
        }
    }
}

// Starts the bridge as a child and takes the appearance of its link as the sign that it is ready.
// If this constructor throws, the destructor does not run, so the failure paths after the fork
// reap the child and remove the error file themselves.
SimulatedBoard::SimulatedBoard(const std::string& bridge, const std::string& firmware,
                               const std::string& portDirectory, int port,
                               const std::vector<std::string>& options) {
    const std::string link = portDirectory + "/com" + std::to_string(port);
    std::vector<std::string> arguments = {bridge};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), {firmware, portDirectory, std::to_string(port)});
    // These pointers lead into `arguments`, which must not change from here on. execv needs the
    // null at the end.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const char* tmp = std::getenv("TMPDIR");
    errPath_ = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/simulator_bridge.XXXXXX";
    const int errFile = mkstemp(errPath_.data());
    if (errFile == -1) fail("mkstemp " + errPath_);
    // dup2 clears close-on-exec on the copy, so the bridge keeps descriptor 2 but not this one.
    fcntl(errFile, F_SETFD, FD_CLOEXEC);
    pid_ = fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
        // The simulator's library talks on standard output: keep it off the test's.
        const int devNull = open("/dev/null", O_RDWR);
        dup2(devNull, 0);
        dup2(devNull, 1);
        dup2(errFile, 2);
        defaultSignals();
        execv(bridge.c_str(), argv.data());
        // _exit leaves the test's buffered output and exit handlers, copied by fork, alone. The
        // parent sees a failed exec as a bridge that ended before it made its link.
        _exit(127);
    }
    close(errFile);
    const auto deadline = Clock::now() + milliseconds(10000);
    // access() follows the link, so the wait ends only when the terminal behind it exists too. The
    // link is tried every 10 ms, for about 10 s at most.
    while (access(link.c_str(), F_OK) != 0) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            const std::string text = said();
            std::remove(errPath_.c_str());
            throw std::runtime_error("the simulator bridge ended before it made " + link + ": " + text);
        }
        if (Clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            std::remove(errPath_.c_str());
            throw std::runtime_error("the simulator bridge made no " + link);
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    link_ = link;
    // Kept for problem(), which compares the link's later target with this one.
    terminal_ = std::filesystem::read_symlink(link).string();
}

std::string SimulatedBoard::problem() const {
    int status = 0;
    // With WNOHANG, 0 means the child still runs. Its pid means it has just ended, and -1 that its
    // end was collected before; both count as ended.
    if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != 0) return "the simulator bridge has ended";
    std::error_code error;
    const std::string now = std::filesystem::read_symlink(link_, error).string();
    if (now != terminal_)
        return link_ + " leads to " + (error ? "nothing" : now) + ", no longer to the board's terminal " +
               terminal_;
    return "";
}

void SimulatedBoard::reset() const {
    // The test of pid_ matters: kill() with -1 would signal every process the user may signal.
    if (pid_ > 0) kill(pid_, SIGUSR1);
}

// The caller sleeps for the whole duration as well, and the bridge runs again when this returns.
void SimulatedBoard::stall(milliseconds duration) const {
    if (pid_ <= 0) return;
    kill(pid_, SIGSTOP);
    std::this_thread::sleep_for(duration);
    kill(pid_, SIGCONT);
}

std::string SimulatedBoard::said() const {
    // The file is read from its beginning at each call. After powerOff() has removed it, the
    // result is empty.
    std::ifstream file(errPath_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The wait comes before the reading, so that the bridge's last words are in the file and its
// shutdown is complete. pid_ becomes -1, which makes a second call, such as the destructor's, do
// nothing.
void SimulatedBoard::powerOff() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    const std::string text = said();
    std::fputs(text.c_str(), stderr);
    std::remove(errPath_.c_str());
}

SimulatedBoard::~SimulatedBoard() { powerOff(); }

std::vector<std::string> KeptFiles::options() const {
    std::vector<std::string> options;
    if (!eeprom.empty()) options.insert(options.end(), {"--eeprom", eeprom});
    if (!rtc.empty()) options.insert(options.end(), {"--rtc-battery", rtc});
    return options;
}

void keepRtcOffLonger(const std::string& rtcFile, double seconds) {
    // Its first line: "KIND UTC LEFT", UTC the moment it was kept.
    std::ifstream in(rtcFile);
    std::string kind;
    double kept = 0;
    std::string rest;
    // `rest` begins with the space after the number and runs to the end of the file, as text holds
    // no null character. It is written back unchanged, so no separator is added below.
    if (!(in >> kind >> kept) || !std::getline(in, rest, '\0'))
        throw std::runtime_error(rtcFile + " holds no kept RTC");
    in.close();
    char moment[32];
    // An earlier moment of keeping means a longer time off: a kept 1000 with 60 seconds becomes
    // 940.000000.
    std::snprintf(moment, sizeof moment, "%.6f", kept - seconds);
    std::ofstream(rtcFile, std::ios::trunc) << kind << " " << moment << rest;
}

// Runs one program from fork to exit and gathers its output meanwhile. Both pipes are served by
// one poll loop, since a program blocked on one full pipe could never finish the other.
ProgramRun runProgram(const std::vector<std::string>& command, const std::string& portDirectory,
                      const RunOptions& options) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // The split is at the first equals sign, so a value may contain more of them.
        const auto equals = text.find('=');
        if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    variables["CLOCK_SETTING_PORT_DIR"] = portDirectory;
    // Applied last, so a test's own entry wins over the inherited environment and even over the
    // port directory set above.
    for (const auto& [name, value] : options.environment) variables[name] = value;

    std::vector<std::string> envText;
    for (const auto& [name, value] : variables) envText.push_back(name + "=" + value);
    // The pointers lead into envText and args, which must stay unchanged until exec. All this is
    // built before fork because a Board's thread may hold the allocator's lock at that moment, and
    // the child would have no thread to release it.
    std::vector<char*> envp;
    for (auto& text : envText) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = command;
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) fail("pipe");

    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        const int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, 0);
        if (options.outputClosed)
            close(1);
        else if (options.outputFile.empty())
            dup2(outPipe[1], 1);
        else
            dup2(open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        dup2(errPipe[1], 2);
        // The order matters: the signals to be ignored are set after the reset, which would
        // otherwise undo them. exec keeps an ignored signal ignored.
        defaultSignals();
        for (const int ignored : options.ignoredSignals) ::signal(ignored, SIG_IGN);
        if (options.fileSizeLimit > 0) {
            // The soft and hard limits are equal, so an unprivileged program cannot raise its own
            // limit again.
            const rlimit limit{static_cast<rlim_t>(options.fileSizeLimit),
                               static_cast<rlim_t>(options.fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent must drop its write ends, or the reads would never see the end of the streams and
    // the loop would not finish. If standard output is a file or closed, its pipe ends as soon as
    // exec closes the child's copies.
    close(outPipe[1]);
    close(errPipe[1]);

    ProgramRun run;
    pollfd streams[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    bool killed = false;
    bool signalled = options.signal == 0;
    while (open > 0) {
        const auto now = Clock::now();
        if (!signalled && now >= start + options.signalAfter) {
            kill(pid, options.signal);
            signalled = true;
        }
        if (!killed && now >= start + options.limit) {
            kill(pid, SIGKILL);
            killed = true;
        }
        // The poll sleeps until the next event due: with a signal after 200 ms and a limit of
        // 60000 ms, first up to 200 ms, then the remainder. Rounding up avoids a burst of zero
        // waits in the last fraction of a millisecond.
        auto next = killed ? now + milliseconds(1000) : start + options.limit;
        if (!signalled) next = std::min(next, start + options.signalAfter);
        const auto wait = std::chrono::ceil<milliseconds>(next - now).count();
        if (poll(streams, 2, static_cast<int>(std::max<long long>(wait, 0))) < 0 && errno != EINTR)
            fail("poll");
        for (int k = 0; k < 2; ++k) {
            // poll skips an entry whose descriptor is -1, which is how a finished stream leaves
            // the set.
            if (streams[k].fd == -1 || streams[k].revents == 0) continue;
            char chunk[4096];
            const ssize_t got = read(streams[k].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[k]->append(chunk, static_cast<std::size_t>(got));
                if (k == 0)
                    run.outPieces.emplace_back(Clock::now(),
                                               std::string(chunk, static_cast<std::size_t>(got)));
                // Closing the read end makes the program's next write fail with SIGPIPE or EPIPE.
                // Up to 4096 bytes come per read, so `out` can hold more than the bound.
                if (k == 0 && options.outputReadUpTo > 0 && run.out.size() >= options.outputReadUpTo) {
                    close(streams[k].fd);
                    streams[k].fd = -1;
                    --open;
                }
            } else if (got == 0 || errno != EINTR) {
                close(streams[k].fd);
                streams[k].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    rusage usage{};
    // wait4 gives the exit status together with the resource use of this one child.
    wait4(pid, &status, 0, &usage);
    run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.peakKilobytes = usage.ru_maxrss;
    // Not a device such as /dev/full, which reads as endless zeros.
    if (!options.outputFile.empty() && std::filesystem::is_regular_file(options.outputFile)) {
        std::ifstream file(options.outputFile, std::ios::binary);
        run.out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A run stopped by the limit gives -1 here and SIGKILL in `signal`; a program that ends by
    // itself with status 3 gives 3 and 0.
    run.exitStatus = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return run;
}
