// Our own implementation of the vendor layer's RTC operations: the prescalers set in init mode (the
// calendar keeps counting over a reset of the chip), and the periodic wake-up timer with its
// interrupt through EXTI line 20.
#pragma once

#include "stm32l4xx_hal_def.h"

inline constexpr uint32_t RTC_HOURFORMAT_24 = 0u;
inline constexpr uint32_t RTC_HOURFORMAT_12 = RTC_CR_FMT;
// WUCKSEL: RTCCLK / 16, 8, 4, 2, or the 1 Hz ck_spre (and ck_spre with 2^16 added to the count).
inline constexpr uint32_t RTC_WAKEUPCLOCK_RTCCLK_DIV16 = 0u;
inline constexpr uint32_t RTC_WAKEUPCLOCK_RTCCLK_DIV8 = 1u;
inline constexpr uint32_t RTC_WAKEUPCLOCK_RTCCLK_DIV4 = 2u;
inline constexpr uint32_t RTC_WAKEUPCLOCK_RTCCLK_DIV2 = 3u;
inline constexpr uint32_t RTC_WAKEUPCLOCK_CK_SPRE_16BITS = 4u;
inline constexpr uint32_t RTC_WAKEUPCLOCK_CK_SPRE_17BITS = 6u;
inline constexpr uint32_t RTC_EXTI_LINE_WAKEUPTIMER_EVENT = 1u << 20;

struct RTC_InitTypeDef {
    uint32_t HourFormat;
    uint32_t AsynchPrediv;  // 0..127
    uint32_t SynchPrediv;   // 0..32767
};

enum HAL_RTCStateTypeDef : uint8_t {
    HAL_RTC_STATE_RESET = 0x00,
    HAL_RTC_STATE_READY = 0x01,
    HAL_RTC_STATE_BUSY = 0x02,
    HAL_RTC_STATE_TIMEOUT = 0x03,
    HAL_RTC_STATE_ERROR = 0x04,
};

struct RTC_HandleTypeDef {
    RTC_TypeDef* Instance;
    RTC_InitTypeDef Init;
    volatile HAL_RTCStateTypeDef State;
};

extern "C" {
// With the RTC's clock chosen and on (HAL_RTC_MspInit): the prescalers and the hour format, in
// init mode; the calendar is not touched when it has been set already (ISR.INITS).
HAL_StatusTypeDef HAL_RTC_Init(RTC_HandleTypeDef* hrtc);
void HAL_RTC_MspInit(RTC_HandleTypeDef* hrtc);
// WUTF every WakeUpCounter + 1 cycles of WakeUpClock, with its interrupt and EXTI line 20 (rising).
HAL_StatusTypeDef HAL_RTCEx_SetWakeUpTimer_IT(RTC_HandleTypeDef* hrtc, uint32_t WakeUpCounter, uint32_t WakeUpClock);
HAL_StatusTypeDef HAL_RTCEx_DeactivateWakeUpTimer(RTC_HandleTypeDef* hrtc);
// For RTC_WKUP_IRQHandler: clears WUTF and EXTI's pending bit, then the callback.
void HAL_RTCEx_WakeUpTimerIRQHandler(RTC_HandleTypeDef* hrtc);
void HAL_RTCEx_WakeUpTimerEventCallback(RTC_HandleTypeDef* hrtc);
}
