// A stand-in for the AVR core's EEPROM library, for the board library's tests on the PC: its
// read() and write() of a cell, on 1 KB that starts erased (0xFF), as a new chip's, and counts the
// writes of each cell, as the datasheet's 100,000 cycles count them.
#pragma once

#include <array>
#include <cstdint>

class EEPROMClass {
public:
    EEPROMClass() { erase(); }
    std::uint8_t read(int index) const { return cells.at(static_cast<std::size_t>(index)); }
    void write(int index, std::uint8_t value) {
        cells.at(static_cast<std::size_t>(index)) = value;
        ++writes.at(static_cast<std::size_t>(index));
    }
    std::uint16_t length() const { return static_cast<std::uint16_t>(cells.size()); }
    void erase() {
        cells.fill(0xFF);
        writes.fill(0);
    }
    // Writes of all cells together.
    unsigned long totalWrites() const {
        unsigned long total = 0;
        for (const unsigned count : writes) total += count;
        return total;
    }

    std::array<std::uint8_t, 1024> cells;
    std::array<unsigned, 1024> writes;
};

inline EEPROMClass EEPROM;
