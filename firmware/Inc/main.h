// The application's entry and what board bring-up shares (the radio's objects are in radio.h).
#pragma once

#include "app.h"
#include "stm32l4xx_hal.h"

extern "C" {
// The formatted reading: 8 payload characters and a terminating zero, all zero at start-up.
extern app::Payload TXData;

HAL_KEEP_SYMBOL void SystemClock_Config(void);
void Error_Handler(void);
}

// Longest wait for one conversion (15 ADC clock cycles, about half a microsecond): a conversion
// that never ends costs a few milliseconds and the line shows the last value.
inline constexpr uint32_t kAdcConversionTimeoutMs = 2;
inline constexpr uint32_t kLoopDelayMs = 1000;
