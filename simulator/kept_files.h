// kept_files.h - what the simulated board keeps from one run to the next, in files.
//
//   writeAside  writes a file whole, aside and renamed, so that a reader never finds it half written
//   readWhole   a file's bytes, or nothing when it does not exist
//   loadEeprom  the chip's EEPROM from its file, or a new chip's erased EEPROM (0xFF) without one
//   saveEeprom  the chip's EEPROM into its file
//
// The EEPROM's file holds its bytes as they stand, the chip's size of them, as avrdude reads a real
// chip's (-U eeprom:r:FILE:r), so that one can be put on the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Each returns an error text, empty when all went well.
std::string writeAside(const std::string& path, const std::string& bytes);
std::optional<std::string> readWhole(const std::string& path, std::string& error);

std::string loadEeprom(const std::string& path, std::uint8_t* eeprom, std::size_t size);
std::string saveEeprom(const std::string& path, const std::uint8_t* eeprom, std::size_t size);
