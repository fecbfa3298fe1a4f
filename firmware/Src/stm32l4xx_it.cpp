// Interrupt routing: the tick, the radio's IRQ line, and the two system calls nothing raises.
#include "stm32l4xx_it.h"

#include "main.h"

extern "C" {

void SVC_Handler(void) {}

void PendSV_Handler(void) {}

void SysTick_Handler(void) { HAL_IncTick(); }

// Lines 5 to 8 share this vector but carry nothing; only the radio's line 9 is served.
void EXTI9_5_IRQHandler(void) { HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_9); }

void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin)
{
    if (GPIO_Pin != GPIO_PIN_9) {
        return;
    }
    /* ---- RADIO: event handler (filled in with the radio) -------------------------------------
     * (void)HAL_nRF24L01P_IRQ_Handler(&myNRF);
     * The line is armed in MX_GPIO_Init, before myNRF is filled: an edge in that window must be
     * dropped (check that the handle has its SPI handle) rather than served on an empty handle.
     * ------------------------------------------------------------------------------------------ */
}

}  // extern "C"
