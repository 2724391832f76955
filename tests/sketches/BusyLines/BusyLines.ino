// BusyLines: lines of 80 and 130 characters, one after the other without a pause, as a logger that
// prints all it has does.
#include <ClockCompanion.h>

ClockCompanion pcClock;

void setup() {
    Serial.begin(9600);
    pcClock.begin(Serial);
}

void loop() {
    pcClock.update();
    Serial.println(F("temperature 21.5 C, humidity 48 %, pressure 1013 hPa, wind 3.2 m/s, rain 0.00 mm"));
    pcClock.update();
    Serial.println(
        F("status: all sensors answer, the card has 1843 MB free, 412 lines logged today, "
          "battery 4.02 V, next upload in 54 s, signal -71 dBm"));
}
