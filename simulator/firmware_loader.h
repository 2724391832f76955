// firmware_loader.h - what goes into the simulated chip's flash, and how its fuses are set.
//
//   chipOfElf     the chip an Arduino IDE's ELF was built for, from its header's architecture
//   loadIntelHex  a boot loader's Intel HEX file, placed in the flash
//   bootSection   the smallest boot section that holds a boot loader, with the fuses for it
//
// No simavr here: the bridge hands in the chip's flash and applies what comes back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>

// "atmega328p" or "atmega2560"; empty when the file is not an AVR ELF of either.
std::string chipOfElf(const std::string& path);

// Places the records of `hex` (named `name` in errors) in `flash` of `flashSize` bytes; returns
// the first address they fill, or nothing with `error` set.
std::optional<long> loadIntelHex(std::istream& hex, const std::string& name, std::uint8_t* flash,
                                 std::size_t flashSize, std::string& error);

struct BootSection {
    long start;
    std::uint8_t fuses[3];  // low, high (BOOTSZ, BOOTRST), extended
};
// The boot section that holds a boot loader from `first` to the end of a flash of `flashSize`
// bytes, or nothing with `error` set.
std::optional<BootSection> bootSection(long flashSize, long first, std::string& error);
