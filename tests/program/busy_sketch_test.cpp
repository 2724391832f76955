// Sketches that never stop printing, as makers write them, on the simulated boards: the beginner's
// sensor sketch (the time and analogRead(A0) on every pass of loop(), no pause) and one that prints
// lines of 80 and 130 characters without a pause. The core's send buffer is always full, so the
// library's answer waits behind the sketch's bytes, and the answer's word and mark may come cut
// across two of the program's reads. Each is found with its clock set, and gets the message on the
// second, on every board, in every run.
#include <unistd.h>

#include <csignal>
#include <regex>
#include <string>
#include <tuple>

#include "chip_log.h"
#include "file_text.h"
#include "program_fixture.h"

namespace {

const BoardKind mega{"Mega2560", "stk500boot_v2_mega2560.hex", true};

// Runs of each sketch on each board.
const int runs = 2;

class BusySketch : public Program,
                   public ::testing::WithParamInterface<std::tuple<const char*, BoardKind>> {};

TEST_P(BusySketch, IsFoundWithItsClockSetAndGetsTheMessageOnTheSecond) {
    const std::string name = std::get<0>(GetParam());
    const BoardKind& kind = std::get<1>(GetParam());
    const std::string firmware = name + "/" + name + ".ino.elf";
    const std::string log = ports.path() + "/chip.log";
    for (int attempt = 1; attempt <= runs; ++attempt) {
        unlink(log.c_str());
        simulatedFirmwareOn(3, std::string(kind.name) == mega.name ? "mega-sketches/" + firmware : firmware,
                            kind, {"--chip-log", log});
        if (IsSkipped()) return;
        RunOptions options;
        options.signal = SIGINT;  // it never sends the stop word
        options.signalAfter = milliseconds(6000);
        const ProgramRun result = run(plainProgram, options);
        ASSERT_EQ(simulated.back()->problem(), "") << "run " << attempt;

        // The found line holds the sketch's own lines around the answer (BusySensor's begin with a
        // time, which the monitor's stamps would be taken for: the stamps are not checked here).
        const std::string& out = result.out;
        std::smatch answer;
        ASSERT_TRUE(
            std::regex_search(out, answer,
                              std::regex(found + "[^>]*ARDUINO [A-Za-z0-9]+ set to ([0-9]{2}:[0-9]{2}:"
                                                 "[0-9]{2} [0-9]{2}/[0-9]{2}/[0-9]{4})")))
            << "run " << attempt << ": " << out.substr(0, 2000);
        EXPECT_TRUE(isLocalTimeOfTheRun(answer[1].str(), "%H:%M:%S %d/%m/%Y")) << answer[1];
        expectSetWithinTheProbe(result, answer[1].str());

        // The message on the second ("T08,05,10,21,03,14#") reached the sketch after its answer went.
        const auto events = chipEvents(log);
        std::string sent;
        double answered = 0;
        for (const auto& event : events) {
            if (event.what != "tx") continue;
            sent += byteOf(event);
            if (sent.find(" set to ") != std::string::npos && sent.compare(sent.size() - 2, 2, "\r\n") == 0) {
                answered = event.at;
                break;
            }
        }
        ASSERT_GT(answered, 0) << "run " << attempt << ": no answer went out";
        std::string after;
        for (const auto& byte : received(events))
            if (byte.at > answered) after += byteOf(byte);
        EXPECT_TRUE(std::regex_search(after, std::regex("T[0-9]{2}(,[0-9]{2}){5}#")))
            << "run " << attempt
            << ": no message on the second after the answer; received after it: " << after;
        simulated.pop_back();
    }
}

INSTANTIATE_TEST_SUITE_P(OnEveryBoard, BusySketch,
                         ::testing::Combine(::testing::Values("BusySensor", "BusyLines"),
                                            ::testing::Values(uno, oldNano, mega, unoWithoutAutoReset)),
                         [](const auto& test) {
                             return std::string(std::get<0>(test.param)) + "On" +
                                    std::get<1>(test.param).name;
                         });

}  // namespace
