// Early system set-up and the clock figures beside it.
#pragma once

#include <cstdint>

extern "C" {
extern uint32_t SystemCoreClock;  // HCLK in Hz as last programmed
extern const uint8_t AHBPrescTable[16];
extern const uint8_t APBPrescTable[8];
extern const uint32_t MSIRangeTable[12];

void SystemInit(void);
}
