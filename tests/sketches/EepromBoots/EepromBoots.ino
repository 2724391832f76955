// EepromBoots: counts its starts in the EEPROM's first byte, and answers each byte it receives with
// "boots N", for testing that the simulated board keeps its EEPROM from one run to the next as the
// chip keeps it without power. An erased byte (0xFF, a new chip) counts as no start before.
#include <Arduino.h>
#include <EEPROM.h>

byte boots;

void setup() {
    Serial.begin(9600);
    const byte before = EEPROM.read(0);
    boots = before == 0xFF ? 1 : before + 1;
    EEPROM.write(0, boots);
}

void loop() {
    if (Serial.read() < 0) return;
    Serial.print("boots ");
    Serial.println(boots);
}
