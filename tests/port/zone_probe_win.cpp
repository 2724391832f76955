// zone_probe: the PC's zone as the Windows program reads it, for a test under Wine with TZ set:
// the zone messages it sends for the ten years from the moment given (UTC seconds since 1970),
// one a line.
//   zone_probe 1798761600
#include <cstdio>
#include <cstdlib>

#include "system_zone.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const auto now = static_cast<std::time_t>(std::strtoll(argv[1], nullptr, 10));
    for (const std::string& message : zoneMessagesFor(describeZone(readSystemZone(), now)))
        std::printf("%s\n", message.c_str());
    return 0;
}
