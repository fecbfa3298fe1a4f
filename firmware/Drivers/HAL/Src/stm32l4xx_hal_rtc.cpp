// RTC operations: the key sequence, init mode with its INITF wait, the wake-up timer's WUTWF wait.
#include "hal_wait.h"
#include "stm32l4xx_hal.h"

namespace {

constexpr uint32_t kTimeoutMs = 2u;
// ISR flags written 1 so that a write clearing one leaves the others alone (RSF too).
constexpr uint32_t kIsrFlags = 0x0003'FF00u | RTC_ISR_RSF;

void unlock(RTC_TypeDef* rtc)
{
    rtc->WPR = RTC_WPR_KEY1;
    rtc->WPR = RTC_WPR_KEY2;
}

void lock(RTC_TypeDef* rtc)
{
    rtc->WPR = 0xFFu;
}

}  // namespace

extern "C" {

__attribute__((weak)) void HAL_RTC_MspInit(RTC_HandleTypeDef* hrtc)
{
    (void)hrtc;
}

__attribute__((weak)) void HAL_RTCEx_WakeUpTimerEventCallback(RTC_HandleTypeDef* hrtc)
{
    (void)hrtc;
}

HAL_StatusTypeDef HAL_RTC_Init(RTC_HandleTypeDef* hrtc)
{
    if (hrtc == nullptr || hrtc->Instance == nullptr) {
        return HAL_ERROR;
    }
    if (hrtc->State == HAL_RTC_STATE_RESET) {
        HAL_RTC_MspInit(hrtc);
    }
    RTC_TypeDef* rtc = hrtc->Instance;
    hrtc->State = HAL_RTC_STATE_BUSY;
    // A calendar that runs already (a reset of the chip alone) keeps its time and its prescalers.
    if ((rtc->ISR & RTC_ISR_INITS) == 0u) {
        unlock(rtc);
        rtc->ISR = kIsrFlags | RTC_ISR_INIT;
        auto deadline = hal_wait::Deadline::after(kTimeoutMs);
        if (!hal_wait::until_set(rtc->ISR, RTC_ISR_INITF, deadline)) {
            lock(rtc);
            hrtc->State = HAL_RTC_STATE_TIMEOUT;
            return HAL_TIMEOUT;
        }
        rtc->CR = (rtc->CR & ~RTC_CR_FMT) | (hrtc->Init.HourFormat & RTC_CR_FMT);
        rtc->PRER = (hrtc->Init.SynchPrediv & 0x7FFFu);
        rtc->PRER = rtc->PRER | ((hrtc->Init.AsynchPrediv & 0x7Fu) << RTC_PRER_PREDIV_A_Pos);
        rtc->ISR = kIsrFlags;  // INIT cleared: the counters start
        lock(rtc);
    }
    hrtc->State = HAL_RTC_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RTCEx_SetWakeUpTimer_IT(RTC_HandleTypeDef* hrtc, uint32_t WakeUpCounter, uint32_t WakeUpClock)
{
    RTC_TypeDef* rtc = hrtc->Instance;
    unlock(rtc);
    rtc->CR = rtc->CR & ~(RTC_CR_WUTE | RTC_CR_WUTIE);
    auto deadline = hal_wait::Deadline::after(kTimeoutMs);
    if (!hal_wait::until_set(rtc->ISR, RTC_ISR_WUTWF, deadline)) {
        lock(rtc);
        hrtc->State = HAL_RTC_STATE_TIMEOUT;
        return HAL_TIMEOUT;
    }
    rtc->WUTR = WakeUpCounter & 0xFFFFu;
    rtc->ISR = kIsrFlags & ~RTC_ISR_WUTF;
    rtc->CR = (rtc->CR & ~RTC_CR_WUCKSEL_Msk) | (WakeUpClock & RTC_CR_WUCKSEL_Msk);
    EXTI->IMR1 = EXTI->IMR1 | RTC_EXTI_LINE_WAKEUPTIMER_EVENT;
    EXTI->RTSR1 = EXTI->RTSR1 | RTC_EXTI_LINE_WAKEUPTIMER_EVENT;
    rtc->CR = rtc->CR | RTC_CR_WUTE | RTC_CR_WUTIE;
    lock(rtc);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RTCEx_DeactivateWakeUpTimer(RTC_HandleTypeDef* hrtc)
{
    RTC_TypeDef* rtc = hrtc->Instance;
    unlock(rtc);
    rtc->CR = rtc->CR & ~(RTC_CR_WUTE | RTC_CR_WUTIE);
    rtc->ISR = kIsrFlags & ~RTC_ISR_WUTF;
    lock(rtc);
    return HAL_OK;
}

void HAL_RTCEx_WakeUpTimerIRQHandler(RTC_HandleTypeDef* hrtc)
{
    if ((hrtc->Instance->ISR & RTC_ISR_WUTF) != 0u) {
        // The flags clear with the write protection on.
        hrtc->Instance->ISR = (kIsrFlags & ~RTC_ISR_WUTF) | (hrtc->Instance->ISR & RTC_ISR_INIT);
        HAL_RTCEx_WakeUpTimerEventCallback(hrtc);
    }
    EXTI->PR1 = RTC_EXTI_LINE_WAKEUPTIMER_EVENT;
}

}  // extern "C"
