// A weather station's sketch that says who it is as it starts, in a banner that holds the PC's
// word ARDUINO, before the library says that it started: the PC must take the library's answer,
// not the banner, and set the clock. It then sends its clock time as each second turns, from the
// second after the one it was set in (apart from its answer), and after three lines STOP.
#include <ClockCompanion.h>

ClockCompanion pcClock;
uint8_t lineSecond = 60;
uint8_t linesSent;

void setup() {
    Serial.begin(9600);
    pcClock.begin(Serial);
    Serial.print(F("ARDUINO weather station v1.2 - ready\r\n"));
}

void loop() {
    pcClock.update();
    const ClockCompanion::DateTime time = pcClock.now();
    if (!pcClock.isTimeSet() || time.second == lineSecond || linesSent > 3) return;
    const bool firstSecond = lineSecond == 60;
    lineSecond = time.second;
    if (firstSecond) return;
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
