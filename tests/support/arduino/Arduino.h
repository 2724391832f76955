// A stand-in for the Arduino core, for the board library's tests on the PC: a Stream whose bytes
// the test gives and takes, and a millis() that the test sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

unsigned long millis();
void setMillis(unsigned long now);

class Stream {
public:
    int available() { return static_cast<int>(input.size() - taken); }
    int read() { return taken < input.size() ? static_cast<unsigned char>(input[taken++]) : -1; }
    std::size_t print(const char* text) {
        output += text;
        return std::char_traits<char>::length(text);
    }

    std::string input;  // what the PC sent
    std::size_t taken = 0;
    std::string output;  // what the board answered
};
