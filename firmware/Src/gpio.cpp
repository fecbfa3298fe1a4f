// Radio control pins and the radio's interrupt line, plus PB1.
#include "gpio.h"

extern "C" void MX_GPIO_Init(void)
{
    GPIO_InitTypeDef pin = {};

    __HAL_RCC_GPIOA_CLK_ENABLE();
    __HAL_RCC_GPIOB_CLK_ENABLE();

    // Levels first, so each output starts at its level without a glitch. PA8 is the radio's chip
    // select and starts high (deselected): the radio begins a command only on a falling edge.
    HAL_GPIO_WritePin(GPIOB, GPIO_PIN_1 | GPIO_PIN_6, GPIO_PIN_SET);
    HAL_GPIO_WritePin(GPIOA, GPIO_PIN_8, GPIO_PIN_SET);

    // PB1: open drain, released, pulled up.
    pin.Pin = GPIO_PIN_1;
    pin.Mode = GPIO_MODE_OUTPUT_OD;
    pin.Pull = GPIO_PULLUP;
    pin.Speed = GPIO_SPEED_FREQ_MEDIUM;
    HAL_GPIO_Init(GPIOB, &pin);

    // PA8: radio chip select.
    pin.Pin = GPIO_PIN_8;
    pin.Mode = GPIO_MODE_OUTPUT_PP;
    pin.Pull = GPIO_NOPULL;
    pin.Speed = GPIO_SPEED_FREQ_LOW;
    HAL_GPIO_Init(GPIOA, &pin);

    // PA9: radio IRQ, active low.
    pin.Pin = GPIO_PIN_9;
    pin.Mode = GPIO_MODE_IT_FALLING;
    pin.Pull = GPIO_NOPULL;
    HAL_GPIO_Init(GPIOA, &pin);

    // PB6: radio chip enable.
    pin.Pin = GPIO_PIN_6;
    pin.Mode = GPIO_MODE_OUTPUT_PP;
    pin.Pull = GPIO_NOPULL;
    pin.Speed = GPIO_SPEED_FREQ_VERY_HIGH;
    HAL_GPIO_Init(GPIOB, &pin);

    // Same priority as the tick: neither pre-empts the other.
    HAL_NVIC_SetPriority(EXTI9_5_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(EXTI9_5_IRQn);
}
