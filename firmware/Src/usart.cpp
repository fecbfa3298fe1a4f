// USART2 for the console: 115200 baud 8N1 from the 80 MHz PCLK1.
#include "usart.h"

#include "main.h"

extern "C" {

UART_HandleTypeDef huart2;

// Must run before the first printf, which radio_start issues: console_putc sends through this
// handle. HAL_UART_Init calls HAL_UART_MspInit below to set up clock and pins.
void MX_USART2_UART_Init(void)
{
    huart2.Instance = USART2;
    huart2.Init.BaudRate = 115200;
    huart2.Init.WordLength = UART_WORDLENGTH_8B;
    huart2.Init.StopBits = UART_STOPBITS_1;
    huart2.Init.Parity = UART_PARITY_NONE;
    huart2.Init.Mode = UART_MODE_TX_RX;
    huart2.Init.HwFlowCtl = UART_HWCONTROL_NONE;
    // With 16 samples per bit the divider is 80 MHz / 115200, rounded to 694, which gives about
    // 115274 baud, 0.06 % fast.
    huart2.Init.OverSampling = UART_OVERSAMPLING_16;
    huart2.Init.OneBitSampling = UART_ONE_BIT_SAMPLE_DISABLE;
    huart2.AdvancedInit.AdvFeatureInit = UART_ADVFEATURE_NO_INIT;
    if (HAL_UART_Init(&huart2) != HAL_OK) {
        Error_Handler();
    }
}

void HAL_UART_MspInit(UART_HandleTypeDef* uartHandle)
{
    if (uartHandle->Instance != USART2) {
        return;
    }
    GPIO_InitTypeDef pin = {};
    __HAL_RCC_USART2_CLK_ENABLE();
    __HAL_RCC_GPIOA_CLK_ENABLE();

    // PA2 TX (AF7), PA15 RX (AF3).
    pin.Pin = GPIO_PIN_2;
    pin.Mode = GPIO_MODE_AF_PP;
    pin.Pull = GPIO_NOPULL;
    pin.Speed = GPIO_SPEED_FREQ_VERY_HIGH;
    pin.Alternate = GPIO_AF7_USART2;
    HAL_GPIO_Init(GPIOA, &pin);

    // Mode, pull and speed carry over from the PA2 set-up; only the pin and its alternate function
    // change.
    pin.Pin = GPIO_PIN_15;
    pin.Alternate = GPIO_AF3_USART2;
    HAL_GPIO_Init(GPIOA, &pin);
}

}  // extern "C"
