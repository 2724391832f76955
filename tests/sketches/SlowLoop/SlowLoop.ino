// SlowLoop: a sketch whose loop() does its work once a second, as many makers write it. Each pass
// calls update(), sends the clock's time when its second has turned (as the Companion example
// does: "clock 08:05:10 21/03/2014"), then waits a second. WAIT_FOR=0 waits with delay(1000), and
// the library does not look at the port meanwhile; WAIT_FOR=1 waits with the README's waitFor(),
// which calls update() all the while, and sends the clock's time there too, as the second turns.
// It never sends STOP.
#include <ClockCompanion.h>

#ifndef WAIT_FOR
#define WAIT_FOR 0
#endif

ClockCompanion pcClock;
int8_t shownSecond = -1;

void showClock() {
    if (!pcClock.isTimeSet()) return;
    const ClockCompanion::DateTime time = pcClock.now();
    if (time.second == shownSecond) return;
    shownSecond = static_cast<int8_t>(time.second);
    char text[20];
    ClockCompanion::formatDateTime(time, text);
    Serial.print(F("clock "));
    Serial.print(text);
    Serial.print(F("\r\n"));
}

// delay(ms), with the library looking at the port all the while.
void waitFor(unsigned long ms) {
    const unsigned long start = millis();
    do {
        pcClock.update();
        showClock();
    } while (millis() - start < ms);
}

void setup() {
    Serial.begin(9600);
    pcClock.begin(Serial);
}

void loop() {
    pcClock.update();
    showClock();
#if WAIT_FOR
    waitFor(1000);
#else
    delay(1000);
#endif
}
