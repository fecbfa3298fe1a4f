// Our own implementation of the vendor layer's power operations: backup domain access, Sleep and the
// Stop modes entered with WFI or WFE, Standby.
#pragma once

#include "stm32l4xx_hal_def.h"

inline constexpr uint32_t PWR_MAINREGULATOR_ON = 0u;
inline constexpr uint8_t PWR_SLEEPENTRY_WFI = 1u;
inline constexpr uint8_t PWR_SLEEPENTRY_WFE = 2u;
inline constexpr uint8_t PWR_STOPENTRY_WFI = 1u;
inline constexpr uint8_t PWR_STOPENTRY_WFE = 2u;

extern "C" {
// PWR_CR1.DBP: the RTC and RCC_BDCR take writes.
void HAL_PWR_EnableBkUpAccess(void);
// Sleep until an interrupt (WFI) or an event (WFE); the clocks run.
void HAL_PWR_EnterSLEEPMode(uint32_t Regulator, uint8_t SLEEPEntry);
// Stop 1 or 2 until a wake-up of EXTI; returns after it, on the clock RCC_CFGR.STOPWUCK chose.
// SLEEPDEEP is cleared again on the way out.
void HAL_PWREx_EnterSTOP1Mode(uint8_t STOPEntry);
void HAL_PWREx_EnterSTOP2Mode(uint8_t STOPEntry);
// Standby: the chip restarts through a reset on its wake-up (PWR_SR1.SBF tells it).
void HAL_PWR_EnterSTANDBYMode(void);
}
