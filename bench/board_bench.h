// board_bench.h - the benches on simulated boards (the simulator bridge, with the firmware folder
// of scripts/build-firmware):
//
//   simulatedBoard    an Uno as it comes: found how long after the open, and what the simulation costs
//   boardOnTheSecond  the board's clock against the PC's right after the program has set it
//   boardRate         the board's clock two minutes after the program has gone, on resonators off
//                     their frequency: its rate and its error
#pragma once

#include <string>

#include "processes.h"

void simulatedBoard(const Target& program, const std::string& bridge, const std::string& firmware,
                    const std::string& bootLoader);
void boardOnTheSecond(const Target& program, const std::string& bridge, const std::string& firmwareDir,
                      int runs);
void boardRate(const Target& program, const std::string& bridge, const std::string& firmwareDir, int runs);
