// A sketch whose setup() goes on for 2.1 s after the library's start, as a logger's SD.begin()
// does without a card: waitForTime() takes the PC's time first. It then sends its clock time as
// each second turns, and after three lines STOP.
#include <ClockCompanion.h>

ClockCompanion pcClock;
uint8_t lineSecond;
uint8_t linesSent;

void setup() {
    Serial.begin(9600);
    pcClock.begin(Serial);
    pcClock.waitForTime(500);
    delay(2100);
}

void loop() {
    pcClock.update();
    const ClockCompanion::DateTime time = pcClock.now();
    if (!pcClock.isTimeSet() || time.second == lineSecond || linesSent > 3) return;
    lineSecond = time.second;
    if (++linesSent > 3) {
        Serial.print(F("STOP\r\n"));
        return;
    }
    char text[20];
    ClockCompanion::formatDateTime(time, text);
    Serial.print(F("clock "));
    Serial.print(text);
    Serial.print(F("\r\n"));
}
