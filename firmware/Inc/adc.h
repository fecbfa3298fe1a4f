// ADC1 on PA0 (channel 5), 12 bits, one conversion per software start.
#pragma once

#include "stm32l4xx_hal.h"

extern "C" {
extern ADC_HandleTypeDef hadc1;
HAL_KEEP_SYMBOL void MX_ADC1_Init(void);
}
