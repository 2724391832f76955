// system_zone.h - the zone that the PC's own local time follows, read afresh, one source per system.
//
//   readSystemZone   the offset and summer time at any moment: on Linux and macOS as localtime()
//                    gives them (TZ, or the system's zone file, read again), on Windows from the
//                    system's time zone and its rule for each year
#pragma once

#include "zone.h"

ZoneReader readSystemZone();
