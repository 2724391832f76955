// A stand-in for the Arduino core, for the board library's tests on the PC: Print and Stream as the
// core declares them, a port whose bytes the test gives and takes (TestPort), a millis() and a
// micros() that the test sets and a yield() that the test defines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// The receive buffer of an AVR core's Serial: a ring that keeps one byte fewer than its size.
#define SERIAL_RX_BUFFER_SIZE 64

unsigned long millis();
unsigned long micros();
void setMillis(unsigned long now);
void yield();

class Print {
public:
    virtual ~Print() = default;
    virtual std::size_t write(std::uint8_t byte) = 0;
    virtual std::size_t write(const std::uint8_t* bytes, std::size_t count) {
        std::size_t written = 0;
        while (count-- > 0) written += write(*bytes++);
        return written;
    }
    std::size_t write(const char* text) {
        return write(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text));
    }
    std::size_t print(const char* text) { return write(text); }
    std::size_t print(char c) { return write(static_cast<std::uint8_t>(c)); }
    virtual void flush() {}
};

class Stream : public Print {
public:
    virtual int available() = 0;
    virtual int read() = 0;
    virtual int peek() = 0;
};

// The board's serial port, seen from the test: `input` is what the PC sent, `output` what the
// board wrote.
class TestPort : public Stream {
public:
    int available() override { return static_cast<int>(input.size() - taken); }
    int read() override { return taken < input.size() ? static_cast<unsigned char>(input[taken++]) : -1; }
    int peek() override { return taken < input.size() ? static_cast<unsigned char>(input[taken]) : -1; }
    std::size_t write(std::uint8_t byte) override {
        output += static_cast<char>(byte);
        return 1;
    }
    using Print::write;
    void flush() override { ++flushes; }
    // `bytes` as an AVR core receives them: what finds its receive buffer full is lost.
    void receive(const std::string& bytes) {
        for (const char byte : bytes)
            if (available() < SERIAL_RX_BUFFER_SIZE - 1) input += byte;
    }

    std::string input;
    std::size_t taken = 0;
    std::string output;
    int flushes = 0;
};
