// The stack's run-time guard. Reset fills the stack region with one word (__stack_fill of the
// memory layout); the stack only ever overwrites it from the top down, so the lowest word that no
// longer holds it marks the deepest the stack has been. The lowest kStackGuardBytes are the guard
// band: once any of it is gone the margin is used up and anything below the region may be
// overwritten.
#pragma once

#include <cstdint>

inline constexpr uint32_t kStackGuardBytes = 32;

extern "C" {
// Deepest stack use in bytes, as of the last check.
extern volatile uint32_t stack_peak_bytes;
// 1 once a check has found the guard band overwritten; stays 1.
extern volatile uint32_t stack_overflowed;

// Reads how much of the fill is left: updates stack_peak_bytes and stack_overflowed; true while
// the guard band is whole. A few hundred cycles: it reads the unused words from the bottom up.
bool stack_check(void);
}
