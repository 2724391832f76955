// serial_line.h - one direction of a serial line, bit by bit, in the simulated chip's cycles.
//
//   send     puts a byte on the line as a sender at one baud rate does: a start bit, 8 data bits
//            (lowest first), a stop bit, right after the frame before it
//   receive  the frames that a receiver at its own baud rate has read so far, as a UART does it:
//            a falling edge starts a frame, each bit is read in its middle, and a low stop bit is a
//            framing error; a frame is there (the chip's RXC) once its stop bit is done
//
// So a byte sent at 9600 baud into a receiver set to 115200 comes out as the receiver sees it
// (four 0x00 bytes with framing errors for a 'T'), not as a clean byte at the wrong speed.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

class SerialLine {
public:
    struct Frame {
        std::uint8_t value;
        bool framingError;
        double at;  // the end of its stop bit, at the receiver's rate
    };

    // Times in cycles; `bitTime` is the sender's, in cycles per bit.
    void send(std::uint8_t byte, double now, double bitTime);
    // Every frame whose stop bit has ended by `now`. A receiver that is not `enabled` lets the
    // frames that start meanwhile pass unseen.
    std::vector<Frame> receive(double now, double bitTime, bool enabled);
    // When the next frame on the line, the one being read or the next to start, will be there,
    // were it read at `bitTime`; infinity when nothing more has been sent.
    double nextFrameAt(double bitTime) const;
    // When the line is idle again after the bytes sent so far.
    double idleFrom() const { return idleFrom_; }

private:
    bool levelAt(double time) const;

    // Where the level changes, in time order; the line idles high.
    struct Edge {
        double at;
        bool high;
    };
    std::deque<Edge> edges_;
    double idleFrom_ = 0;
    // The receiver: where it looks for the next start, and the frame it is reading, if any.
    double lookFrom_ = 0;
    bool reading_ = false;
    double frameStart_ = 0;
    double frameBitTime_ = 0;
};
