// The stand-in core with its global namespace crowded as the SAMD, RP2040 and ESP cores crowd it:
// the library's sources must build beside these names, as they must on those cores. Each name is
// declared here as its core declares it (a type, a function, a macro), not as that core uses it.
#pragma once

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>  // tm, time(), and the globals timezone and daylight

#include "../Arduino.h"

// SAMD21 (Zero, MKR): a global type for each peripheral in the device headers (each a union of
// register views there, one layout here), and a macro that names its registers.
struct SamdPeripheral {
    volatile uint32_t CTRL;
};
typedef SamdPeripheral Rtc;
typedef SamdPeripheral Tc;
typedef SamdPeripheral Tcc;
typedef SamdPeripheral Sercom;
typedef SamdPeripheral Port;
typedef SamdPeripheral Adc;
typedef SamdPeripheral Dac;
typedef SamdPeripheral Eic;
typedef SamdPeripheral Gclk;
typedef SamdPeripheral Pm;
typedef SamdPeripheral Sysctrl;
typedef SamdPeripheral Wdt;
typedef SamdPeripheral Nvmctrl;
typedef SamdPeripheral Dmac;
typedef SamdPeripheral Usb;
typedef SamdPeripheral Evsys;
typedef SamdPeripheral I2s;
typedef SamdPeripheral Ac;
typedef SamdPeripheral Dsu;
typedef SamdPeripheral Mtb;
#define RTC ((Rtc*)0x40001400UL)
#define TC3 ((Tc*)0x42002C00UL)
#define TCC0 ((Tcc*)0x42002000UL)
#define SERCOM0 ((Sercom*)0x42000800UL)
#define PORT ((Port*)0x41004400UL)
#define ADC ((Adc*)0x42004000UL)
#define DAC ((Dac*)0x42004800UL)
#define EIC ((Eic*)0x40001800UL)
#define GCLK ((Gclk*)0x40000C00UL)
#define PM ((Pm*)0x40000400UL)
#define SYSCTRL ((Sysctrl*)0x40000800UL)
#define WDT ((Wdt*)0x40001000UL)
#define NVMCTRL ((Nvmctrl*)0x41004000UL)
#define DMAC ((Dmac*)0x41004800UL)
#define USB ((Usb*)0x41005000UL)
#define EVSYS ((Evsys*)0x42000400UL)
#define I2S ((I2s*)0x42005000UL)
#define AC ((Ac*)0x42004400UL)
#define DSU ((Dsu*)0x41002000UL)
#define MTB ((Mtb*)0x41006000UL)
// The variant's pin table.
enum EPortType { NOT_A_PORT = -1, PORTA = 0, PORTB = 1, PORTC = 2 };
struct PinDescription {
    EPortType ulPort;
    uint32_t ulPin;
};
extern const PinDescription g_APinDescription[];

// RP2040 (the Pico SDK under its cores): C names for its clocks and its RTC, and its own `uint`.
typedef unsigned int uint;
typedef struct {
    int16_t year;
    int8_t month, day, dotw, hour, min, sec;
} datetime_t;
typedef uint64_t absolute_time_t;
enum clock_index { clk_gpout0, clk_ref, clk_sys, clk_peri, clk_usb, clk_adc, clk_rtc, CLK_COUNT };
typedef struct {
    volatile uint32_t clkdiv_m1, setup_0, setup_1, ctrl;
} rtc_hw_t;
#define rtc_hw (reinterpret_cast<rtc_hw_t*>(0x4005c000UL))
void rtc_init(void);
bool rtc_set_datetime(datetime_t* t);
bool rtc_get_datetime(datetime_t* t);
void sleep_ms(uint32_t ms);
uint32_t time_us_32(void);
#define count_of(a) (sizeof(a) / sizeof((a)[0]))

// ESP32 and ESP8266: the IDF's and the SDK's types and macros.
typedef int32_t esp_err_t;
#define ESP_OK 0
#define BIT(nr) (1UL << (nr))
#define BIT0 0x00000001
#define MIN(a, b) ((a) < (b) ? (a) : (b))
#define MAX(a, b) ((a) > (b) ? (a) : (b))
#define ESP_REG(addr) *((volatile uint32_t*)(addr))
#define NOP() asm volatile("nop")
#define LOCAL static
typedef unsigned char uint8;
typedef unsigned short uint16;
typedef unsigned int uint32;
typedef void* TaskHandle_t;
typedef uint32_t TickType_t;
class EspClass {};
extern EspClass ESP;
#define _min(a, b) ((a) < (b) ? (a) : (b))  // NOLINT(bugprone-reserved-identifier): the core's name
#define _max(a, b) ((a) > (b) ? (a) : (b))  // NOLINT(bugprone-reserved-identifier)

// What every Arduino core defines, as macros.
#define HIGH 0x1
#define LOW 0x0
#define INPUT 0x0
#define OUTPUT 0x1
#define INPUT_PULLUP 0x2
#define PI 3.1415926535897932384626433832795
#define HALF_PI 1.5707963267948966192313216916398
#define TWO_PI 6.283185307179586476925286766559
#define DEG_TO_RAD 0.017453292519943295769236907684886
#define SERIAL 0x0
#define DISPLAY 0x1
#define LSBFIRST 0
#define MSBFIRST 1
#define CHANGE 1
#define FALLING 2
#define RISING 3
#define DEFAULT 1
#define EXTERNAL 0
#define INTERNAL 3
#define DEC 10
#define HEX 16
#define OCT 8
#define BIN 2
#define B0 0
#define B1 1
#define B10 2
#define B11 3
#define B100 4
#define min(a, b) ((a) < (b) ? (a) : (b))
#define max(a, b) ((a) > (b) ? (a) : (b))
#define abs(x) ((x) > 0 ? (x) : -(x))
#define constrain(amt, low, high) ((amt) < (low) ? (low) : ((amt) > (high) ? (high) : (amt)))
#define round(x) ((x) >= 0 ? (long)((x) + 0.5) : (long)((x)-0.5))
#define radians(deg) ((deg)*DEG_TO_RAD)
#define sq(x) ((x) * (x))
#define interrupts() (void)0
#define noInterrupts() (void)0
#define lowByte(w) ((uint8_t)((w)&0xff))
#define highByte(w) ((uint8_t)((w) >> 8))
#define bitRead(value, bit) (((value) >> (bit)) & 0x01)
#define bit(b) (1UL << (b))
typedef bool boolean;
typedef uint8_t byte;
typedef unsigned int word;
