// SecondPin: shows the turn of the library's clock on the LED pin (digital 13), for measuring on
// the simulated board how close to the PC's second the board's clock turns. The LED is lit in the
// odd seconds of the board's clock, so each change is a turn, and its level tells which second began.
// Seven turns after the time first arrived, it sends STOP, which ends the PC's run.
#include <ClockCompanion.h>

ClockCompanion pcClock;
int8_t shownSecond = -1;
uint8_t turns;
bool counting;

void setup() {
    Serial.begin(9600);
    pcClock.begin(Serial);
    pinMode(LED_BUILTIN, OUTPUT);
}

void loop() {
    // No sleep and nothing else: the pin follows the clock within one pass of loop().
    pcClock.update();
    if (pcClock.timeChanged()) counting = true;
    if (!pcClock.isTimeSet()) return;
    const uint8_t second = pcClock.now().second;
    if (second == shownSecond) return;
    shownSecond = static_cast<int8_t>(second);
    digitalWrite(LED_BUILTIN, (second & 1) ? HIGH : LOW);
    if (counting && ++turns == 7) Serial.print("STOP\r\n");
}
