/*
 * Walks simavr's linked list of modules and returns the first matching kind.
 */
#include "chip_registers.h"

#include <cstring>

avr_io_t* chip::ioModule(avr_t* avr, const char* kind) {
    for (avr_io_t* port = avr->io_port; port != nullptr; port = port->next)
        if (std::strcmp(port->kind, kind) == 0) return port;
    return nullptr;
}
