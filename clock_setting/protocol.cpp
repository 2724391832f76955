#include "protocol.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int millisecondsPerMinute = 60000;
constexpr int readSpacing = 100;

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

}  // namespace

void formatTimeMessage(const std::tm& localTime, char* message) {
    // Two digits of year whatever the century, so the message never outgrows its 19 characters.
    const int year = ((localTime.tm_year + 1900) % 100 + 100) % 100;
    std::snprintf(message, timeMessageLength + 1, "T%02u,%02u,%02u,%02u,%02u,%02u*",
                  static_cast<unsigned>(localTime.tm_hour), static_cast<unsigned>(localTime.tm_min),
                  static_cast<unsigned>(localTime.tm_sec), static_cast<unsigned>(localTime.tm_mday),
                  static_cast<unsigned>(localTime.tm_mon + 1), static_cast<unsigned>(year));
}

bool holdsIdentification(const char* text) { return std::strstr(text, "ARDUINO") != nullptr; }

bool holdsStopWord(const char* text) { return std::strstr(text, "STOP") != nullptr; }

int trimLineEnd(char* block, int length) {
    // Only a line end at the very end goes: text after an earlier line end is the board's too.
    for (int pass = 0; pass < 2 && length > 0 && isLineEnd(block[length - 1]); ++pass) --length;
    block[length] = '\0';
    return length;
}

int nextDueValue(int clock) {
    const int due = clock + readSpacing;
    return due > millisecondsPerMinute ? due - millisecondsPerMinute : due;
}

bool readIsDue(int clock, int dueValue) {
    const int sinceDue = (clock - dueValue + millisecondsPerMinute) % millisecondsPerMinute;
    return sinceDue >= 1 && sinceDue <= millisecondsPerMinute - readSpacing - 1;
}
