// ADC1: PA0 as channel 5, 12-bit right-aligned, software start; in the default image clocked by
// PLLSAI1 (32 MHz).
#include "adc.h"

#include "main.h"

extern "C" {

ADC_HandleTypeDef hadc1;

void MX_ADC1_Init(void)
{
    adc1_init(ADC_CLOCK_ASYNC_DIV1);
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
