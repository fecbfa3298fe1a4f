// The application's entry, board bring-up and shared objects.
#pragma once

#include "app.h"
#include "nRF24L01P.h"
#include "stm32l4xx_hal.h"

extern "C" {
// The formatted reading: 8 payload characters and a terminating zero, all zero at start-up.
extern app::Payload TXData;

// The radio handle and the areas and addresses it refers to.
extern nRF24L01P myNRF;
extern uint8_t RXBuffer[32];
extern uint8_t TXBuffer[32];
extern const uint8_t RXAddr[5];
extern const uint8_t TXAddr[5];

void SystemClock_Config(void);
void Error_Handler(void);
}

// Longest wait for one conversion (15 ADC clock cycles, about half a microsecond): a conversion
// that never ends costs a few milliseconds and the line shows the last value.
inline constexpr uint32_t kAdcConversionTimeoutMs = 2;
inline constexpr uint32_t kLoopDelayMs = 1000;
