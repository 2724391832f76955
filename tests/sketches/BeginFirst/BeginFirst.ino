// BeginFirst: the library started before the port, the other order of the two begin calls, and the
// clock's lines as the Companion example sends them: five, then STOP.
#include <ClockCompanion.h>

ClockCompanion pcClock;
uint8_t lineSecond;
uint8_t linesSent;

void setup() {
    pcClock.begin(Serial);
    Serial.begin(9600);
}

void loop() {
    pcClock.update();
    const ClockCompanion::DateTime time = pcClock.now();
    if (pcClock.newTimeArrived()) {
        lineSecond = time.second;
        linesSent = 0;
    }
    if (!pcClock.isTimeSet() || time.second == lineSecond || linesSent > 5) return;
    lineSecond = time.second;
    if (++linesSent > 5) {
        Serial.print(F("STOP\r\n"));
        return;
    }
    char text[20];
    ClockCompanion::formatDateTime(time, text);
    Serial.print(F("clock "));
    Serial.print(text);
    Serial.print(F("\r\n"));
}
