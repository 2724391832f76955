// protocol.h - what the program and the board say to each other, as plain values in and out.
//
//   formatTimeMessage   the 19-character time message "Thh,mm,ss,DD,MM,YY*" of a local time
//   holdsIdentification whether a block's text holds the board's word "ARDUINO"
//   holdsStopWord       whether a block's text holds "STOP", which ends the run
//   trimLineEnd         drop the CR or LF (one or two of them) that end a block
//   readIsDue / nextDueValue   the pacing of the search's reads on the millisecond-of-minute clock
#pragma once

#include <ctime>

constexpr int timeMessageLength = 19;

// Writes the message and its NUL into `message`, which must hold timeMessageLength + 1 bytes.
void formatTimeMessage(const std::tm& localTime, char* message);

// Both look at the text up to its first NUL, matched byte for byte.
bool holdsIdentification(const char* text);
bool holdsStopWord(const char* text);

// `block` holds `length` bytes and room for one more. Puts a NUL after the text that is left and
// returns its length: the last byte goes if it is a CR or LF, then the new last byte likewise.
int trimLineEnd(char* block, int length);

// The clock value after which the next read falls due: `clock` + 100, across the turn of the minute.
int nextDueValue(int clock);

// Whether more than 100 ms have passed since the moment that `dueValue` was set from.
bool readIsDue(int clock, int dueValue);
