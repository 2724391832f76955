// StreamCount: a sketch that takes a steady stream from the PC through the library (a host's frames,
// a byte each), counts the bytes it reads from the object, and prints the count every 200 ms once
// it has changed: "bytes 482".
#include <ClockCompanion.h>

ClockCompanion pcClock;
unsigned long count = 0;
unsigned long printed = 0;
unsigned long printedAt = 0;

void setup() {
    Serial.begin(9600);
    pcClock.begin(Serial);
}

void loop() {
    pcClock.update();
    while (pcClock.available() > 0) {
        pcClock.read();
        ++count;
    }
    if (count != printed && millis() - printedAt >= 200) {
        printed = count;
        printedAt = millis();
        pcClock.print(F("bytes "));
        pcClock.print(count);
        pcClock.print(F("\r\n"));
    }
}
