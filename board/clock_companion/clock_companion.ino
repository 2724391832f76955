// clock_companion: the board's side of clock_setting.
//
// Upload it with the Arduino IDE (board: Arduino Uno or any ATmega328P board). At 9600 baud, 8N1,
// it waits for the PC's time message, sets its clock from it and answers with a line that holds
// ARDUINO and the time it was set to; then it sends its clock time once a second, and after
// CLOCK_COMPANION_LINES lines a line with STOP, which ends the PC's run. Each new time message
// sets the clock again and starts a new run.
#include <avr/sleep.h>

#include "board_clock.h"

#ifndef CLOCK_COMPANION_LINES
#define CLOCK_COMPANION_LINES 60  // 0: never send STOP
#endif
#ifndef CLOCK_COMPANION_INTERVAL_MS
#define CLOCK_COMPANION_INTERVAL_MS 1000
#endif

Companion companion(CLOCK_COMPANION_LINES, CLOCK_COMPANION_INTERVAL_MS);

void setup() {
    Serial.begin(9600);
    set_sleep_mode(SLEEP_MODE_IDLE);
}

void loop() {
    while (Serial.available() > 0) companion.receive(static_cast<char>(Serial.read()), millis());
    const char* line = companion.nextLine(millis());
    if (line != nullptr) Serial.print(line);
    // Nothing to do until the next interrupt: a received byte, or the millisecond timer's tick.
    sleep_mode();
}
