// ZoneClock: the board keeps the PC's local time through every change of summer time, with no PC,
// and knows UTC.
//
// Upload it, then run clock_setting on the PC once: the board learns the time and the PC's time
// zone, and prints its local time, UTC and the offset each second, as in
//   local 02:00:00 26/10/2031 UTC 01:00:00 26/10/2031 +60 winter
// At each change of summer time it changes by itself, at the PC's second. No wiring.
#include <ClockCompanion.h>

ClockCompanion pcClock;
uint8_t shownSecond = 60;  // none yet

// "08:05:09 21/03/2014", its 19 characters.
void printTime(const ClockCompanion::DateTime& time) {
    char text[20];
    ClockCompanion::formatDateTime(time, text);
    Serial.write(text, sizeof text - 1);
}

void setup() {
    Serial.begin(9600);
    pcClock.begin(Serial);
    pcClock.useZone();
}

void loop() {
    pcClock.update();
    const ClockCompanion::DateTime local = pcClock.now();
    // Once as each of the board's seconds begins; a new time's first line at its next second, not
    // with the answer to the PC.
    if (pcClock.newTimeArrived()) shownSecond = local.second;
    if (!pcClock.isTimeSet() || local.second == shownSecond) return;
    shownSecond = local.second;
    Serial.print(F("local "));
    printTime(local);
    const uint32_t utc = pcClock.utcTime();
    if (utc != 0) {
        Serial.print(F(" UTC "));
        // Time libraries count from 1970, the board's dates from 2000.
        printTime(clock_companion::dateTimeAt(utc - 946684800UL));
        Serial.print(' ');
        const int offset = pcClock.utcOffset();
        if (offset >= 0) Serial.print('+');
        Serial.print(offset);
        Serial.print(pcClock.isSummerTime() ? F(" summer") : F(" winter"));
    }
    Serial.print(F("\r\n"));
}
