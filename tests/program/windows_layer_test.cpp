// The Windows layer's own kernel32 calls, under Wine, which cannot show them by what it does: it
// lets a second process open a port held with share mode 0, takes even parity on a
// pseudo-terminal and refuses a byte size of 7. The probe records the calls' arguments.
#include "program_fixture.h"

namespace {

#ifdef WINE_DIR
TEST_F(Program, WindowsLayerOpensWithTheCallsItMeans) {
    terminals.push_back(std::make_unique<PseudoTerminal>());
    ports.link("com7", terminals.back()->slavePath());

    const ProgramRun result = run({WINE, WINDOWS_PROGRAM_DIR "/serial_calls_probe.exe", "7"});

    // Each fault is a line of its own.
    EXPECT_EQ(result.out, "ok\n");
    EXPECT_EQ(result.exitStatus, 0);
}
#endif

}  // namespace
