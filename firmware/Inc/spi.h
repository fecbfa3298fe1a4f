// SPI1, the radio's bus: master, mode 0, 8-bit frames, MSB first, 10 MHz.
#pragma once

#include "stm32l4xx_hal.h"

extern "C" {
extern SPI_HandleTypeDef hspi1;
HAL_KEEP_SYMBOL void MX_SPI1_Init(void);
}
