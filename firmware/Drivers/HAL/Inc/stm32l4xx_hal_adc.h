// Our own implementation of the vendor layer's ADC operations: init, one regular channel, software start, bounded poll,
// data register read.
#pragma once

#include "stm32l4xx_hal_def.h"

inline constexpr uint32_t ADC_CLOCK_ASYNC_DIV1 = 0u;  // kernel clock from RCC, undivided (CKMODE 0, PRESC 0)
inline constexpr uint32_t ADC_CLOCK_SYNC_PCLK_DIV1 = 1u << ADC_CCR_CKMODE_Pos;  // HCLK, undivided (CKMODE 1)
inline constexpr uint32_t ADC_RESOLUTION_12B = 0u << ADC_CFGR_RES_Pos;
inline constexpr uint32_t ADC_RESOLUTION_10B = 1u << ADC_CFGR_RES_Pos;
inline constexpr uint32_t ADC_RESOLUTION_8B = 2u << ADC_CFGR_RES_Pos;
inline constexpr uint32_t ADC_RESOLUTION_6B = 3u << ADC_CFGR_RES_Pos;
inline constexpr uint32_t ADC_DATAALIGN_RIGHT = 0u;
inline constexpr uint32_t ADC_DATAALIGN_LEFT = ADC_CFGR_ALIGN;
inline constexpr uint32_t ADC_SCAN_DISABLE = 0u;
inline constexpr uint32_t ADC_SCAN_ENABLE = 1u;
inline constexpr uint32_t ADC_EOC_SINGLE_CONV = ADC_ISR_EOC;
inline constexpr uint32_t ADC_EOC_SEQ_CONV = ADC_ISR_EOS;
inline constexpr uint32_t ADC_SOFTWARE_START = 0xFFFFFFFFu;  // not an EXTSEL code: EXTEN stays 0
inline constexpr uint32_t ADC_EXTERNALTRIGCONVEDGE_NONE = 0u;
inline constexpr uint32_t ADC_OVR_DATA_PRESERVED = 0u;
inline constexpr uint32_t ADC_OVR_DATA_OVERWRITTEN = ADC_CFGR_OVRMOD;

inline constexpr uint32_t ADC_CHANNEL_5 = 5u;  // PA0 on this package
inline constexpr uint32_t ADC_REGULAR_RANK_1 = 1u;
inline constexpr uint32_t ADC_SAMPLETIME_2CYCLES_5 = 0u;  // SMPx codes 0..7
// A 12-bit conversion adds 12.5 cycles to the sampling time, so this setting takes 653 cycles,
// about 8.2 microseconds at 80 MHz. A poll timeout has to allow for that.
inline constexpr uint32_t ADC_SAMPLETIME_640CYCLES_5 = 7u;
inline constexpr uint32_t ADC_SINGLE_ENDED = 0x7Fu;
inline constexpr uint32_t ADC_DIFFERENTIAL_ENDED = 0x18000000u;
inline constexpr uint32_t ADC_OFFSET_1 = 0u;
inline constexpr uint32_t ADC_OFFSET_4 = 3u;
// OFFSET_1 to OFFSET_4 are 0 to 3 and fit the four OFR registers as indexes. This value is one
// past the end, so it must be tested for before OFR is indexed.
inline constexpr uint32_t ADC_OFFSET_NONE = 4u;

struct ADC_OversamplingTypeDef {
    uint32_t Ratio;
    uint32_t RightBitShift;
    uint32_t TriggeredMode;
    uint32_t OversamplingStopReset;
};

struct ADC_InitTypeDef {
    uint32_t ClockPrescaler;
    uint32_t Resolution;
    uint32_t DataAlign;
    uint32_t ScanConvMode;
    uint32_t EOCSelection;
    FunctionalState LowPowerAutoWait;
    FunctionalState ContinuousConvMode;
    // A plain count, while the L field of SQR1 holds the count minus one: 1 here corresponds to 0
    // there.
    uint32_t NbrOfConversion;
    FunctionalState DiscontinuousConvMode;
    uint32_t NbrOfDiscConversion;
    uint32_t ExternalTrigConv;
    uint32_t ExternalTrigConvEdge;
    FunctionalState DMAContinuousRequests;
    uint32_t Overrun;
    FunctionalState OversamplingMode;
    ADC_OversamplingTypeDef Oversampling;
};

struct ADC_ChannelConfTypeDef {
    uint32_t Channel;
    // Ranks count from 1, so a zero-filled record does not name a valid rank.
    uint32_t Rank;
    uint32_t SamplingTime;
    uint32_t SingleDiff;
    uint32_t OffsetNumber;
    uint32_t Offset;
};

// State values; RESET (0) is the state of a zero-filled handle.
inline constexpr uint32_t HAL_ADC_STATE_RESET = 0x000u;
// Each state other than RESET is a separate bit, so several can be held at once, such as READY
// with REG_EOC = 0x201. Test with a mask rather than for equality.
inline constexpr uint32_t HAL_ADC_STATE_READY = 0x001u;
inline constexpr uint32_t HAL_ADC_STATE_BUSY_INTERNAL = 0x002u;
inline constexpr uint32_t HAL_ADC_STATE_TIMEOUT = 0x004u;
inline constexpr uint32_t HAL_ADC_STATE_ERROR_INTERNAL = 0x010u;
inline constexpr uint32_t HAL_ADC_STATE_REG_BUSY = 0x100u;
inline constexpr uint32_t HAL_ADC_STATE_REG_EOC = 0x200u;

struct ADC_HandleTypeDef {
    ADC_TypeDef* Instance;
    ADC_InitTypeDef Init;
    volatile uint32_t State;
};

extern "C" {
HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef* hadc);
HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef* hadc, ADC_ChannelConfTypeDef* sConfig);
HAL_KEEP_SYMBOL HAL_StatusTypeDef HAL_ADC_Start(ADC_HandleTypeDef* hadc);
// Waits for the end of the conversion for at most Timeout ms; HAL_TIMEOUT if it does not come.
HAL_StatusTypeDef HAL_ADC_PollForConversion(ADC_HandleTypeDef* hadc, uint32_t Timeout);
HAL_KEEP_SYMBOL uint32_t HAL_ADC_GetValue(ADC_HandleTypeDef* hadc);
// Stops conversions and disables the converter (ADDIS), waiting for ADEN to clear.
HAL_StatusTypeDef HAL_ADC_Stop(ADC_HandleTypeDef* hadc);
// With the converter disabled: its regulator off and deep power-down (HAL_ADC_Init leaves it again).
HAL_StatusTypeDef HAL_ADCEx_EnterADCDeepPowerDownMode(ADC_HandleTypeDef* hadc);
void HAL_ADC_MspInit(ADC_HandleTypeDef* hadc);
}
