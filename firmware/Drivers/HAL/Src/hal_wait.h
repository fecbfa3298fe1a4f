// Bounded waits of the hardware layer (private).
#pragma once

#include <cstdint>

#include "stm32l4xx_hal.h"

namespace hal_wait {

// Starts the core's cycle counter if it is not running (it stays on from then).
inline void cycle_counter_on()
{
    if ((DEMCR & DEMCR_TRCENA_Msk) == 0u) {
        DEMCR = DEMCR | DEMCR_TRCENA_Msk;
    }
    if ((DWT->CTRL & DWT_CTRL_CYCCNTENA_Msk) == 0u) {
        DWT->CTRL = DWT->CTRL | DWT_CTRL_CYCCNTENA_Msk;
    }
}

// True where the millisecond tick goes on while this code waits: thread mode, interrupts not held,
// the tick running. An interrupt handler (the radio's has the tick's priority), PRIMASK or BASEPRI
// hold the tick still.
inline bool tick_advances()
{
    const uint32_t running = SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_TICKINT_Msk;
    return __get_IPSR() == 0u && __get_PRIMASK() == 0u && __get_BASEPRI() == 0u && (SysTick->CTRL & running) == running;
}

// A time-out that lasts its time wherever the wait runs. Where the tick goes on it is counted in
// milliseconds of the tick, as every time-out of the hardware layer; where the tick stands still it
// is counted in core clock cycles on the cycle counter (DWT CYCCNT), sized from the core clock at
// the start, at most 2^32 - 1 cycles (53 s at 80 MHz), its wrap taken poll by poll. A wait on the
// tick polls RAM only, which the simulator can skip over exactly; the cycle counter is read only
// when it has to be. Small: this sits on the stack of the radio interrupt's SPI transfers.
struct Deadline {
    uint32_t last;  // ticks: the tick at the start; cycles: CYCCNT at the previous look
    uint32_t left;  // ticks: the time-out in ms; cycles: cycles still allowed
    bool cycles;

    static Deadline after(uint32_t timeout_ms)
    {
        if (tick_advances()) {
            return Deadline{HAL_GetTick(), timeout_ms, false};
        }
        cycle_counter_on();
        const uint64_t n = uint64_t{timeout_ms} * (SystemCoreClock / 1000u);
        return Deadline{DWT->CYCCNT, n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(n), true};
    }

    // True once more than timeout_ms have passed (at once for 0); call once per poll.
    bool expired()
    {
        if (!cycles) {
            return left == 0u || (HAL_GetTick() - last) > left;
        }
        const uint32_t now = DWT->CYCCNT;
        const uint32_t passed = now - last;
        last = now;
        if (left == 0u || passed >= left) {
            left = 0u;
            return true;
        }
        left -= passed;
        return false;
    }
};

// Waits until (reg & mask) == expected; false when the deadline passes first.
inline bool until_masked(const volatile uint32_t& reg, uint32_t mask, uint32_t expected, Deadline& deadline)
{
    while ((reg & mask) != expected) {
        if (deadline.expired()) {
            return (reg & mask) == expected;
        }
    }
    return true;
}

inline bool until_set(const volatile uint32_t& reg, uint32_t mask, Deadline& deadline)
{
    return until_masked(reg, mask, mask, deadline);
}

inline bool until_clear(const volatile uint32_t& reg, uint32_t mask, Deadline& deadline)
{
    return until_masked(reg, mask, 0u, deadline);
}

}  // namespace hal_wait
