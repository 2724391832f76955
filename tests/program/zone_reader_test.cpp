// The Windows program's read of the PC's zone (the system's time zone and its rule for each
// year), run under Wine with TZ set: for the zones whose Windows rules Wine has as tzdata has them,
// the same messages as the Linux program's, which the zone table checks against localtime().
// The Linux build has it too, skipped.
#include "program_fixture.h"
#include "system_zone.h"

namespace {

#ifdef WINE_DIR
constexpr std::time_t start2027 = 1798761600;

std::string linuxMessages(const std::string& zone) {
    setenv("TZ", zone.c_str(), 1);
    std::string text;
    for (const std::string& message : zoneMessagesFor(describeZone(readSystemZone(), start2027)))
        text += message + "\n";
    return text;
}
#endif

class ZoneReader : public Program {
protected:
    void SetUp() override {
        Program::SetUp();
        if (!onWine) GTEST_SKIP() << "a probe of the Windows program, run under Wine";
    }
};

TEST_F(ZoneReader, WindowsRulesAsLinuxGivesThem) {
#ifdef WINE_DIR
    // Summer time in either hemisphere, offsets of half an hour and 45 minutes, none at all, and a
    // change at 02:45 standard time. Wine's tables give Dublin, Nuuk, Jerusalem, Santiago and
    // Casablanca other rules than tzdata's, so that Windows' own clock there differs too.
    for (const char* zone : {"Europe/Paris", "America/New_York", "Australia/Sydney", "Australia/Adelaide",
                             "Asia/Kolkata", "Asia/Kathmandu", "Pacific/Chatham", "Asia/Tokyo"}) {
        RunOptions options;
        options.environment["TZ"] = zone;
        const ProgramRun result =
            run({WINE, WINDOWS_PROGRAM_DIR "/zone_probe.exe", std::to_string(start2027)}, options);
        EXPECT_EQ(result.exitStatus, 0) << zone;
        EXPECT_EQ(result.out, linuxMessages(zone)) << zone;
    }
#endif
}

}  // namespace
