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

// A time-out counted in core clock cycles (DWT CYCCNT). The millisecond tick stands still while
// interrupts are held or an interrupt of the tick's priority runs; the cycle counter does not,
// so a time-out lasts its time wherever the wait runs. Sized from the core clock at the start,
// at most 2^32 - 1 cycles (53 s at 80 MHz); the counter's wrap is taken poll by poll. Two words:
// this sits on the stack of the radio interrupt's SPI transfers.
struct Deadline {
    uint32_t last;  // CYCCNT at the previous look
    uint32_t left;  // cycles still allowed

    static Deadline after(uint32_t timeout_ms)
    {
        cycle_counter_on();
        const uint64_t cycles = uint64_t{timeout_ms} * (SystemCoreClock / 1000u);
        return Deadline{DWT->CYCCNT, cycles > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(cycles)};
    }

    // True once more than timeout_ms have passed (at once for 0); call once per poll.
    bool expired()
    {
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
