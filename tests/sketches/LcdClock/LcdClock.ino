// LcdClock: a 16x2 LCD on the usual pins (RS 12, E 11, D4 to D7 on 5, 4, 3, 2), written without
// rest, for testing that the simulated board keeps real time while a sketch drives pins 2 and 3,
// which are also the external interrupts INT0 and INT1 (the simulator once polled them at every
// cycle while they were low, and fell behind the wall clock). The display is driven as the IDE's
// LiquidCrystal library drives it, in 4-bit mode, one digitalWrite() a pin, so that the chip does the same
// work. It toggles the LED (digital 13) at each second of millis(), for the bridge's pin log.
#include <Arduino.h>

#ifndef LCD_PINS
#define LCD_PINS 12, 11, 5, 4, 3, 2
#endif

const uint8_t pins[6] = {LCD_PINS};  // RS, E, D4, D5, D6, D7
const uint8_t rs = pins[0];
const uint8_t enable = pins[1];
unsigned long secondStart;
uint8_t seconds;
bool lit;

void pulseEnable() {
    digitalWrite(enable, LOW);
    delayMicroseconds(1);
    digitalWrite(enable, HIGH);
    delayMicroseconds(1);  // the enable pulse: more than 450 ns
    digitalWrite(enable, LOW);
    delayMicroseconds(100);  // a command takes more than 37 us
}

void write4bits(uint8_t value) {
    for (uint8_t bit = 0; bit < 4; ++bit) digitalWrite(pins[2 + bit], (value >> bit) & 1);
    pulseEnable();
}

void send(uint8_t value, uint8_t mode) {
    digitalWrite(rs, mode);
    write4bits(value >> 4);
    write4bits(value);
}

void command(uint8_t value) { send(value, LOW); }

void show(uint8_t column, uint8_t row, const char* text) {
    command(0x80 | (row * 0x40 + column));  // the display's address of that place
    while (*text != '\0') send(static_cast<uint8_t>(*text++), HIGH);
}

void setup() {
    pinMode(LED_BUILTIN, OUTPUT);
    for (const uint8_t pin : pins) pinMode(pin, OUTPUT);
    // The data sheet's start in 4-bit mode, from power-up.
    delayMicroseconds(50000);
    digitalWrite(rs, LOW);
    digitalWrite(enable, LOW);
    write4bits(0x03);
    delayMicroseconds(4500);
    write4bits(0x03);
    delayMicroseconds(4500);
    write4bits(0x03);
    delayMicroseconds(150);
    write4bits(0x02);
    command(0x28);  // 4 bits, 2 lines, 5x8 dots
    command(0x0C);  // display on, no cursor
    command(0x01);  // clear
    delayMicroseconds(2000);
    command(0x06);  // left to right
    secondStart = millis();
}

void loop() {
    if (millis() - secondStart >= 1000) {
        secondStart += 1000;
        seconds = static_cast<uint8_t>((seconds + 1) % 100);
        lit = !lit;
        digitalWrite(LED_BUILTIN, lit ? HIGH : LOW);
    }
    char text[17];
    snprintf(text, sizeof text, "up %02u s  %6lu", seconds, millis() % 1000000UL);
    show(0, 0, text);
    show(0, 1, "clock_setting");
}
