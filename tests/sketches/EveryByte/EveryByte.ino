// EveryByte: a command sketch as most are written, on the port it shares with clock_setting: ? gives
// the date and time, and every other byte, line ends included, gets the help line (40 bytes).
#include <ClockCompanion.h>

ClockCompanion pcClock;

void setup() {
    Serial.begin(9600);
    pcClock.begin(Serial);
}

void loop() {
    pcClock.update();
    while (pcClock.available() > 0) {
        if (pcClock.read() == '?') {
            char text[20];
            ClockCompanion::formatDateTime(pcClock.now(), text);
            pcClock.print(text);
            pcClock.print(F("\r\n"));
        } else {
            pcClock.print(F("unknown command; ? gives date and time\r\n"));
        }
    }
}
