// The zone on Linux and macOS: what localtime() follows.
#include "system_zone.h"

#include <ctime>

ZoneReader readSystemZone() {
    // localtime_r() need not look at TZ or the zone file again; tzset() does, once per read.
    tzset();
    return [](std::time_t when) {
        std::tm local{};
        localtime_r(&when, &local);
        return ZoneOffset{static_cast<int>(local.tm_gmtoff), local.tm_isdst > 0};
    };
}
