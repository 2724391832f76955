// The ports that a signal which ends the program must free. A signal handler may not look into the
// layer's record of open ports (a std::map, perhaps half changed), so their descriptors are noted
// apart, where the handler can read them.
#pragma once

// Noted before the port's exclusive flag is set, released after it is cleared: a signal between
// the two finds the port and clears the flag again.
void noteHeld(int fd);
void noteReleased(int fd);

// Each signal whose default action ends the program frees the noted ports first, then ends the
// program as it would have.
void releaseHeldPortsAtEndingSignals();
