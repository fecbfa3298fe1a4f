// Low-power timer operations: CFGR and IER while disabled, CMP and ARR once enabled (each write
// waited for, CMPOK and ARROK), then the single start.
#include "hal_wait.h"
#include "stm32l4xx_hal.h"

namespace {

constexpr uint32_t kTimeoutMs = 2u;

}  // namespace

extern "C" {

__attribute__((weak)) void HAL_LPTIM_MspInit(LPTIM_HandleTypeDef* hlptim)
{
    (void)hlptim;
}

__attribute__((weak)) void HAL_LPTIM_AutoReloadMatchCallback(LPTIM_HandleTypeDef* hlptim)
{
    (void)hlptim;
}

// Leaves the timer disabled with its prescaler set. CR is cleared first because CFGR may be
// written only while the timer is disabled.
HAL_StatusTypeDef HAL_LPTIM_Init(LPTIM_HandleTypeDef* hlptim)
{
    if (hlptim == nullptr || hlptim->Instance == nullptr) {
        return HAL_ERROR;
    }
    if (hlptim->State == HAL_LPTIM_STATE_RESET) {
        HAL_LPTIM_MspInit(hlptim);
    }
    LPTIM_TypeDef* t = hlptim->Instance;
    t->CR = 0u;
    t->CFGR = (t->CFGR & ~LPTIM_CFGR_PRESC_Msk) | (hlptim->Init.Clock.Prescaler & LPTIM_CFGR_PRESC_Msk);
    hlptim->State = HAL_LPTIM_STATE_READY;
    return HAL_OK;
}

// Starts one single-shot run whose end, the ARR match, raises the interrupt. Period and Pulse are
// cut to 16 bits.
HAL_StatusTypeDef HAL_LPTIM_SetOnce_Start_IT(LPTIM_HandleTypeDef* hlptim, uint32_t Period, uint32_t Pulse)
{
    LPTIM_TypeDef* t = hlptim->Instance;
    hlptim->State = HAL_LPTIM_STATE_BUSY;
    t->CR = 0u;
    // IER may be written only while the timer is disabled, ARR and CMP only while it is enabled,
    // so ENABLE comes between them.
    t->IER = LPTIM_IER_ARRMIE;
    t->CR = LPTIM_CR_ENABLE;
    // Old ARROK and CMPOK flags are cleared so that the waits below see the writes made here. One
    // 2 ms deadline covers both.
    t->ICR = LPTIM_ISR_ARROK | LPTIM_ISR_CMPOK;
    t->ARR = Period & 0xFFFFu;
    auto deadline = hal_wait::Deadline::after(kTimeoutMs);
    if (!hal_wait::until_set(t->ISR, LPTIM_ISR_ARROK, deadline)) {
        return HAL_TIMEOUT;
    }
    t->CMP = Pulse & 0xFFFFu;
    if (!hal_wait::until_set(t->ISR, LPTIM_ISR_CMPOK, deadline)) {
        return HAL_TIMEOUT;
    }
    // Flags left over are cleared before the start, so that an old match does not raise the
    // interrupt.
    t->ICR = LPTIM_ISR_ARRM | LPTIM_ISR_CMPM | LPTIM_ISR_ARROK | LPTIM_ISR_CMPOK;
    EXTI->IMR2 = EXTI->IMR2 | LPTIM_EXTI_LINE_LPTIM1;
    // SNGSTRT is accepted only with the timer already enabled, so it goes in a second write that
    // keeps ENABLE set.
    t->CR = LPTIM_CR_ENABLE | LPTIM_CR_SNGSTRT;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_LPTIM_SetOnce_Stop_IT(LPTIM_HandleTypeDef* hlptim)
{
    hlptim->Instance->CR = 0u;
    hlptim->Instance->IER = 0u;
    hlptim->State = HAL_LPTIM_STATE_READY;
    return HAL_OK;
}

void HAL_LPTIM_IRQHandler(LPTIM_HandleTypeDef* hlptim)
{
    LPTIM_TypeDef* t = hlptim->Instance;
    // The flag is cleared before the callback, so a callback that starts the next run does not
    // have its new match wiped afterwards.
    if ((t->ISR & LPTIM_ISR_ARRM) != 0u) {
        t->ICR = LPTIM_ISR_ARRM;
        HAL_LPTIM_AutoReloadMatchCallback(hlptim);
    }
    if ((t->ISR & LPTIM_ISR_CMPM) != 0u) {
        t->ICR = LPTIM_ISR_CMPM;
    }
}

}  // extern "C"
