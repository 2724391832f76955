// A Mega 2560 as it comes, on the simulated board: its stk500v2 boot loader waits after each reset
// for an upload, and takes any byte as the start of one. The program must find it without a byte
// of its own reaching that boot loader. The bridge's chip log tells what the chip received, when,
// and where it was running (its simulated time: the figures hold however busy the machine is).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chip_log.h"
#include "file_text.h"
#include "program_fixture.h"

namespace {

const BoardKind mega{"Mega2560", "stk500boot_v2_mega2560.hex", true};

// The examples built for the Mega (scripts/build-firmware puts them in the firmware folder's mega/).
std::vector<std::string> megaExamples() {
    std::vector<std::string> names;
#ifdef FIRMWARE_DIR
    if (DIR* folder = opendir(FIRMWARE_DIR "/mega")) {
        while (const dirent* entry = readdir(folder))
            if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
        closedir(folder);
    }
#endif
    std::sort(names.begin(), names.end());
    if (names.empty()) names.emplace_back("Companion");  // not built: the test says so and skips
    return names;
}

class Mega : public Program {
protected:
    // An example built for the Mega, on COM3, logging what its chip does.
    void megaOn(const std::string& example, std::vector<std::string> options = {}) {
        unlink(log.c_str());  // a Wine prefix's folder stays from one test to the next
        options.insert(options.end(), {"--chip-log", log});
        simulatedFirmwareOn(3, "mega/" + example + "/" + example + ".ino.elf", mega, options);
    }

    const std::string log = ports.path() + "/mega-chip.log";
};

// The program finds a resetting Mega with each example and sets its clock: its first message lands
// in the chip's start-up (66 ms) and is lost harmlessly, its next reaches the sketch, started
// 898.5 ms after the open; none reaches the boot loader, which would have waited 5 s for an upload.
// A second message, the one on the second, goes only to a sketch whose answer asks for it, and
// only once that answer is in.
class MegaExample : public Mega, public ::testing::WithParamInterface<std::string> {};

TEST_P(MegaExample, IsFoundAndSetWithoutAByteToItsBootLoader) {
    megaOn(GetParam(), {"--rtc", "ds3231"});  // for the examples that keep the time in one
    if (IsSkipped()) return;
    RunOptions options;
    options.signal = SIGINT;  // not every example sends the stop word
    // Long enough for two messages on the second (the first goes 1 to 2 s after the answer), under
    // valgrind too.
    options.signalAfter = std::chrono::milliseconds(6000);
    const ProgramRun result = run(plainProgram, options);
    ASSERT_EQ(simulated.back()->problem(), "");
    const std::string out = withStampsChecked(result.out);

    const std::string head = banner + portLine(0, "...") + portLine(1, "...") + portLine(2, "...") +
                             portLine(3, "...") + portLine(4, "");
    ASSERT_EQ(out.substr(0, head.size()), head) << out;
    std::smatch answer;
    const std::string rest = out.substr(head.size());
    ASSERT_TRUE(std::regex_search(rest, answer,
                                  std::regex("^\\.\\.\\.?" + found +
                                             "ARDUINO [A-Za-z0-9]+ set to ([0-9]{2}:[0-9]{2}:[0-9]{2} "
                                             "[0-9]{2}/[0-9]{2}/[0-9]{4})([^\\r\\n]*)\\r\\n>\\n")))
        << rest;
    EXPECT_TRUE(isLocalTimeOfTheRun(answer[1].str(), "%H:%M:%S %d/%m/%Y")) << answer[1];
    expectSetWithinTheProbe(result, answer[1].str());
    const bool onTheSecond = answer[2].str().find(" [sync") != std::string::npos;

    const auto events = chipEvents(log);
    const ChipEvent* open = firstAfter(events, "open", 0);
    ASSERT_NE(open, nullptr) << fileText(log);
    const ChipEvent* sketch = firstAfter(events, "sketch", open->at);
    ASSERT_NE(sketch, nullptr) << fileText(log);
    // Nothing reached the boot loader, so it let the sketch start after its wait alone.
    EXPECT_NEAR(millisecondsBetween(open->at, sketch->at), 898.5, 1.0);
    std::string bytes;
    for (const auto& byte : received(events)) {
        EXPECT_EQ(byte.where, "sketch") << "a byte reached the boot loader, "
                                        << millisecondsBetween(open->at, byte.at) << " ms after the open";
        EXPECT_GT(byte.at, sketch->at);
        bytes += byteOf(byte);
    }
    // The search's message, and for a marked answer the messages on the second after it ('#' ones
    // for [sync2], again and again), and the zone's for a sketch that asks for it.
    std::vector<std::string> messages;
    const std::regex message("T[0-9]{2}(,[0-9]{2}){5}[*#]");
    for (std::sregex_iterator it(bytes.begin(), bytes.end(), message), end; it != end; ++it)
        messages.push_back(it->str());
    const std::regex zoneMessage("TZ[ -~]{16}%");
    const auto zones = static_cast<std::size_t>(
        std::distance(std::sregex_iterator(bytes.begin(), bytes.end(), zoneMessage), std::sregex_iterator()));
    EXPECT_EQ(zones > 0, answer[2].str().find(" [zone]") != std::string::npos) << bytes;
    EXPECT_EQ(bytes.size(), 19 * (messages.size() + zones)) << bytes;
    if (onTheSecond) {
        ASSERT_GE(messages.size(), 2u) << bytes;
    } else {
        ASSERT_EQ(messages.size(), 1u) << bytes;
    }

    // The answer's end, as the chip sent it, and the figure of the search: the board found this
    // long after the open.
    std::string sent;
    double answered = 0;
    for (const auto& event : events) {
        if (event.what != "tx" || event.at < sketch->at) continue;
        sent += byteOf(event);
        if (answered == 0 && sent.find(" set to ") != std::string::npos && sent.size() >= 2 &&
            sent.compare(sent.size() - 2, 2, "\r\n") == 0)
            answered = event.at;
    }
    ASSERT_GT(answered, 0) << sent;
    std::cout << "answered " << millisecondsBetween(open->at, answered) << " ms after the open\n";
    EXPECT_LT(millisecondsBetween(open->at, answered), 1500);
    if (onTheSecond) {
        const auto rx = received(events);
        const ChipEvent& second = rx[19];
        EXPECT_GT(second.at, answered) << "the message on the second went before the answer was in";
    }
}

INSTANTIATE_TEST_SUITE_P(AsItComes, MegaExample, ::testing::ValuesIn(megaExamples()),
                         [](const auto& test) { return test.param; });

// The boot loader, as measured on the real one: after the open it runs from the start-up (66 ms)
// and waits 782 ms for a byte; any byte, 9600-baud garbage included, starts an upload, which it
// waits for until 5 s after the last byte; with nothing, the sketch starts 898.5 ms after the open.
TEST_F(Mega, BootLoaderWaitsForAnUploadAfterAnyByte) {
    if (onWine) GTEST_SKIP() << "the boot loader is the simulated board's, tested with the Linux build";
    const struct {
        const char* name;
        std::vector<int> writes;  // ms after the open, one 'T' each
        bool seen;                // by the boot loader's UART
        bool taken;               // as an upload's start
    } cases[] = {
        {"nothing", {}, false, false},
        {"a byte in the start-up is lost", {20}, false, false},
        {"a byte at 300 ms", {300}, true, true},
        {"a byte at 800 ms", {800}, true, true},
        // Its wait is over at 848 ms: it puts the LED out, and 50 ms later starts the sketch.
        // (Each write has 20 ms or more of slack before the edge it must not cross, for a
        // loaded machine's late wake-ups.)
        {"a byte at 870 ms comes too late", {870}, true, false},
        {"each byte restarts the wait", {300, 2000}, true, true},
    };
    for (const auto& c : cases) {
        megaOn("Companion");
        if (IsSkipped()) return;
        const int fd = openAt9600(ports.path() + "/com3");
        const auto opened = std::chrono::steady_clock::now();
        ASSERT_NE(fd, -1) << c.name;
        for (const int at : c.writes) {
            std::this_thread::sleep_until(opened + std::chrono::milliseconds(at));
            EXPECT_EQ(write(fd, "T", 1), 1) << c.name;
        }
        // Held open until the sketch must have started: 5 s after the last byte, and a margin.
        const int last = c.writes.empty() ? 0 : c.writes.back();
        std::this_thread::sleep_until(opened + std::chrono::milliseconds(c.taken ? last + 5600 : 1300));
        close(fd);
        ASSERT_EQ(simulated.back()->problem(), "") << c.name;

        const auto events = chipEvents(log);
        const ChipEvent* open = firstAfter(events, "open", 0);
        ASSERT_NE(open, nullptr) << c.name;
        const ChipEvent* sketch = firstAfter(events, "sketch", open->at);
        ASSERT_NE(sketch, nullptr) << c.name << "\n" << fileText(log);
        const auto rx = received(events);
        if (c.seen) {
            // A 9600-baud 'T' is four framing errors at the boot loader's 115200, read by a boot
            // loader that waits; once it has stopped reading, its receiver holds three.
            ASSERT_EQ(rx.size(), c.taken ? 4 * c.writes.size() : 3) << c.name << "\n" << fileText(log);
            for (const auto& byte : rx) EXPECT_EQ(byte.where, "boot-loader") << c.name;
            EXPECT_GT(millisecondsBetween(open->at, rx.front().at), 66) << c.name;
        } else {
            EXPECT_TRUE(rx.empty()) << c.name;
        }
        if (c.taken) {
            EXPECT_NEAR(millisecondsBetween(rx.back().at, sketch->at), 5000, 5) << c.name;
        } else {
            EXPECT_NEAR(millisecondsBetween(open->at, sketch->at), 898.5, 1.0) << c.name;
        }
        simulated.pop_back();  // its link goes with it
    }
}

// Debian's avrdude reads the chip's signature through the simulated boot loader, as the IDE
// uploads to a Mega 2560.
TEST_F(Mega, AvrdudeReadsTheSignatureThroughTheBootLoader) {
    if (onWine) GTEST_SKIP() << "the boot loader is the simulated board's, tested with the Linux build";
    if (std::system("command -v avrdude >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "avrdude is not installed (Debian: avrdude): the boot loader is not tried";
    megaOn("Companion");
    if (IsSkipped()) return;
    RunOptions options;
    options.limit = std::chrono::milliseconds(30000);
    const ProgramRun result = runProgram({"avrdude", "-p", "m2560", "-c", "wiring", "-P",
                                          ports.path() + "/com3", "-b", "115200", "-U", "signature:r:-:h"},
                                         ports.path(), options);
    EXPECT_EQ(result.out, "0x1e,0x98,0x1\n") << result.err;
    EXPECT_EQ(result.exitStatus, 0);
}

}  // namespace
