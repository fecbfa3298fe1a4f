// Interrupt routing: the tick, the radio's IRQ line, and the two system calls nothing raises.
#include "stm32l4xx_it.h"

#include "radio.h"
#include "stm32l4xx_hal.h"

extern "C" {

void SVC_Handler(void) {}

void PendSV_Handler(void) {}

// A call, not a tail jump: the handler keeps a frame of its own, so a debugger stopped in the
// tick's count shows SysTick_Handler under it.
[[gnu::optimize("no-optimize-sibling-calls")]] void SysTick_Handler(void)
{
    HAL_IncTick();
}

// Lines 5 to 8 share this vector but carry nothing; only the radio's line 9 is served.
void EXTI9_5_IRQHandler(void)
{
    HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_9);
}

void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin)
{
    if (GPIO_Pin != GPIO_PIN_9) {
        return;
    }
    // An edge that comes before main has filled myNRF (the line is armed during pin set-up) is
    // dropped: the driver refuses a handle without its bus and touches nothing. The radio's
    // initialisation clears its event flags anyway.
    (void)HAL_nRF24L01P_IRQ_Handler(&myNRF);
}

}  // extern "C"
