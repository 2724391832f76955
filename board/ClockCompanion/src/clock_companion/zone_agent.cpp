// The sketch's side of the zone: what ClockCompanion reaches through zoneAgent once a sketch has
// asked for its zone.
#include "zone.h"

namespace clock_companion {

// All zero until a sketch asks: known_ false.
Zone zoneKept;
ZoneMemory* zoneMemory = nullptr;
ZoneAgent* zoneAgent = nullptr;

void keepZone() {
    if (zoneMemory == nullptr || !zoneKept.known()) return;
    uint8_t bytes[zoneKeptBytes];
    zoneKept.keep(bytes);
    for (uint8_t k = 0; k < zoneKeptBytes; ++k) zoneMemory->write(k, bytes[k]);
}

bool restoreZone() {
    if (zoneMemory == nullptr) return false;
    uint8_t bytes[zoneKeptBytes];
    for (uint8_t k = 0; k < zoneKeptBytes; ++k) bytes[k] = zoneMemory->read(k);
    return zoneKept.restore(bytes);
}

bool ZoneAgent::fits(uint8_t at, uint8_t byte) { return fitsZoneMessage(at, byte); }

bool ZoneAgent::read(const uint8_t* bytes) {
    ZoneMessage message;
    if (!parseZoneMessage(bytes, message)) return false;
    zoneKept.take(message);
    keepZone();
    return true;
}

uint32_t ZoneAgent::follow(uint32_t local, Rtc* chip) {
    // Kept once planned too: a board off across the next change must find it at power-up.
    const bool planning = zoneKept.planning();
    const uint32_t moved = zoneKept.follow(local);
    if (planning) keepZone();
    if (moved == local) return local;
    // The chip's second goes on turning where it did: only its minutes to its year are written.
    if (chip != nullptr) chip->shift(dateTimeAt(moved));
    keepZone();
    return moved;
}

uint32_t ZoneAgent::named(uint32_t second, uint32_t local) { return zoneKept.inOffsetInForce(second, local); }

}  // namespace clock_companion
