// Commands: the sketch's own commands on the port that it shares with clock_setting.
//
// Upload it, then run clock_setting on the PC, which sets the board's clock. Then type a command in
// the IDE's serial monitor (9600 baud) or any terminal: ? for the day, date and time, l to turn the
// LED on or off. The library takes the PC's time messages out of what comes on the port and hands
// every other byte on, in order: the sketch reads from pcClock, not from Serial.
//
// A board that resets when its port opens (Uno, Nano, Mega) starts again, without the time, when
// the serial monitor opens the port: with an RTC module (see RTCClock) the time stays. No wiring.

#include <ClockCompanion.h>

ClockCompanion pcClock;
bool ledOn = false;

// Indexed by ClockCompanion::DateTime's dayOfTheWeek, 0 for Sunday.
const char* const daysOfTheWeek[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};

void setup() {
    Serial.begin(9600);
    pcClock.begin(Serial);
    pinMode(LED_BUILTIN, OUTPUT);
}

void loop() {
    pcClock.update();
    while (pcClock.available() > 0) {
        const int command = pcClock.read();
        if (command == '?') {
            if (pcClock.isTimeSet()) {
                const ClockCompanion::DateTime time = pcClock.now();
                char text[20];
                ClockCompanion::formatDateTime(time, text);
                pcClock.print(daysOfTheWeek[time.dayOfTheWeek]);
                pcClock.print(' ');
                pcClock.print(text);
                pcClock.print(F("\r\n"));
            } else {
                pcClock.print(F("time not set\r\n"));
            }
        } else if (command == 'l') {
            ledOn = !ledOn;
            digitalWrite(LED_BUILTIN, ledOn ? HIGH : LOW);
            pcClock.print(ledOn ? F("LED on\r\n") : F("LED off\r\n"));
        } else if (command != '\r' && command != '\n') {
            pcClock.print(F("commands: ? (date and time), l (LED)\r\n"));
        }
    }
}
