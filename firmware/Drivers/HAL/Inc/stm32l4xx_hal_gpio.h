// Our own implementation of the vendor layer's pin operations: set-up, write, and the EXTI line dispatch.
#pragma once

#include "stm32l4xx_hal_def.h"

// Defines the vocabulary for configuring and driving port pins. Each pin is a one-bit mask, so
// several pins of one port can be ORed into a single GPIO_InitTypeDef and share its mode, pull,
// speed and alternate function. A mode is one word packed from gpio_mode_bits, which lets the same
// field describe plain, open-drain and EXTI pins. The functions are declared with C linkage and
// take the port and the pin mask separately, except for the two EXTI functions, which get the mask
// alone.
inline constexpr uint16_t GPIO_PIN_0 = 0x0001u;
inline constexpr uint16_t GPIO_PIN_1 = 0x0002u;
inline constexpr uint16_t GPIO_PIN_2 = 0x0004u;
inline constexpr uint16_t GPIO_PIN_3 = 0x0008u;
inline constexpr uint16_t GPIO_PIN_4 = 0x0010u;
inline constexpr uint16_t GPIO_PIN_5 = 0x0020u;
inline constexpr uint16_t GPIO_PIN_6 = 0x0040u;
inline constexpr uint16_t GPIO_PIN_7 = 0x0080u;
inline constexpr uint16_t GPIO_PIN_8 = 0x0100u;
inline constexpr uint16_t GPIO_PIN_9 = 0x0200u;
inline constexpr uint16_t GPIO_PIN_10 = 0x0400u;
inline constexpr uint16_t GPIO_PIN_11 = 0x0800u;
inline constexpr uint16_t GPIO_PIN_12 = 0x1000u;
inline constexpr uint16_t GPIO_PIN_13 = 0x2000u;
inline constexpr uint16_t GPIO_PIN_14 = 0x4000u;
inline constexpr uint16_t GPIO_PIN_15 = 0x8000u;
inline constexpr uint16_t GPIO_PIN_All = 0xFFFFu;

enum GPIO_PinState : uint8_t {
    GPIO_PIN_RESET = 0,
    GPIO_PIN_SET = 1,
};

// Mode word: bits [1:0] the MODER code, bit 4 open drain, bit 8 EXTI interrupt, bit 9 EXTI event,
// bit 12 rising edge, bit 13 falling edge.
namespace gpio_mode_bits {
inline constexpr uint32_t kModerMask = 0x3u;
inline constexpr uint32_t kOpenDrain = 1u << 4;
inline constexpr uint32_t kExtiInterrupt = 1u << 8;
inline constexpr uint32_t kExtiEvent = 1u << 9;
inline constexpr uint32_t kRising = 1u << 12;
inline constexpr uint32_t kFalling = 1u << 13;
// These are alternatives that fill the two bits of kModerMask, not flags: kOutput | kAlternate
// would give 3, which is kAnalog.
inline constexpr uint32_t kInput = 0u, kOutput = 1u, kAlternate = 2u, kAnalog = 3u;
}  // namespace gpio_mode_bits

inline constexpr uint32_t GPIO_MODE_INPUT = gpio_mode_bits::kInput;
inline constexpr uint32_t GPIO_MODE_OUTPUT_PP = gpio_mode_bits::kOutput;
inline constexpr uint32_t GPIO_MODE_OUTPUT_OD = gpio_mode_bits::kOutput | gpio_mode_bits::kOpenDrain;
inline constexpr uint32_t GPIO_MODE_AF_PP = gpio_mode_bits::kAlternate;
inline constexpr uint32_t GPIO_MODE_AF_OD = gpio_mode_bits::kAlternate | gpio_mode_bits::kOpenDrain;
inline constexpr uint32_t GPIO_MODE_ANALOG = gpio_mode_bits::kAnalog;
// On this part the analog mode alone connects the pin to the ADC (there is no analog switch register).
inline constexpr uint32_t GPIO_MODE_ANALOG_ADC_CONTROL = gpio_mode_bits::kAnalog | (1u << 3);
inline constexpr uint32_t GPIO_MODE_IT_RISING =
    gpio_mode_bits::kInput | gpio_mode_bits::kExtiInterrupt | gpio_mode_bits::kRising;
inline constexpr uint32_t GPIO_MODE_IT_FALLING =
    gpio_mode_bits::kInput | gpio_mode_bits::kExtiInterrupt | gpio_mode_bits::kFalling;
inline constexpr uint32_t GPIO_MODE_IT_RISING_FALLING = GPIO_MODE_IT_RISING | GPIO_MODE_IT_FALLING;

inline constexpr uint32_t GPIO_NOPULL = 0u;
inline constexpr uint32_t GPIO_PULLUP = 1u;
inline constexpr uint32_t GPIO_PULLDOWN = 2u;

inline constexpr uint32_t GPIO_SPEED_FREQ_LOW = 0u;
inline constexpr uint32_t GPIO_SPEED_FREQ_MEDIUM = 1u;
inline constexpr uint32_t GPIO_SPEED_FREQ_HIGH = 2u;
inline constexpr uint32_t GPIO_SPEED_FREQ_VERY_HIGH = 3u;

// An alternate function number is chosen per pin, which is why USART2 appears under both 3 and 7:
// the pin decides which one applies.
inline constexpr uint32_t GPIO_AF3_USART2 = 3u;
inline constexpr uint32_t GPIO_AF5_SPI1 = 5u;
inline constexpr uint32_t GPIO_AF7_USART2 = 7u;

struct GPIO_InitTypeDef {
    uint32_t Pin;        // GPIO_PIN_* ORed
    uint32_t Mode;       // GPIO_MODE_*
    uint32_t Pull;       // GPIO_NOPULL / PULLUP / PULLDOWN
    uint32_t Speed;      // GPIO_SPEED_FREQ_*
    uint32_t Alternate;  // alternate function number 0..15
};

extern "C" {
void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init);
HAL_KEEP_SYMBOL void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState);
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
HAL_KEEP_SYMBOL void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin);
HAL_KEEP_SYMBOL void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin);
}
