// search.h - the first phase: the board found on one of the ports of no_com, and found again after
// an unplug.
//
//   Search                 the search's state: the port tried, its handle, the reads, the buffers
//   handshake              the time message and up to three paced reads on the port just opened,
//                          until a block holds the board's word; the port left open on a find
//   holdsLibraryAnswer     whether an answer is the board library's ("ARDUINO clock set to ...")
//   startLineAfterTheWord  whether the library's start-up line comes after the word in an answer
//   searchThePorts         the banner, then each port of no_com in turn until one answers: its
//                          found line, or the error line
//   tellWhyNothingWasFound on standard error, why no port answered
//   tellThePortLost        on standard error, that the board's port went while the monitor ran
//   waitForTheBoardAgain   until the port that went opens again and its board answers
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "look_pause.h"
#include "protocol.h"
#include "serial_port.h"

struct Search {
    SerialHandle h = 0;
    unsigned nport = 0;  // index into no_com of the port being tried, then of the port that answered
    int i = 0;           // reads made on the current port
    int lastRead = 0;    // the number of the port's last read, from 0
    int xst = 0;         // millisecond-of-minute clock
    int vst = 0;         // clock value after which the next read falls due
    std::time_t rawtime = 0;
    std::tm timeinfo{};
    std::int32_t bytesWritten = 0;
    std::int32_t bytesRead = 0;

    // The port's device path, then each block read.
    char readbuffer[blockReadBytes + 1] = {};
    // The time message and its NUL.
    char sendbuffer[timeMessageLength + 1] = {};
    // The board's answer: the read that ended its word (behind the one before, when the word
    // straddled them, and with the one after, when a full read cut its line).
    std::string answer;

    // What the port gave in a handshake that found nothing.
    enum class Heard {
        nothing,  // not a byte (or the port did not open)
        text,     // text, but not the word: a sketch that does not answer the time message
        noise,    // bytes that are no text: a board at another baud rate
        started,  // the library's start-up line, but no answer: the sketch reads the port itself
        lost,     // the port went during the probe
    };
    Heard heard = Heard::nothing;

    // Whether the sleeps between reads overrun a millisecond by far.
    SleepTimer timer;

    // Why nothing was found, for standard error, gathered as the ports are tried.
    std::string hints;
    bool anyPortEntry = false;

    // While waiting for a board that went, once its port came back without it: the probe's port line
    // and dots are held, and shown only with a find.
    bool quiet = false;
    std::string held;

    // The port number of no_com[nport].
    unsigned port() const;
};

// On the port just opened (h, no_com[nport]; an invalid handle fails each step at once): the time
// message, then up to three reads (six once the board said it started), each with the message
// again while no answer came, a dot each. On a find, says so with the answer and returns true, the
// port left open; otherwise `heard` says what came. A sketch of the library whose own line holds the
// word (a banner) is not taken on it: the message goes again, and the library's answer is taken.
bool handshake(Search& search);

// A line of `answer` holds the word and, after it, " set to ", as every answer of the board library
// has it: "ARDUINO clock set to 09:05:01 21/03/2014 [sync2]".
bool holdsLibraryAnswer(std::string_view answer);
bool startLineAfterTheWord(std::string_view answer);

// Prints the banner and tries the ports in turn. True with the port that answered open in h;
// false after the error line, every port closed.
bool searchThePorts(Search& search);

void tellWhyNothingWasFound(const Search& search);
void tellThePortLost(const Search& search);

// Closes the lost port, then waits until it opens again and its board answers the handshake.
void waitForTheBoardAgain(Search& search);
