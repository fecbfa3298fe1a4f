// ADC1: PA0 as channel 5, 12-bit right-aligned, software start, clocked by PLLSAI1 (32 MHz).
#include "adc.h"

#include "main.h"

extern "C" {

ADC_HandleTypeDef hadc1;

// Needs SystemClock_Config first, which routes PLLSAI1 to the ADC. HAL_ADC_Init calls
// HAL_ADC_MspInit below before it touches the converter's registers, so the bus clock and pin are
// ready by then.
void MX_ADC1_Init(void)
{
    ADC_ChannelConfTypeDef channel = {};

    hadc1.Instance = ADC1;
    hadc1.Init.ClockPrescaler = ADC_CLOCK_ASYNC_DIV1;
    hadc1.Init.Resolution = ADC_RESOLUTION_12B;
    hadc1.Init.DataAlign = ADC_DATAALIGN_RIGHT;
    hadc1.Init.ScanConvMode = ADC_SCAN_DISABLE;
    hadc1.Init.EOCSelection = ADC_EOC_SINGLE_CONV;
    hadc1.Init.LowPowerAutoWait = DISABLE;
    // Each start yields one result, so the main loop has to start the converter again on every
    // pass.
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
    // 2.5 cycles of sampling plus 12.5 of conversion make 15, about 0.47 us at 32 MHz; a longer
    // sampling time must still fit kAdcConversionTimeoutMs.
    channel.SamplingTime = ADC_SAMPLETIME_2CYCLES_5;
    channel.SingleDiff = ADC_SINGLE_ENDED;
    channel.OffsetNumber = ADC_OFFSET_NONE;
    channel.Offset = 0;
    if (HAL_ADC_ConfigChannel(&hadc1, &channel) != HAL_OK) {
        Error_Handler();
    }
}

void HAL_ADC_MspInit(ADC_HandleTypeDef* adcHandle)
{
    // The hardware layer calls this one hook for whichever converter is being initialised.
    if (adcHandle->Instance != ADC1) {
        return;
    }
    GPIO_InitTypeDef pin = {};
    __HAL_RCC_ADC_CLK_ENABLE();
    __HAL_RCC_GPIOA_CLK_ENABLE();

    pin.Pin = GPIO_PIN_0;
    pin.Mode = GPIO_MODE_ANALOG_ADC_CONTROL;
    pin.Pull = GPIO_NOPULL;
    HAL_GPIO_Init(GPIOA, &pin);
}

}  // extern "C"
