// The Windows program's own calls, where Wine's behaviour would hide a fault: probes built from
// its sources (tests/port/*_probe_win.cpp), run under Wine. The Linux build has them too, skipped.
#include <regex>

#include "program_fixture.h"

namespace {

// The probe `name` under Wine, with `arguments`; nothing for the Linux programs.
std::vector<std::string> windowsProbe(const std::string& name,
                                      const std::vector<std::string>& arguments = {}) {
#ifdef WINE_DIR
    std::vector<std::string> command = {WINE, WINDOWS_PROGRAM_DIR "/" + name + ".exe"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
#else
    (void)name, (void)arguments;
    return {};
#endif
}

class Kernel32Calls : public Program {
protected:
    void SetUp() override {
        Program::SetUp();
        if (!onWine) GTEST_SKIP() << "a probe of the Windows program, run under Wine";
    }
};

// After other calls have failed (the search's reads of the ports before), a port that does not
// open has its own reason, the one the trace shows: not an earlier call's.
TEST_F(Kernel32Calls, PortThatDidNotOpenHasItsOwnReason) {
    const ProgramRun result = run(windowsProbe("serial_open_failure_probe", {"8"}));
    EXPECT_EQ(result.exitStatus, 0);
    // No entry on Windows; the reason of ERROR_FILE_NOT_FOUND, in Wine's words.
    EXPECT_TRUE(std::regex_match(result.out, std::regex("\nCreateFile: [^\n]* \\(error 2\\)\n")))
        << result.out;
}

// The clock times the message on the second: GetSystemTimePreciseAsFileTime where the system has
// it, as Wine does, and GetSystemTimeAsFileTime, in steps of the timer tick, only where it has not
// (Windows 7). Under Wine both change as often: the probe counts the calls.
TEST_F(Kernel32Calls, ClockReadsThePreciseTimeWhereTheSystemHasIt) {
    const std::vector<std::vector<std::string>> systems = {{}, {"7"}};
    for (const auto& system : systems) {
        const ProgramRun result = run(windowsProbe("system_clock_probe", system));
        EXPECT_EQ(result.out, "ok\n") << (system.empty() ? "as the system is" : "as on Windows 7");
        EXPECT_EQ(result.exitStatus, 0);
    }
}

// A port whose ReadFile fails is gone even where ClearCommError still works, and the other way
// round: a Windows driver may show only one of the two, where Wine fails both on a gone terminal.
TEST_F(Kernel32Calls, PortGoneWhenEitherTheReadOrClearCommErrorFails) {
    boardOn(7);
    const ProgramRun result = run(windowsProbe("serial_lost_probe", {"7"}));
    EXPECT_EQ(result.out, "ok\n");
    EXPECT_EQ(result.exitStatus, 0);
}

}  // namespace
