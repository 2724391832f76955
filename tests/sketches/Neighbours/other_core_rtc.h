// A stand-in for a core that declares a global type Rtc (the SAMD21's register map).
#pragma once
#include <stdint.h>

typedef struct {
    volatile uint32_t mode;
} Rtc;
