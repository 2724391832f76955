// monitor.h - the second phase: show what the board sends until it sends the stop word.
#pragma once

#include "protocol.h"
#include "serial_port.h"

// How the monitor ended: the board sent the stop word, or its port went away.
enum class MonitorEnd { stopWord, portLost };

// Reads blocks from the open port `handle` (COM`portNumber`) and prints each behind the local time
// of its arrival, until a block holds "STOP" or the port is lost. It leaves the port open.
// `readbuffer` (100 bytes) still holds the board's reply to the search, which counts as the text
// last read until the first block comes. As `secondMessages` (from the reply's mark) asks, it writes
// time messages on the second meanwhile, each timed to end on the line as the PC's second turns.
MonitorEnd monitorMessages(SerialHandle handle, unsigned portNumber, char* readbuffer,
                           SecondMessages secondMessages);
