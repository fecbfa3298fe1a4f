// Power operations: PWR_CR1.LPMS and SCB_SCR.SLEEPDEEP, then WFI or WFE.
#include "stm32l4xx_hal.h"

namespace {

void enter(uint32_t lpms, uint8_t entry)
{
    PWR->CR1 = (PWR->CR1 & ~PWR_CR1_LPMS_Msk) | lpms;
    SCB->SCR = SCB->SCR | SCB_SCR_SLEEPDEEP_Msk;
    if (entry == PWR_STOPENTRY_WFE) {
        // An event left from before would end the wait at once: set one and take it first.
        __SEV();
        __WFE();
        __WFE();
    } else {
        __WFI();
    }
    SCB->SCR = SCB->SCR & ~SCB_SCR_SLEEPDEEP_Msk;
}

}  // namespace

extern "C" {

void HAL_PWR_EnableBkUpAccess(void)
{
    PWR->CR1 = PWR->CR1 | PWR_CR1_DBP;
}

void HAL_PWR_EnterSLEEPMode(uint32_t Regulator, uint8_t SLEEPEntry)
{
    (void)Regulator;
    SCB->SCR = SCB->SCR & ~SCB_SCR_SLEEPDEEP_Msk;
    if (SLEEPEntry == PWR_SLEEPENTRY_WFE) {
        __SEV();
        __WFE();
        __WFE();
    } else {
        __WFI();
    }
}

void HAL_PWREx_EnterSTOP1Mode(uint8_t STOPEntry)
{
    enter(PWR_CR1_LPMS_STOP1, STOPEntry);
}

void HAL_PWREx_EnterSTOP2Mode(uint8_t STOPEntry)
{
    enter(PWR_CR1_LPMS_STOP2, STOPEntry);
}

void HAL_PWR_EnterSTANDBYMode(void)
{
    enter(PWR_CR1_LPMS_STANDBY, PWR_STOPENTRY_WFI);
}

}  // extern "C"
