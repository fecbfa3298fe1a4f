// Compiled with the board's ABI only to check that the system tests' view of the firmware's data
// still matches the firmware's declarations.
#include <cstddef>

#include "../system/firmware_layout.h"
#include "nRF24L01P.h"

static_assert(offsetof(nRF24L01P, Busy) == firmware_layout::kBusyOffset,
              "tests/system/firmware_layout.h: kBusyOffset no longer matches nRF24L01P::Busy");
