// BusySensor: the beginner's sensor sketch, which prints the time and a reading on every pass of
// loop(), without a pause: the core's send buffer is always full.
#include <ClockCompanion.h>

ClockCompanion pcClock;

void setup() {
    Serial.begin(9600);
    pcClock.begin(Serial);
}

void loop() {
    pcClock.update();
    char text[20];
    ClockCompanion::formatDateTime(pcClock.now(), text);
    Serial.print(text);
    Serial.print(' ');
    Serial.println(analogRead(A0));
}
