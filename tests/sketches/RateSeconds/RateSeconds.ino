// RateSeconds: shows the turn of the library's clock on the LED pin (digital 13), lit in the odd
// seconds, for measuring on the simulated board how the clock keeps the PC's second once the
// program has gone. It never sends STOP, idles between interrupts and keeps its rate in the EEPROM
// across resets, as the Companion example does.
#include <ClockCompanion.h>
#include <EEPROM.h>
#include <avr/sleep.h>

ClockCompanion pcClock;
int8_t shownSecond = -1;

void setup() {
    Serial.begin(9600);
    pcClock.begin(Serial);
    pcClock.keepRate(EEPROM, 0);
    pinMode(LED_BUILTIN, OUTPUT);
    set_sleep_mode(SLEEP_MODE_IDLE);
}

void loop() {
    pcClock.update();
    if (pcClock.isTimeSet()) {
        const uint8_t second = pcClock.now().second;
        if (second != shownSecond) {
            shownSecond = static_cast<int8_t>(second);
            digitalWrite(LED_BUILTIN, (second & 1) ? HIGH : LOW);
        }
    }
    sleep_mode();
}
