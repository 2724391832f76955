// Neighbours: the library in a sketch beside what RTC users already have, compiled by the IDE's
// builder in scripts/test. The headers next to this sketch are stand-ins, written here, that
// declare what those libraries and cores declare: a global class DateTime, function-like macros
// such as dayOfWeek(t), a global type Rtc.
#include "other_core_rtc.h"
#include "other_rtc_library.h"
#include "other_time_library.h"

#include <Wire.h>

#include <ClockCompanion.h>

ClockCompanion pcClock;
DateTime theirs;  // the other library's
Rtc* coreClock = nullptr;

void setup() {
    Serial.begin(9600);
    pcClock.begin(Serial);
    pcClock.useRTC(Wire);
}

void loop() {
    pcClock.update();
    const ClockCompanion::DateTime ours = pcClock.now();
    theirs = DateTime(ours.year, ours.month, ours.day, ours.hour, ours.minute, ours.second);
    char text[20];
    ClockCompanion::formatDateTime(ours, text);
    Serial.print(text);
    Serial.print(" ");
    Serial.print(theirs.year());
    Serial.print(" ");
    Serial.println(static_cast<long>(dayOfWeek(theirs.unixtime())));
}
