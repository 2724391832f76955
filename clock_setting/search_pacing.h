// search_pacing.h - when the search reads a port, and when its time message goes again.
//
//   nextDueValue / readIsDue   the pacing of the search's reads on the millisecond-of-minute clock
//   sendsAgain                 whether the time message goes again before a later read
#pragma once

#include <cstdint>

#include "serial_port.h"

// The clock value after which the next read falls due: `clock` + 100, across the turn of the minute.
int nextDueValue(int clock);

// Whether more than 100 ms have passed since the moment that `dueValue` was set from.
bool readIsDue(int clock, int dueValue);

// Whether the time message goes again before a later read of a port that has not answered. A board
// that resets when its port opens sits meanwhile in its boot loader, which a Mega's takes any byte
// in for the start of an upload, and waits 5 s: the message goes again once a second has passed
// since it last went (a silent read lasts a second), or as soon as the sketch has said it listens.
constexpr int resendSpacingMilliseconds = blockReadMilliseconds;
bool sendsAgain(std::int64_t millisecondsSinceSent, bool sketchSaidItStarted);
