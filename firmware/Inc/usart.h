// USART2, the console: 115200 baud, 8N1, transmit on PA2.
#pragma once

#include "stm32l4xx_hal.h"

extern "C" {
extern UART_HandleTypeDef huart2;
HAL_KEEP_SYMBOL void MX_USART2_UART_Init(void);
}
