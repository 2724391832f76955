// RTCClock: the PC sets a battery-backed RTC module, which keeps the time when the board is off.
//
// Wiring (DS1307, DS1338 or DS3231 module): VCC to 5V, GND to GND, SDA and SCL to the board's
// SDA and SCL: A4 and A5 on an Uno or Nano, 20 and 21 on a Mega, 2 and 3 on a Leonardo.
//
// Upload it, then run clock_setting on the PC: the RTC is set to the PC's local time, and the
// sketch prints the RTC's time once a second. After a reset or a power cut it prints the time
// again at once, without the PC. Without a module it keeps time with the board's own clock.
#include <Wire.h>

#include <ClockCompanion.h>
#if defined(__AVR__)
#include <avr/sleep.h>  // AVR boards idle between interrupts; other cores simply loop
#endif

ClockCompanion pcClock;
unsigned long nextLineAt;

void setup() {
    Serial.begin(9600);
    pcClock.begin(Serial);
    pcClock.useRTC(Wire);
#if defined(__AVR__)
    set_sleep_mode(SLEEP_MODE_IDLE);
#endif
}

void loop() {
    pcClock.update();
    if (pcClock.newTimeArrived()) nextLineAt = millis() + 1000;  // the answer to the PC goes first
    if (pcClock.isTimeSet() && (long)(millis() - nextLineAt) >= 0) {
        nextLineAt += 1000;
        char text[20];
        ClockCompanion::formatDateTime(pcClock.now(), text);
        Serial.print(pcClock.clockName());
        Serial.print(' ');
        Serial.write(text, sizeof text - 1);  // its 19 characters, in less flash than print(text)
        Serial.print(F("\r\n"));
    }
#if defined(__AVR__)
    sleep_mode();
#endif
}
