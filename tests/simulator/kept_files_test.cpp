// What the simulated board keeps in files from one run to the next: its EEPROM, erased on a new
// chip, as the last run left it after that, and refused when the file is another chip's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_text.h"
#include "kept_files.h"

namespace {

// Gives each test a new folder of its own, so that no test finds a file another one left.
class KeptFiles : public ::testing::Test {
protected:
    KeptFiles() {
        const char* tmp = std::getenv("TMPDIR");
        // mkdtemp() writes the folder's name over the six X's, so the pattern must be a string it
        // can change.
        std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/kept.XXXXXX";
        // Empty on failure: each test checks this first, or its paths would begin at the root.
        folder = mkdtemp(pattern.data()) != nullptr ? pattern : "";
    }
    ~KeptFiles() override {
        // With an error code given, a failed removal does not throw out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string folder;
};

TEST_F(KeptFiles, ARunWritesTheEepromAndTheNextReadsIt) {
    ASSERT_FALSE(folder.empty());
    const std::string file = folder + "/eeprom";
    // Zeros, so that the 0xFF bytes expected below can only come from the load.
    std::vector<std::uint8_t> chip(1024, 0);
    EXPECT_EQ(loadEeprom(file, chip.data(), chip.size()), "");
    EXPECT_EQ(chip, std::vector<std::uint8_t>(1024, 0xFF)) << "a new chip's EEPROM is erased";

    // The first and last bytes, to show a copy cut short or shifted.
    chip[0] = 7;
    chip[1023] = 0x42;
    EXPECT_EQ(saveEeprom(file, chip.data(), chip.size()), "");
    EXPECT_FALSE(std::filesystem::exists(file + ".new"));
    EXPECT_EQ(fileText(file).size(), 1024u);

    std::vector<std::uint8_t> next(1024, 0);
    EXPECT_EQ(loadEeprom(file, next.data(), next.size()), "");
    EXPECT_EQ(next, chip);
}

TEST_F(KeptFiles, AnEepromOfAnotherSizeIsRefused) {
    ASSERT_FALSE(folder.empty());
    const std::string file = folder + "/eeprom";
    // The unnamed stream closes at the end of this statement, so the bytes are written before the
    // load.
    std::ofstream(file, std::ios::binary) << std::string(4096, '\x01');
    std::vector<std::uint8_t> chip(1024, 0);
    EXPECT_EQ(loadEeprom(file, chip.data(), chip.size()),
              file + " holds 4096 bytes, not the chip's EEPROM of 1024");
    std::string error;
    EXPECT_FALSE(readWhole(folder + "/none", error));
    EXPECT_EQ(error, "") << "no file: nothing kept yet";
    // rfind() from 0 matches only at the start.
    EXPECT_EQ(saveEeprom(folder + "/no/such/folder", chip.data(), chip.size()).rfind("cannot write ", 0), 0u);
}

}  // namespace
