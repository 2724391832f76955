// ChipSeconds: toggles the LED (digital 13) at each second of the chip's own clock, with no library,
// for measuring on the simulated board how fast the chip's oscillator runs against the wall clock.
// micros() rather than millis(): millis() moves in steps of 1.024 ms, which would blur a 20 s
// measurement by 50 ppm; micros() moves in 4 us steps.
#include <Arduino.h>

unsigned long secondStart;
bool lit;

void setup() {
    pinMode(LED_BUILTIN, OUTPUT);
    secondStart = micros();
}

void loop() {
    if (micros() - secondStart < 1000000UL) return;
    secondStart += 1000000UL;
    lit = !lit;
    digitalWrite(LED_BUILTIN, lit ? HIGH : LOW);
}
