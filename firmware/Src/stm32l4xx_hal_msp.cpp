// Board hook run by HAL_Init once the tick is running.
#include "stm32l4xx_hal_msp.h"

extern "C" void HAL_MspInit(void)
{
    __HAL_RCC_SYSCFG_CLK_ENABLE();
    __HAL_RCC_PWR_CLK_ENABLE();  // the regulator range is set through PWR
    HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_2);
}
