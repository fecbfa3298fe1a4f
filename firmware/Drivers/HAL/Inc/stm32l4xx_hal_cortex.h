// Our own implementation of the vendor layer's interrupt controller operations (NVIC with 4 priority bits, SysTick).
#pragma once

#include "stm32l4xx_hal_def.h"

// Priority grouping values as written to AIRCR.PRIGROUP: the name gives the pre-emption bits.
inline constexpr uint32_t NVIC_PRIORITYGROUP_0 = 7u;  // 0 pre-emption bits, 4 sub-priority bits
inline constexpr uint32_t NVIC_PRIORITYGROUP_1 = 6u;
inline constexpr uint32_t NVIC_PRIORITYGROUP_2 = 5u;  // 2 pre-emption bits, 2 sub-priority bits
inline constexpr uint32_t NVIC_PRIORITYGROUP_3 = 4u;
inline constexpr uint32_t NVIC_PRIORITYGROUP_4 = 3u;  // 4 pre-emption bits, no sub-priority

// Pure arithmetic of the priority byte, shared by the layer and its tests.
constexpr uint32_t NVIC_EncodePriority(uint32_t group, uint32_t preempt, uint32_t sub)
{
    const uint32_t g = group & 7u;
    const uint32_t preempt_bits = (7u - g) > __NVIC_PRIO_BITS ? __NVIC_PRIO_BITS : 7u - g;
    const uint32_t sub_bits = (g + __NVIC_PRIO_BITS) < 7u ? 0u : g + __NVIC_PRIO_BITS - 7u;
    return ((preempt & ((1u << preempt_bits) - 1u)) << sub_bits) | (sub & ((1u << sub_bits) - 1u));
}
static_assert(NVIC_EncodePriority(NVIC_PRIORITYGROUP_2, 3, 1) == 0xD);
static_assert(NVIC_EncodePriority(NVIC_PRIORITYGROUP_4, 15, 3) == 0xF);

extern "C" {
void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup);
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn);
uint32_t HAL_NVIC_GetPriorityGrouping(void);
// Starts SysTick from HCLK with the given period; 1 if the period does not fit the 24-bit reload.
uint32_t HAL_SYSTICK_Config(uint32_t TicksNumb);
}
