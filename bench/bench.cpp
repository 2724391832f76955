// clock_setting_bench: measures the program against pseudo-terminals that play the board and
// against simulated boards, and two serial terminals (picocom, tio) on the same flood. Prints a
// table; scripts/bench runs it. The program's benches are in program_bench.h, the simulated
// boards' in board_bench.h, the processes they start in processes.h.
//
//   clock_setting_bench PROGRAM [--windows EXE --wine WINE --wine-dir DIR]
//                       [--bridge BRIDGE --firmware-dir DIR] [--runs N] [--only PART,...]
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "board_bench.h"
#include "processes.h"
#include "program_bench.h"
#include "wine_environment.h"

namespace {

int run(const std::vector<std::string>& args) {
    if (args.empty()) {
        std::fprintf(stderr,
                     "usage: clock_setting_bench PROGRAM [--windows EXE --wine WINE --wine-dir DIR]"
                     " [--bridge BRIDGE --firmware-dir DIR] [--runs N] [--only PART,...]\n"
                     "  PART: search, monitor, latency, board, second, rate, flood (all by default)\n");
        return 2;
    }
    auto option = [&](const std::string& name) {
        const auto at = std::find(args.begin(), args.end(), name);
        return at != args.end() && at + 1 != args.end() ? *(at + 1) : std::string();
    };
    const std::string only = option("--only");
    auto part = [&](const std::string& name) {
        return only.empty() || ("," + only + ",").find("," + name + ",") != std::string::npos;
    };
    const int runs = option("--runs").empty() ? 8 : std::stoi(option("--runs"));
    signal(SIGPIPE, SIG_IGN);

    std::vector<Target> targets = {{"linux", {args[0]}, {}, ""}};
    const std::string exe = option("--windows");
    const std::string wineDir = option("--wine-dir");
    if (!exe.empty()) {
        std::vector<std::string> wine;
        for (const auto& [name, value] : wineEnvironment(wineDir)) wine.push_back(name + "=" + value);
        targets.push_back({"windows/wine", {option("--wine"), exe}, wine, wineDir + "/prefix/dosdevices"});
    }

    const std::string bridge = option("--bridge");
    const std::string firmwareDir = option("--firmware-dir");
    if (part("search"))
        for (const auto& target : targets) searchAndStartUp(target);
    if (part("monitor"))
        for (const auto& target : targets) silentMonitor(target);
    if (part("latency"))
        for (const auto& target : targets) displayLatency(target);
    if (!bridge.empty() && part("board"))
        for (const auto& target : targets)
            simulatedBoard(target, bridge, firmwareDir + "/Companion/Companion.ino.elf",
                           firmwareDir + "/boot-loaders/optiboot_atmega328.hex");
    if (!bridge.empty() && part("second"))
        for (const auto& target : targets) boardOnTheSecond(target, bridge, firmwareDir, runs);
    // Eighteen boards at once: three runs each unless told.
    if (!bridge.empty() && part("rate"))
        boardRate(targets.front(), bridge, firmwareDir, option("--runs").empty() ? 3 : runs);
    if (part("flood")) floods(targets);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "clock_setting_bench: %s\n", failure.what());
        return 1;
    }
}
