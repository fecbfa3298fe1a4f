// Pin set-up and writes, and the EXTI line dispatch.
#include "stm32l4xx_hal.h"

namespace {

uint32_t port_code(const GPIO_TypeDef* port)
{
    return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(port) - GPIOA_BASE) / (GPIOB_BASE - GPIOA_BASE));
}

void set_field(volatile uint32_t& reg, uint32_t pos, uint32_t width, uint32_t value)
{
    const uint32_t mask = ((1u << width) - 1u) << pos;
    reg = (reg & ~mask) | ((value << pos) & mask);
}

void route_exti_line(GPIO_TypeDef* port, uint32_t line, uint32_t mode)
{
    // EXTICRn holds four lines, one 4-bit port code each.
    set_field(SYSCFG->EXTICR[line >> 2], 4u * (line & 3u), 4u, port_code(port));

    const uint32_t bit = 1u << line;
    auto apply = [bit](volatile uint32_t& reg, bool on) { reg = on ? (reg | bit) : (reg & ~bit); };
    apply(EXTI->RTSR1, (mode & gpio_mode_bits::kRising) != 0u);
    apply(EXTI->FTSR1, (mode & gpio_mode_bits::kFalling) != 0u);
    apply(EXTI->EMR1, (mode & gpio_mode_bits::kExtiEvent) != 0u);
    apply(EXTI->IMR1, (mode & gpio_mode_bits::kExtiInterrupt) != 0u);
}

}  // namespace

extern "C" {

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init)
{
    if (GPIOx == nullptr || GPIO_Init == nullptr) {
        return;
    }
    const GPIO_InitTypeDef& init = *GPIO_Init;
    const uint32_t moder = init.Mode & gpio_mode_bits::kModerMask;
    for (uint32_t pin = 0; pin < 16u; ++pin) {
        if ((init.Pin & (1u << pin)) == 0u) {
            continue;
        }
        if (moder == gpio_mode_bits::kOutput || moder == gpio_mode_bits::kAlternate) {
            set_field(GPIOx->OSPEEDR, 2u * pin, 2u, init.Speed);
            set_field(GPIOx->OTYPER, pin, 1u, (init.Mode & gpio_mode_bits::kOpenDrain) != 0u ? 1u : 0u);
        }
        if (moder != gpio_mode_bits::kAnalog) {
            set_field(GPIOx->PUPDR, 2u * pin, 2u, init.Pull);
        }
        if (moder == gpio_mode_bits::kAlternate) {
            set_field(GPIOx->AFR[pin >> 3], 4u * (pin & 7u), 4u, init.Alternate);
        }
        // The mode goes last, so an output starts at the level already in ODR.
        set_field(GPIOx->MODER, 2u * pin, 2u, moder);
        if ((init.Mode & (gpio_mode_bits::kExtiInterrupt | gpio_mode_bits::kExtiEvent)) != 0u) {
            route_exti_line(GPIOx, pin, init.Mode);
        }
    }
}

// One store: BSRR sets, BRR clears; no read-modify-write that an interrupt could split.
void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState)
{
    if (PinState != GPIO_PIN_RESET) {
        GPIOx->BSRR = GPIO_Pin;
    } else {
        GPIOx->BRR = GPIO_Pin;
    }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin)
{
    return (GPIOx->IDR & GPIO_Pin) != 0u ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

// The pending flag is cleared before the callback, so an edge during the callback is not lost.
void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin)
{
    if ((EXTI->PR1 & GPIO_Pin) != 0u) {
        EXTI->PR1 = GPIO_Pin;
        HAL_GPIO_EXTI_Callback(GPIO_Pin);
    }
}

__attribute__((weak)) void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin)
{
    (void)GPIO_Pin;
}

}  // extern "C"
