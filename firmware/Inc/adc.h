// ADC1 on PA0 (channel 5), 12 bits, one conversion per software start.
#pragma once

#include "main.h"  // Error_Handler
#include "stm32l4xx_hal.h"

extern "C" {
extern ADC_HandleTypeDef hadc1;
HAL_KEEP_SYMBOL void MX_ADC1_Init(void);
}

// ADC1 set up for channel 5 on the clock `clock_prescaler` selects (ADC_CLOCK_ASYNC_DIV1: the
// kernel clock from RCC; ADC_CLOCK_SYNC_PCLK_DIV1: HCLK). MX_ADC1_Init is it on the kernel clock.
// Always inlined: MX_ADC1_Init stays one function, and the default image's code and its layout
// stay as they were.
[[gnu::always_inline]] inline void adc1_init(uint32_t clock_prescaler)
{
    ADC_ChannelConfTypeDef channel = {};

    hadc1.Instance = ADC1;
    hadc1.Init.ClockPrescaler = clock_prescaler;
    hadc1.Init.Resolution = ADC_RESOLUTION_12B;
    hadc1.Init.DataAlign = ADC_DATAALIGN_RIGHT;
    hadc1.Init.ScanConvMode = ADC_SCAN_DISABLE;
    hadc1.Init.EOCSelection = ADC_EOC_SINGLE_CONV;
    hadc1.Init.LowPowerAutoWait = DISABLE;
    hadc1.Init.ContinuousConvMode = DISABLE;
    hadc1.Init.NbrOfConversion = 1;
    hadc1.Init.DiscontinuousConvMode = DISABLE;
    hadc1.Init.ExternalTrigConv = ADC_SOFTWARE_START;
    hadc1.Init.ExternalTrigConvEdge = ADC_EXTERNALTRIGCONVEDGE_NONE;
    hadc1.Init.DMAContinuousRequests = DISABLE;
    hadc1.Init.Overrun = ADC_OVR_DATA_PRESERVED;
    hadc1.Init.OversamplingMode = DISABLE;
    if (HAL_ADC_Init(&hadc1) != HAL_OK) {
        Error_Handler();
    }

    // Configured even if the init failed: bring-up goes on either way.
    channel.Channel = ADC_CHANNEL_5;
    channel.Rank = ADC_REGULAR_RANK_1;
    channel.SamplingTime = ADC_SAMPLETIME_2CYCLES_5;
    channel.SingleDiff = ADC_SINGLE_ENDED;
    channel.OffsetNumber = ADC_OFFSET_NONE;
    channel.Offset = 0;
    if (HAL_ADC_ConfigChannel(&hadc1, &channel) != HAL_OK) {
        Error_Handler();
    }
}
