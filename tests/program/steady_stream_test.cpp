// A steady stream from the PC, a byte every 16 ms (a 60 Hz host's frames), to a sketch on a board
// that resets when its port is opened: every byte that reached the sketch's receiver reaches the
// sketch through the library, but for at most a reset's tail (18 bytes) at its start. The test
// writes to the simulated board's terminal itself, as a host program would; the chip log tells the
// bytes that the sketch's receiver had from those the boot loader took.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "chip_log.h"
#include "program_fixture.h"

namespace {

class SteadyStream : public Program, public ::testing::WithParamInterface<BoardKind> {
protected:
    void SetUp() override {
        Program::SetUp();
        if (onWine) GTEST_SKIP() << "the library on the simulated board, without the program";
    }
};

TEST_P(SteadyStream, ReachesTheSketchButForAResetsTailAtMost) {
    const std::string log = ports.path() + "/chip.log";
    simulatedFirmwareOn(3, "StreamCount/StreamCount.ino.elf", GetParam(), {"--chip-log", log});
    if (IsSkipped()) return;
    const int fd = openAt9600(ports.path() + "/com3");  // resets the board
    ASSERT_NE(fd, -1);
    // 250 bytes over 4 s, from the open on: through the boot loader, the sketch's start and on.
    const int count = 250;
    auto next = std::chrono::steady_clock::now();
    for (int k = 0; k < count; ++k) {
        const char byte = static_cast<char>('a' + k % 26);
        ASSERT_EQ(write(fd, &byte, 1), 1);
        next += std::chrono::milliseconds(16);
        std::this_thread::sleep_until(next);
    }
    // The sketch prints its count within 200 ms of its last read; what it printed, read as it came.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string shown;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    char buffer[256];
    while (std::chrono::steady_clock::now() < until) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) shown.append(buffer, static_cast<std::size_t>(got));
        if (got <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(fd);
    ASSERT_EQ(simulated.back()->problem(), "");

    int reachedTheSketch = 0;  // the sketch prints nothing until it has read a byte
    const std::regex line("bytes ([0-9]+)\r\n");
    for (std::sregex_iterator it(shown.begin(), shown.end(), line), end; it != end; ++it)
        reachedTheSketch = std::stoi((*it)[1]);
    int sketchReceived = 0;
    for (const auto& event : received(chipEvents(log)))
        if (event.where == "sketch") ++sketchReceived;
    // Most of the stream comes while the sketch runs (the boot loader takes its first second or so);
    // a simulator that fell behind hands bytes over back to back, which changes nothing here.
    EXPECT_GT(sketchReceived, count / 2) << shown;
    EXPECT_LE(reachedTheSketch, sketchReceived) << shown;
    EXPECT_GE(reachedTheSketch, sketchReceived - 18) << shown;
}

INSTANTIATE_TEST_SUITE_P(AfterAReset, SteadyStream, ::testing::Values(uno, oldNano),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
