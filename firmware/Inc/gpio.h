// Pins that are neither analog nor a peripheral's: radio chip select, chip enable and IRQ, and PB1.
#pragma once

#include "stm32l4xx_hal.h"

extern "C" HAL_KEEP_SYMBOL void MX_GPIO_Init(void);
