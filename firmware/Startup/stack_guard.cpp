/*
 * Scans the stack region upward from its lowest word to the first word that differs from the fill,
 * and derives the peak use and the latched overflow flag from that address.
 */
#include "stack_guard.h"

extern "C" {

// From the memory layout.
extern uint32_t __stack_limit[];
extern uint32_t __initial_sp[];
extern char __stack_fill[];  // its address is the fill word

volatile uint32_t stack_peak_bytes = 0;
volatile uint32_t stack_overflowed = 0;

bool stack_check(void)
{
    const auto fill = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__stack_fill));
    const volatile uint32_t* word = __stack_limit;
    // The bound is tested first, so a wholly untouched region ends the scan without reading at
    // __initial_sp.
    while (word != __initial_sp && *word == fill) {
        ++word;
    }
    const auto unused =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(word) - reinterpret_cast<uintptr_t>(__stack_limit));
    const auto used =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__initial_sp) - reinterpret_cast<uintptr_t>(word));
    if (used > stack_peak_bytes) {
        stack_peak_bytes = used;
    }
    if (unused < kStackGuardBytes) {
        stack_overflowed = 1;
    }
    return stack_overflowed == 0;
}

}  // extern "C"
