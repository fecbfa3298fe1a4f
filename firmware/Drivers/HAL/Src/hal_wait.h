// Bounded waits of the hardware layer (private).
#pragma once

#include <cstdint>

#include "stm32l4xx_hal.h"

namespace hal_wait {

// A poll takes at least this many core cycles (a register read, a test, the tick read and the count).
inline constexpr uint32_t kMinCyclesPerPoll = 4u;

// A time-out counted on the millisecond tick. The tick stands still while an interrupt of the tick's
// own priority runs (the radio handler), so a second bound counts polls: sized from the core clock,
// it can only end a wait later than the tick would, never earlier, and it ends every wait.
struct Deadline {
    uint32_t start;
    uint32_t timeout_ms;
    uint32_t polls_left;

    static Deadline after(uint32_t timeout_ms)
    {
        const uint64_t polls = uint64_t{timeout_ms} * (SystemCoreClock / 1000u) / kMinCyclesPerPoll + 1u;
        return Deadline{HAL_GetTick(), timeout_ms, polls > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(polls)};
    }

    // True once more than timeout_ms have passed (at once for 0); call once per poll.
    bool expired()
    {
        if (timeout_ms == 0u || (HAL_GetTick() - start) > timeout_ms) {
            return true;
        }
        return --polls_left == 0u;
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
