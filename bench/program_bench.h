// program_bench.h - the program's own benches, against pseudo-terminals that play the board:
//
//   searchAndStartUp  the search with no board (its wall and CPU time), the start-up to the banner,
//                     the program's size and peak memory
//   silentMonitor     the monitor's CPU on a silent board
//   displayLatency    from a line's last byte at the port to its showing
//   floods            2 MB of lines, ours against picocom and tio: throughput, CPU, memory, and
//                     whether every byte was shown
#pragma once

#include <vector>

#include "processes.h"

void searchAndStartUp(const Target& program);
void silentMonitor(const Target& program);
void displayLatency(const Target& program);
void floods(const std::vector<Target>& ours);
