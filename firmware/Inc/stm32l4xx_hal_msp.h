// Board hooks the hardware layer calls during set-up.
#pragma once

#include "stm32l4xx_hal.h"

extern "C" void HAL_MspInit(void);
