/*
 * Starts child processes with chosen streams and environment, reaps them for their CPU time and
 * peak memory, and plays a board on a pseudo-terminal until the program under test has found it.
 * MonitoredRun ties these together: a Target gives the port folder, the command and the
 * environment, a Child runs them, and the answer to the search goes back over the same terminal.
 * Child has no destructor that reaps, so whoever starts one must call wait, once.
 */
#include "processes.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Child::Child(const std::vector<std::string>& command, const std::vector<std::string>& environment, int input,
             int output) {
    pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // In a session of its own, the child is out of reach of a Ctrl-C typed at the bench's
        // terminal.
        setsid();
        // As a user's shell starts it: a benchmark run in the background has SIGINT ignored.
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        const int devNull = open("/dev/null", O_RDWR);
        dup2(input == nullDevice ? devNull : input, 0);
        dup2(output == nullDevice ? devNull : output, 1);
        dup2(devNull, 2);
        for (const auto& entry : environment) putenv(const_cast<char*>(entry.c_str()));
        std::vector<char*> argv;
        for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached when the exec fails. _exit skips the static destructors, so the forked copy does
        // not delete the scratch folder that the bench still uses.
        _exit(127);
    }
}

Usage Child::wait(int signal) const {
    if (signal != 0) kill(pid, signal);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return {static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6,
            usage.ru_maxrss};
}

double cpuSecondsOf(pid_t pid) {
    double seconds = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        // The first number in schedstat is the thread's time on a CPU: 2500000 adds 0.0025 s. The
        // process must not have been reaped yet, or its task folder is gone and the iterator
        // throws.
        std::ifstream stat(task.path() / "schedstat");
        double nanoseconds = 0;
        if (stat >> nanoseconds) seconds += nanoseconds / 1e9;
    }
    return seconds;
}

std::unique_ptr<PortDirectory> Target::ports() const {
    return portDirectory.empty() ? std::make_unique<PortDirectory>()
                                 : std::make_unique<PortDirectory>(portDirectory);
}

std::vector<std::string> Target::environmentWith(const PortDirectory& ports) const {
    auto all = environment;
    // Put last so that it wins over an entry of the same name: the child applies the entries in
    // order with putenv.
    all.push_back("CLOCK_SETTING_PORT_DIR=" + ports.path());
    return all;
}

namespace {

// Plays the board's side of the search on `terminal`: waits for the time message, answers.
void answerSearch(const PseudoTerminal& terminal) {
    std::string heard;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (heard.find('*') == std::string::npos) {
        if (Clock::now() > deadline) throw std::runtime_error("no time message");
        heard += terminal.readFor(milliseconds(5));
    }
    terminal.write("ARDUINO\r\n");
}

// Removes the scratch folder as the bench ends.
struct Scratch {
    std::string path;
    Scratch() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/clock_setting_bench.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
        // mkdtemp has replaced the X's in place, so the pattern now holds the real folder name.
        path = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

MonitoredRun::MonitoredRun(const Target& target, int output) : ports(target.ports()) {
    // The link must stand before the program starts, since the search looks for its ports in this
    // folder; the answer can only follow the start, as it waits for the program's message.
    ports->link("com5", terminal.slavePath());
    process = std::make_unique<Child>(target.command, target.environmentWith(*ports), nullDevice, output);
    answerSearch(terminal);
    std::this_thread::sleep_for(milliseconds(300));  // the search's read ends, the monitor starts
}

const std::string& scratchFolder() {
    // Made on the first call, so a bench that writes no files creates no folder.
    static const Scratch scratch;
    return scratch.path;
}
