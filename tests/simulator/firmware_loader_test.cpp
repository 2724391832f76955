// What goes into the simulated chip's flash: a boot loader's Intel HEX records placed at their
// addresses (above 64 KB too), the smallest boot section that holds it with the fuses for it, and
// the chip an ELF was built for. What is none of these is refused with the reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "firmware_loader.h"

namespace {

// An Intel HEX record, its checksum computed.
std::string record(int type, unsigned address, const std::vector<std::uint8_t>& data) {
    // Length, 16-bit address with the high byte first, then type, ahead of the data. Both casts
    // drop the higher bits, so data may hold at most 255 bytes, and a place above 64 KB needs a
    // type 2 or 4 record before this one.
    std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(data.size()),
                                       static_cast<std::uint8_t>(address >> 8),
                                       static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(type)};
    bytes.insert(bytes.end(), data.begin(), data.end());
    // The checksum brings the sum of the whole record to 0 modulo 256: the end record's bytes 00
    // 00 00 01 sum to 1, so it gets FF and reads ":00000001FF".
    unsigned sum = 0;
    for (const auto byte : bytes) sum += byte;
    bytes.push_back(static_cast<std::uint8_t>(-sum));
    std::string text = ":";
    for (const auto byte : bytes) {
        // Two digits and the terminating null that snprintf writes.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", byte);
        text += pair;
    }
    return text + "\n";
}

const std::string end = record(1, 0, {});

TEST(FirmwareLoader, PlacesEachRecordOfTheBootLoader) {
    // A type 4 record gives the upper 16 bits of the address: 0x0003 and 0xE000 make 0x3E000. A
    // type 2 record gives a segment counted in 16 bytes: 0x1000 * 16 + 0x0100 = 0x10100.
    const struct {
        const char* name;
        std::size_t flash;
        std::string hex;
        // The lowest address written, whatever the order of the records: 0x7F00 followed by 0x7800
        // gives 0x7800.
        long first;
        unsigned long at;  // where the bytes 11 22 33 land
    } cases[] = {
        {"Optiboot's place", 32768, record(0, 0x7E00, {0x11, 0x22, 0x33}) + end, 0x7E00, 0x7E00},
        {"the first of two records", 32768,
         record(0, 0x7F00, {0xAA}) + record(0, 0x7800, {0x11, 0x22, 0x33}) + end, 0x7800, 0x7800},
        {"a Mega's, above 64 KB (04)", 262144,
         record(4, 0, {0x00, 0x03}) + record(0, 0xE000, {0x11, 0x22, 0x33}) + end, 0x3E000, 0x3E000},
        {"a segment address (02)", 262144,
         record(2, 0, {0x10, 0x00}) + record(0, 0x0100, {0x11, 0x22, 0x33}) + end, 0x10100, 0x10100},
        {"CR LF line ends, a start address (03, 05)", 32768,
         record(3, 0, {0, 0, 0x7E, 0}) + record(5, 0, {0, 0, 0x7E, 0}) +
             record(0, 0x7E00, {0x11, 0x22, 0x33}) + end,
         0x7E00, 0x7E00},
        {"nothing read past the end record", 32768, record(0, 0x7E00, {0x11, 0x22, 0x33}) + end + "garbage\n",
         0x7E00, 0x7E00},
    };
    for (const auto& c : cases) {
        // Filled with 0xFF so that the byte after the three, checked last, shows that nothing was
        // written beyond the record.
        std::vector<std::uint8_t> flash(c.flash, 0xFF);
        std::string hex = c.hex;
        // The case's name switches this on, so renaming the case would leave CR LF untested. Each
        // insertion moves the line feed one place on, and the step of 2 passes both characters; a
        // smaller one would find the same line feed again without end.
        if (std::string(c.name).rfind("CR LF", 0) == 0)
            for (std::size_t at = 0; (at = hex.find('\n', at)) != std::string::npos; at += 2)
                hex.insert(at, "\r");
        std::istringstream in(hex);
        std::string error;
        const auto first = loadIntelHex(in, "boot.hex", flash.data(), flash.size(), error);
        // An assertion that ends the test, since the next line dereferences the result.
        ASSERT_TRUE(first) << c.name << ": " << error;
        EXPECT_EQ(*first, c.first) << c.name;
        EXPECT_EQ(flash[c.at], 0x11) << c.name;
        EXPECT_EQ(flash[c.at + 1], 0x22) << c.name;
        EXPECT_EQ(flash[c.at + 2], 0x33) << c.name;
        EXPECT_EQ(flash[c.at + 3], 0xFF) << c.name;
    }
}

TEST(FirmwareLoader, WhatIsNoBootLoaderIsRefused) {
    std::string badSum = record(0, 0x7E00, {0x11});
    // The last character is the line feed, so the one before it is the checksum's low digit. It is
    // swapped for a digit that surely differs: here the sum is 0x90, the checksum 70, and it
    // becomes 71.
    badSum[badSum.size() - 2] = badSum[badSum.size() - 2] == '0' ? '1' : '0';
    // The number after the file's name is the line at fault, counted from 1. In the record of
    // false length, EA is the right checksum for the bytes present (05 + 11 + EA = 0x100), so only
    // the length can refuse it. Two bytes from 0x7FFF end at 0x8001, one past the 0x8000 bytes of
    // flash.
    const struct {
        const char* name;
        std::string hex;
        std::string error;
    } cases[] = {
        {"a wrong checksum", record(0, 0x7F00, {0x11}) + badSum + end,
         "boot.hex:2 is not an Intel HEX record"},
        {"not hex", ":0100000G11\n", "boot.hex:1 is not an Intel HEX record"},
        {"a length the record has not", ":0500000011EA\n", "boot.hex:1 is not an Intel HEX record"},
        {"a blank line", "\n", "boot.hex:1 is not an Intel HEX record"},
        {"past the flash's end", record(0, 0x7FFF, {0x11, 0x22}) + end,
         "the boot loader boot.hex runs past the flash's end, to 0x8001"},
        {"no data", end, "the boot loader boot.hex is empty"},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> flash(32768, 0xFF);
        std::istringstream in(c.hex);
        std::string error;
        EXPECT_FALSE(loadIntelHex(in, "boot.hex", flash.data(), flash.size(), error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

// The high fuse's BOOTSZ bits (2:1) choose a section of 4 sizes, from an eighth of the flash (8 KB at
// most) down to a 64th; BOOTRST (bit 0) is programmed, so every reset starts there.
TEST(FirmwareLoader, TheSmallestBootSectionThatHoldsIt) {
    // A section runs from its start to the flash's end: 32768 - 0x7E00 = 512 bytes. A loader from
    // 0x7DFF misses that by one byte and takes the next size, from 0x7C00. Each doubling of the
    // section lowers the high fuse by 2, from 0xDE to 0xD8.
    const struct {
        long flash;
        long first;
        long start;
        int high;
    } cases[] = {
        {32768, 0x7E00, 0x7E00, 0xDE},     // Optiboot: 512 bytes
        {32768, 0x7F00, 0x7E00, 0xDE},     //
        {32768, 0x7DFF, 0x7C00, 0xDC},     // 1 KB
        {32768, 0x7800, 0x7800, 0xDA},     // the old Nano's: 2 KB
        {32768, 0x7000, 0x7000, 0xD8},     // 4 KB, the largest
        {262144, 0x3E000, 0x3E000, 0xD8},  // the Mega's stk500v2: 8 KB
        {262144, 0x3F000, 0x3F000, 0xDA},  // 4 KB
        {262144, 0x3FC00, 0x3FC00, 0xDE},  // 1 KB, the smallest
    };
    for (const auto& c : cases) {
        std::string error;
        const auto section = bootSection(c.flash, c.first, error);
        ASSERT_TRUE(section) << std::hex << c.first << ": " << error;
        EXPECT_EQ(section->start, c.start) << std::hex << c.first;
        // Only the middle fuse depends on the section; the other two are the same for both flash
        // sizes.
        EXPECT_EQ(section->fuses[0], 0xFF);
        EXPECT_EQ(section->fuses[1], c.high) << std::hex << c.first;
        EXPECT_EQ(section->fuses[2], 0xFD);
    }
    // One byte below the largest section's start, 0x7000 here and 0x3E000 for the larger flash.
    std::string error;
    EXPECT_FALSE(bootSection(32768, 0x6FFF, error));
    EXPECT_EQ(error, "a boot loader from 0x6fff is bigger than the largest boot section (4096 bytes)");
    EXPECT_FALSE(bootSection(262144, 0x3DFFF, error));
    EXPECT_EQ(error, "a boot loader from 0x3dfff is bigger than the largest boot section (8192 bytes)");
}

// The ELF header's machine (83, AVR) and e_flags' EF_AVR_MACH: avr5 an ATmega328P, avr6 an
// ATmega2560, whatever the other flags.
TEST(FirmwareLoader, TheChipAnElfWasBuiltFor) {
    const char* tmp = std::getenv("TMPDIR");
    // The process id keeps test processes that run at the same time from writing each other's
    // file.
    const std::string path =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/elf." + std::to_string(getpid());
    auto header = [](int machine, int flags, std::size_t size = 52) {
        std::string bytes(size, '\0');
        // The literal is split because a hex escape takes every hex digit that follows, and the E
        // of ELF is one.
        bytes.replace(0, 4,
                      "\x7f"
                      "ELF");
        // The cut-short header has 30 bytes, so writing at 36 would run outside the string. Both
        // fields are little-endian and their values fit the low byte; the rest stays zero.
        if (size > 36) {
            bytes[18] = static_cast<char>(machine);
            bytes[36] = static_cast<char>(flags);
        }
        return bytes;
    };
    // 0x85 is 5 with bit 7 set, so the chip has to come from the lower bits alone. The x86-64
    // header carries the flags of avr5, so only its machine number can rule it out.
    const struct {
        const char* name;
        std::string bytes;
        const char* chip;
    } cases[] = {
        {"avr5", header(83, 5), "atmega328p"},
        {"avr5, link relaxation prepared", header(83, 0x85), "atmega328p"},
        {"avr6", header(83, 6), "atmega2560"},
        {"avr2, an ATtiny", header(83, 2), ""},
        {"an x86-64 program", header(62, 5), ""},
        {"cut short", header(83, 5, 30), ""},
        {"no ELF", std::string(52, 'x'), ""},
    };
    for (const auto& c : cases) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // it is read. Truncation matters for the 30-byte case, which follows longer ones.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        EXPECT_EQ(chipOfElf(path), c.chip) << c.name;
    }
    // A file that cannot be opened gives the same empty name as an unknown chip.
    EXPECT_EQ(chipOfElf(path + ".none"), "");
    std::remove(path.c_str());
}

}  // namespace
