// Host stand-in for the firmware's core intrinsics, first on the app tests' include path so the
// hardware-layer headers compile for their types. The application logic under test uses none of
// these: they are declared only, and a call would fail to link rather than pretend.
#pragma once

#include <cstdint>

void __enable_irq();
void __disable_irq();
uint32_t __get_PRIMASK();
void __set_PRIMASK(uint32_t value);
void __DSB();
void __ISB();
void __DMB();
void __NOP();
void __WFI();
