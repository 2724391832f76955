#include "protocol.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "serial_port.h"

namespace {

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

}  // namespace

void formatTimeMessage(const std::tm& localTime, char* message, char end) {
    // Two digits of year whatever the century, so the message never outgrows its 19 characters.
    const int year = ((localTime.tm_year + 1900) % 100 + 100) % 100;
    std::snprintf(message, timeMessageLength + 1, "T%02u,%02u,%02u,%02u,%02u,%02u%c",
                  static_cast<unsigned>(localTime.tm_hour), static_cast<unsigned>(localTime.tm_min),
                  static_cast<unsigned>(localTime.tm_sec), static_cast<unsigned>(localTime.tm_mday),
                  static_cast<unsigned>(localTime.tm_mon + 1), static_cast<unsigned>(year), end);
}

bool holdsWord(std::string_view word, std::string_view block, std::string_view blockBefore) {
    if (block.find(word) != std::string_view::npos) return true;
    if (word.size() < 2 || blockBefore.empty() || block.empty()) return false;
    // Only a word that the end of the block before cuts: at most its first size-1 bytes there.
    const std::size_t before = std::min(blockBefore.size(), word.size() - 1);
    const std::size_t after = std::min(block.size(), word.size() - 1);
    std::string seam(blockBefore.substr(blockBefore.size() - before));
    seam.append(block.substr(0, after));
    return seam.find(word) != std::string::npos;
}

bool holdsIdentification(std::string_view block, std::string_view blockBefore) {
    return holdsWord(identificationWord, block, blockBefore);
}

bool holdsStopWord(std::string_view block, std::string_view blockBefore) {
    return holdsWord(stopWord, block, blockBefore);
}

bool holdsStartLine(std::string_view block, std::string_view blockBefore) {
    return holdsWord(startLine, block, blockBefore);
}

bool answerGoesOn(std::string_view answer, int readBytes) {
    if (readBytes < blockReadBytes) return false;
    const std::size_t word = answer.find(identificationWord);
    return word != std::string_view::npos && answer.find_first_of("\r\n", word) == std::string_view::npos;
}

int trimLineEnd(char* block, int length) {
    // Only a line end at the very end goes: text after an earlier line end is the board's too.
    for (int pass = 0; pass < 2 && length > 0 && isLineEnd(block[length - 1]); ++pass) --length;
    block[length] = '\0';
    return length;
}

SecondMessages secondMessagesFor(std::string_view answer) {
    if (answer.find(secondMark) != std::string_view::npos) return SecondMessages::repeated;
    if (answer.find(earlierSecondMark) != std::string_view::npos) return SecondMessages::once;
    return SecondMessages::none;
}
