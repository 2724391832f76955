// ZoneRtcClock: the PC's zone kept beside a DS3231's local time, for the tests of a board with an
// RTC through changes of summer time and power cuts. The zone in EEPROM from address 0; each second
// of the board's clock, its local time and UTC: "hh:mm:ss dd/mm/yyyy UTC seconds".
#include <EEPROM.h>
#include <Wire.h>

#include <ClockCompanion.h>

ClockCompanion pcClock;
uint8_t shownSecond = 60;

void setup() {
    Serial.begin(9600);
    pcClock.begin(Serial);
    pcClock.useRTC(Wire);
    pcClock.useZone(EEPROM, 0);
}

void loop() {
    pcClock.update();
    const ClockCompanion::DateTime local = pcClock.now();
    if (!pcClock.isTimeSet() || local.second == shownSecond) return;
    shownSecond = local.second;
    char text[20];
    ClockCompanion::formatDateTime(local, text);
    Serial.write(text, sizeof text - 1);
    Serial.print(F(" UTC "));
    Serial.print(pcClock.utcTime());
    Serial.print(F("\r\n"));
}
