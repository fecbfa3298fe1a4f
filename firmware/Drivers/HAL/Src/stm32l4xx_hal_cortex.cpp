// NVIC and SysTick operations.
#include "stm32l4xx_hal.h"

namespace {

// The core implements only the top __NVIC_PRIO_BITS of each priority byte, hence the shift: with 4
// bits, priority 5 is stored as 0x50. A negative number is a system handler: SysTick, -1, gives 15
// - 4 = SHP[11].
void set_priority_byte(IRQn_Type irq, uint32_t priority)
{
    const auto value = static_cast<uint8_t>((priority << (8u - __NVIC_PRIO_BITS)) & 0xFFu);
    const auto n = static_cast<int32_t>(irq);
    if (n >= 0) {
        NVIC->IP[n] = value;
    } else {
        // System handlers 4..15 have their bytes in SHPR1..3.
        SCB->SHP[(static_cast<uint32_t>(n) & 0xFu) - 4u] = value;
    }
}

}  // namespace

extern "C" {

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup)
{
    // AIRCR ignores a write without the key in its upper half, and that half reads back
    // differently, so it is masked out and the key put in.
    const uint32_t kept = SCB->AIRCR & ~(SCB_AIRCR_VECTKEY_Msk | SCB_AIRCR_PRIGROUP_Msk);
    SCB->AIRCR = kept | (SCB_AIRCR_VECTKEY << SCB_AIRCR_VECTKEY_Pos) | ((PriorityGroup & 7u) << SCB_AIRCR_PRIGROUP_Pos);
}

uint32_t HAL_NVIC_GetPriorityGrouping(void)
{
    return (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority)
{
    set_priority_byte(IRQn, NVIC_EncodePriority(HAL_NVIC_GetPriorityGrouping(), PreemptPriority, SubPriority));
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn)
{
    const auto n = static_cast<int32_t>(IRQn);
    if (n >= 0) {
        // Writing 0 to ISER has no effect, so a plain store enables this line alone: interrupt 37
        // is bit 5 of ISER[1].
        NVIC->ISER[static_cast<uint32_t>(n) >> 5] = 1u << (static_cast<uint32_t>(n) & 31u);
    }
}

void HAL_NVIC_DisableIRQ(IRQn_Type IRQn)
{
    const auto n = static_cast<int32_t>(IRQn);
    if (n >= 0) {
        NVIC->ICER[static_cast<uint32_t>(n) >> 5] = 1u << (static_cast<uint32_t>(n) & 31u);
        // The barriers make the disable take effect before the code after this call runs.
        __DSB();
        __ISB();
    }
}

uint32_t HAL_SYSTICK_Config(uint32_t TicksNumb)
{
    if (TicksNumb == 0u || (TicksNumb - 1u) > SysTick_LOAD_RELOAD_Msk) {
        return 1u;
    }
    // The counter runs from LOAD down to 0, so a period of N cycles needs N - 1: 80000 cycles load
    // 79999.
    SysTick->LOAD = TicksNumb - 1u;
    set_priority_byte(SysTick_IRQn, (1u << __NVIC_PRIO_BITS) - 1u);  // lowest until the caller sets its own
    SysTick->VAL = 0u;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
    return 0u;
}

}  // extern "C"
