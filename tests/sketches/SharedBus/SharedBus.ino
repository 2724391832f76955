// SharedBus: a sketch that sets its own I2C speed (400 kHz) and time-out, before the library's
// useRTC() (BUS_FIRST=1) or after it (BUS_FIRST=0); it reports the TWI's bit-rate register twice a
// second, so that a test on the simulated board sees whether the library left the speed alone.
#include <Wire.h>

#include <ClockCompanion.h>

ClockCompanion pcClock;
unsigned long nextReport;

void setup() {
    Serial.begin(9600);
    pcClock.begin(Serial);
#if BUS_FIRST
    Wire.begin();
    Wire.setClock(400000);
    Wire.setWireTimeout(50000, true);
    pcClock.useRTC(Wire);
#else
    pcClock.useRTC(Wire);
    Wire.setClock(400000);
#endif
}

void loop() {
    pcClock.update();
    if ((long)(millis() - nextReport) >= 0) {
        nextReport += 500;
        Serial.print("TWBR ");
        Serial.print(TWBR);
        Serial.print("\r\n");
    }
}
