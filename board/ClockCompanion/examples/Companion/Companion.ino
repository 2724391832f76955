// Companion: the board's side of clock_setting, with the board's own clock.
//
// Upload it, then run clock_setting on the PC. The sketch answers the PC's time message (the
// library does that), then sends its clock time just after each turn of the clock's second, and
// after COMPANION_LINES lines a line with the rate it learned for its clock, and then a line with
// STOP, which ends the PC's run. Each new time from the PC sets the clock again and starts a new
// run; the PC's fine tunes of the clock while it runs do not. What the board learned of its clock's
// rate is kept in the EEPROM's first 7 bytes, for the runs after a reset. No wiring: just the USB cable.

#include <ClockCompanion.h>
#if defined(__AVR__)
#include <avr/sleep.h>  // AVR boards idle between interrupts; other cores simply loop
#endif
#if defined(E2END)
#include <EEPROM.h>  // a chip with EEPROM keeps the clock's rate there across resets
#endif

#ifndef COMPANION_LINES
#define COMPANION_LINES 60  // 0: never send STOP
#endif

ClockCompanion pcClock;
uint8_t lineSecond;  // the clock's second at the last line
unsigned int linesSent;

// A number's digits, the first first, in less flash than Serial.print(number) takes.
void printDigits(unsigned int number) {
    if (number >= 10) printDigits(number / 10);
    Serial.write(static_cast<char>('0' + number % 10));
}

void printNumber(int number) {
    if (number < 0) Serial.write('-');
    printDigits(number < 0 ? -number : number);
}

void setup() {
    Serial.begin(9600);
    pcClock.begin(Serial);
#if defined(E2END)
    pcClock.keepRate(EEPROM, 0);  // in its first 7 bytes
#endif
    // Between interrupts (a byte received, the millisecond tick) the chip idles.
#if defined(__AVR__)
    set_sleep_mode(SLEEP_MODE_IDLE);
#endif
}

void loop() {
    pcClock.update();
    const ClockCompanion::DateTime time = pcClock.now();
    if (pcClock.newTimeArrived()) {
        lineSecond = time.second;
        linesSent = 0;
    }
    // A line as soon as the clock's second turns: the PC stamps it with the same second.
    const bool running = pcClock.isTimeSet() && (COMPANION_LINES == 0 || linesSent <= COMPANION_LINES + 1);
    if (running && time.second != lineSecond) {
        lineSecond = time.second;
        ++linesSent;
        if (COMPANION_LINES != 0 && linesSent > COMPANION_LINES + 1) {
            Serial.print(F("STOP\r\n"));
        } else if (COMPANION_LINES != 0 && linesSent > COMPANION_LINES) {
            // How fast millis() runs against the PC's clock, corrected from now on: "rate -1330 ppm".
            Serial.print(F("rate "));
            printNumber(pcClock.ratePpm());
            Serial.print(F(" ppm\r\n"));
        } else {
            char text[20];
            ClockCompanion::formatDateTime(time, text);
            Serial.print(F("clock "));
            Serial.write(text, sizeof text - 1);  // its 19 characters, in less flash than print(text)
            Serial.print(F("\r\n"));
        }
    }
#if defined(__AVR__)
    sleep_mode();
#endif
}
