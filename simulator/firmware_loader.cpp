#include "firmware_loader.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

// The IDE's ELF carries no chip name (simavr's .mmcu section), but its header names the
// architecture: avr5 for the ATmega328P, avr6 for the ATmega2560 (on boards, the Mega 2560's alone).
std::string chipOfElf(const std::string& path) {
    unsigned char header[40] = {};
    std::ifstream file(path, std::ios::binary);
    file.read(reinterpret_cast<char*>(header), sizeof header);
    constexpr int emAvr = 83;
    if (!file ||
        std::memcmp(header,
                    "\x7f"
                    "ELF",
                    4) != 0 ||
        (header[18] | header[19] << 8) != emAvr)
        return "";
    switch (header[36] & 0x7F) {  // e_flags: EF_AVR_MACH
        case 5: return "atmega328p";
        case 6: return "atmega2560";
        default: return "";
    }
}

// The records of data (00), of the end (01) and of an address's upper part (02, 04: a Mega's boot
// section lies above 64 KB) are read; a start address (03, 05) means nothing to a chip that starts
// at its reset vector.
std::optional<long> loadIntelHex(std::istream& hex, const std::string& name, std::uint8_t* flash,
                                 std::size_t flashSize, std::string& error) {
    long first = -1;
    unsigned long base = 0;
    int lineNumber = 0;
    for (std::string line; std::getline(hex, line);) {
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const bool isHex =
            line.size() > 1 && line[0] == ':' && line.size() % 2 == 1 &&
            std::all_of(line.begin() + 1, line.end(), [](char c) { return std::isxdigit(c) != 0; });
        std::vector<std::uint8_t> bytes;
        for (std::size_t k = 1; isHex && k < line.size(); k += 2)
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(line.substr(k, 2), nullptr, 16)));
        unsigned sum = 0;
        for (const std::uint8_t byte : bytes) sum += byte;
        if (bytes.size() < 5 || bytes.size() != bytes[0] + 5u || (sum & 0xFF) != 0) {
            error = name + ":" + std::to_string(lineNumber) + " is not an Intel HEX record";
            return {};
        }
        if (bytes[3] == 0x01) break;
        if ((bytes[3] == 0x02 || bytes[3] == 0x04) && bytes[0] == 2) {
            const unsigned long upper = static_cast<unsigned long>(bytes[4]) << 8 | bytes[5];
            base = bytes[3] == 0x02 ? upper << 4 : upper << 16;
            continue;
        }
        if (bytes[3] != 0x00) continue;
        const unsigned long address = base + (static_cast<unsigned long>(bytes[1]) << 8 | bytes[2]);
        // A boot loader that runs past the flash's end would lose its end or wrap onto the sketch.
        if (address + bytes[0] > flashSize) {
            char end[24];
            std::snprintf(end, sizeof end, "0x%lx", address + bytes[0]);
            error = "the boot loader " + name + " runs past the flash's end, to " + end;
            return {};
        }
        std::memcpy(flash + address, bytes.data() + 4, bytes[0]);
        if (first < 0 || static_cast<long>(address) < first) first = static_cast<long>(address);
    }
    if (first < 0) {
        error = "the boot loader " + name + " is empty";
        return {};
    }
    return first;
}

// The smallest of the four that the high fuse's BOOTSZ bits choose (the largest is 4 KB on an
// ATmega328P, 8 KB on an ATmega2560: an eighth of the flash, or 8 KB).
std::optional<BootSection> bootSection(long flashSize, long first, std::string& error) {
    const long largest = flashSize >= 65536 ? 8192 : flashSize / 8;
    int sizeBits = 0;  // BOOTSZ: 0 for the largest, 3 for an eighth of it
    long size = largest;
    while (sizeBits < 3 && flashSize - size / 2 <= first) size /= 2, ++sizeBits;
    if (flashSize - size > first) {
        char text[120];
        std::snprintf(text, sizeof text,
                      "a boot loader from 0x%lx is bigger than the largest boot section (%ld bytes)", first,
                      largest);
        error = text;
        return {};
    }
    return BootSection{flashSize - size,
                       {
                           0xFF,                                             // crystal, the longest start-up
                           static_cast<std::uint8_t>(0xD8 | sizeBits << 1),  // BOOTRST programmed
                           0xFD,                                             // brown-out at 2.7 V
                       }};
}
