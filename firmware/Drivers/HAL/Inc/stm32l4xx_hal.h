// Our hardware layer for the STM32L432KC. The application and the radio driver call the STM32L4xx
// vendor layer's operations by name (HAL_Init, HAL_SPI_TransmitReceive, ...); this is our own
// implementation of those operations, with the records, names and effects they rely on, written
// register by register from the reference manual. No vendor code is used. Every operation has C
// linkage.
#pragma once

#include "stm32l4xx_hal_adc.h"
#include "stm32l4xx_hal_cortex.h"
#include "stm32l4xx_hal_def.h"
#include "stm32l4xx_hal_gpio.h"
#include "stm32l4xx_hal_lptim.h"
#include "stm32l4xx_hal_pwr.h"
#include "stm32l4xx_hal_rcc.h"
#include "stm32l4xx_hal_rtc.h"
#include "stm32l4xx_hal_spi.h"
#include "stm32l4xx_hal_uart.h"

inline constexpr uint32_t TICK_INT_PRIORITY = 0u;
inline constexpr uint32_t HAL_TICK_FREQ_1KHZ = 1u;

// Tick state: the millisecond count, milliseconds per tick, and the tick priority (16 = not yet set).
extern "C" {
extern volatile uint32_t uwTick;
extern uint32_t uwTickFreq;
extern uint32_t uwTickPrio;

// Clock state and tables defined beside SystemInit.
extern uint32_t SystemCoreClock;
extern const uint8_t AHBPrescTable[16];
extern const uint8_t APBPrescTable[8];
extern const uint32_t MSIRangeTable[12];

HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_Init(void);
void HAL_MspInit(void);
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);
HAL_KEEP_SYMBOL void HAL_IncTick(void);
HAL_KEEP_SYMBOL uint32_t HAL_GetTick(void);
HAL_KEEP_SYMBOL void HAL_Delay(uint32_t Delay);
}
