// Our own implementation of the vendor layer's low-power timer operations: one period on the
// internal clock with the auto-reload match interrupt (a time-out that runs in Stop on the LSE).
#pragma once

#include "stm32l4xx_hal_def.h"

inline constexpr uint32_t LPTIM_CLOCKSOURCE_APBCLOCK_LPOSC = 0u;  // the kernel clock RCC_CCIPR chooses
inline constexpr uint32_t LPTIM_PRESCALER_DIV1 = 0u << LPTIM_CFGR_PRESC_Pos;
inline constexpr uint32_t LPTIM_PRESCALER_DIV8 = 3u << LPTIM_CFGR_PRESC_Pos;
inline constexpr uint32_t LPTIM_PRESCALER_DIV128 = 7u << LPTIM_CFGR_PRESC_Pos;
inline constexpr uint32_t LPTIM_EXTI_LINE_LPTIM1 = 1u << 0;  // EXTI line 32, in IMR2

struct LPTIM_ClockConfigTypeDef {
    uint32_t Source;
    uint32_t Prescaler;
};
struct LPTIM_InitTypeDef {
    LPTIM_ClockConfigTypeDef Clock;
};
enum HAL_LPTIM_StateTypeDef : uint8_t {
    HAL_LPTIM_STATE_RESET = 0x00,
    HAL_LPTIM_STATE_READY = 0x01,
    HAL_LPTIM_STATE_BUSY = 0x02,
};
struct LPTIM_HandleTypeDef {
    LPTIM_TypeDef* Instance;
    LPTIM_InitTypeDef Init;
    volatile HAL_LPTIM_StateTypeDef State;
};

extern "C" {
HAL_StatusTypeDef HAL_LPTIM_Init(LPTIM_HandleTypeDef* hlptim);
void HAL_LPTIM_MspInit(LPTIM_HandleTypeDef* hlptim);
// One period of Period + 1 ticks (Pulse: the compare), the auto-reload match raising the interrupt.
HAL_StatusTypeDef HAL_LPTIM_SetOnce_Start_IT(LPTIM_HandleTypeDef* hlptim, uint32_t Period, uint32_t Pulse);
HAL_StatusTypeDef HAL_LPTIM_SetOnce_Stop_IT(LPTIM_HandleTypeDef* hlptim);
// For LPTIM1_IRQHandler: clears the flags, then the callbacks.
void HAL_LPTIM_IRQHandler(LPTIM_HandleTypeDef* hlptim);
void HAL_LPTIM_AutoReloadMatchCallback(LPTIM_HandleTypeDef* hlptim);
}
