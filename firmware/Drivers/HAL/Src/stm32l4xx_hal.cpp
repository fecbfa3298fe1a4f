// Start of the hardware layer and the millisecond tick.
#include "stm32l4xx_hal.h"

extern "C" {

volatile uint32_t uwTick = 0;
uint32_t uwTickFreq = HAL_TICK_FREQ_1KHZ;
uint32_t uwTickPrio = 1u << __NVIC_PRIO_BITS;  // outside 0..15: not yet set

HAL_StatusTypeDef HAL_Init(void)
{
    HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
    if (HAL_InitTick(TICK_INT_PRIORITY) != HAL_OK) {
        return HAL_ERROR;
    }
    HAL_MspInit();
    return HAL_OK;
}

__attribute__((weak)) void HAL_MspInit(void) {}

// Runs at every clock change: one tick lasts uwTickFreq ms of the current HCLK.
__attribute__((weak)) HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority)
{
    if (uwTickFreq == 0u) {
        return HAL_ERROR;
    }
    if (HAL_SYSTICK_Config(SystemCoreClock / (1000u / uwTickFreq)) != 0u) {
        return HAL_ERROR;
    }
    if (TickPriority >= (1u << __NVIC_PRIO_BITS)) {
        return HAL_ERROR;
    }
    HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0u);
    uwTickPrio = TickPriority;
    return HAL_OK;
}

void HAL_IncTick(void)
{
    uwTick = uwTick + uwTickFreq;
}

uint32_t HAL_GetTick(void)
{
    return uwTick;
}

// Waits for at least Delay ms: one tick is added because the current one is already partly spent.
// The core sleeps between interrupts instead of spinning. The tick is read and the core put to
// sleep with interrupts masked: a tick that lands between the two stays pending and ends the WFI
// at once (WFI wakes on a pending interrupt even under PRIMASK), so no tick is slept through.
void HAL_Delay(uint32_t Delay)
{
    const uint32_t start = HAL_GetTick();
    uint32_t wait = Delay;
    if (wait < HAL_MAX_DELAY) {
        wait += uwTickFreq;
    }
    const uint32_t primask = __get_PRIMASK();
    for (;;) {
        __disable_irq();
        if ((HAL_GetTick() - start) >= wait) {
            break;
        }
        __WFI();
        __set_PRIMASK(primask);  // the interrupt that woke the core is taken here
    }
    __set_PRIMASK(primask);
}

}  // extern "C"
