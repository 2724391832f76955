// monitor.h - the second phase: show what the board sends until it sends the stop word.
#pragma once

#include <string_view>

#include "protocol.h"
#include "serial_port.h"

// How the monitor ended: the board sent the stop word, or its port went away.
enum class MonitorEnd { stopped, portLost };

// Reads blocks from the open port `handle` (COM`portNumber`) and prints each behind the local time
// of its arrival, until the stop word comes, in a block or across the end of the one before, or the
// port is lost. It leaves the port open. `answer` is the board's answer to the search: the block
// before the first, and an answer that holds the stop word ends the run there. As `secondMessages`
// (from the answer's mark) asks, it writes time messages on the second meanwhile, each timed to end
// on the line as the PC's second turns.
MonitorEnd monitorMessages(SerialHandle handle, unsigned portNumber, std::string_view answer,
                           SecondMessages secondMessages);
