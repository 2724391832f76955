/*
 * Reads and replaces whole files, and builds the EEPROM's load and save on that. Failures come
 * back as text, an empty string meaning success. Saving writes a sibling file and renames it over
 * the target, so a failed write leaves the old contents in place.
 */
#include "kept_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

std::string writeAside(const std::string& path, const std::string& bytes) {
    const std::string aside = path + ".new";
    {
        std::ofstream file(aside, std::ios::binary | std::ios::trunc);
        // The flush brings a late write error, such as a full disk, to light before the rename.
        if (!file || !file.write(bytes.data(), static_cast<std::streamsize>(bytes.size())).flush())
            return "cannot write " + aside + ": " + std::strerror(errno);
    }
    if (std::rename(aside.c_str(), path.c_str()) != 0)
        return "cannot rename " + aside + " to " + path + ": " + std::strerror(errno);
    return "";
}

std::optional<std::string> readWhole(const std::string& path, std::string& error) {
    std::error_code absent;
    // An absent file leaves error untouched, so loadEeprom fills the EEPROM with 0xFF and still
    // reports success.
    if (!std::filesystem::exists(path, absent)) return {};
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return {};
    }
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string loadEeprom(const std::string& path, std::uint8_t* eeprom, std::size_t size) {
    std::string error;
    const auto bytes = readWhole(path, error);
    if (!bytes) {
        std::memset(eeprom, 0xFF, size);
        return error;
    }
    // A size mismatch returns before the copy, leaving the caller's EEPROM as it was.
    if (bytes->size() != size)
        return path + " holds " + std::to_string(bytes->size()) + " bytes, not the chip's EEPROM of " +
               std::to_string(size);
    std::memcpy(eeprom, bytes->data(), size);
    return "";
}

std::string saveEeprom(const std::string& path, const std::uint8_t* eeprom, std::size_t size) {
    return writeAside(path, std::string(reinterpret_cast<const char*>(eeprom), size));
}
