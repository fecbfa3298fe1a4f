// Common definitions of our hardware layer: the status every operation returns and the largest
// time-out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32l432xx.h"

enum HAL_StatusTypeDef : uint8_t {
    HAL_OK = 0x00,
    HAL_ERROR = 0x01,
    HAL_BUSY = 0x02,
    HAL_TIMEOUT = 0x03,
};
static_assert(sizeof(HAL_StatusTypeDef) == 1);

enum FunctionalState : uint32_t {
    DISABLE = 0,
    ENABLE = 1,
};

// An operation a debugger stops at by name: the whole-image optimisation neither inlines it into
// its callers nor clones it under another name, so it keeps its own symbol and frame.
#if defined(__clang__)
#define HAL_KEEP_SYMBOL [[gnu::noinline]]
#else
#define HAL_KEEP_SYMBOL [[gnu::noinline, gnu::noclone]]
#endif

// A wait of this many milliseconds has no added tick in HAL_Delay.
inline constexpr uint32_t HAL_MAX_DELAY = 0xFFFFFFFFu;
