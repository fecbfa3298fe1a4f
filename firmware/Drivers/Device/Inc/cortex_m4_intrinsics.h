// Core intrinsics of the Cortex-M4 under the names the firmware and the radio driver use.
#pragma once

#include <cstdint>

#if defined(__arm__)

__attribute__((always_inline)) static inline void __enable_irq()
{
    // The memory clobber stops the compiler moving loads or stores across this point, so writes
    // made in a critical section are emitted before interrupts can run.
    __asm volatile("cpsie i" ::: "memory");
}
__attribute__((always_inline)) static inline void __disable_irq()
{
    __asm volatile("cpsid i" ::: "memory");
}

// Read this before __disable_irq and hand the value back to __set_PRIMASK; a nested critical
// section then leaves interrupts masked until the outermost one restores 0.
__attribute__((always_inline)) static inline uint32_t __get_PRIMASK()
{
    uint32_t value;
    __asm volatile("mrs %0, primask" : "=r"(value)::"memory");
    return value;
}

__attribute__((always_inline)) static inline void __set_PRIMASK(uint32_t value)
{
    __asm volatile("msr primask, %0" ::"r"(value) : "memory");
}

__attribute__((always_inline)) static inline uint32_t __get_IPSR()
{
    uint32_t value;
    // Reads 0 in thread mode, else the active exception number: IRQn + 16, so 15 inside the
    // SysTick handler.
    __asm volatile("mrs %0, ipsr" : "=r"(value));
    return value;
}

__attribute__((always_inline)) static inline uint32_t __get_BASEPRI()
{
    uint32_t value;
    __asm volatile("mrs %0, basepri" : "=r"(value)::"memory");
    return value;
}

__attribute__((always_inline)) static inline void __DSB()
{
    // Waits until earlier memory accesses have completed, whereas __DMB just orders them and __ISB
    // refetches the instructions that follow.
    __asm volatile("dsb 0xF" ::: "memory");
}
__attribute__((always_inline)) static inline void __ISB()
{
    __asm volatile("isb 0xF" ::: "memory");
}
__attribute__((always_inline)) static inline void __DMB()
{
    __asm volatile("dmb 0xF" ::: "memory");
}
__attribute__((always_inline)) static inline void __NOP()
{
    __asm volatile("nop");
}
__attribute__((always_inline)) static inline void __WFI()
{
    // A pending enabled interrupt ends the sleep even while PRIMASK masks it; its handler then
    // runs once PRIMASK is cleared.
    __asm volatile("wfi" ::: "memory");
}
__attribute__((always_inline)) static inline void __WFE()
{
    __asm volatile("wfe" ::: "memory");
}
__attribute__((always_inline)) static inline void __SEV()
{
    __asm volatile("sev" ::: "memory");
}

#else

// A host build (a unit test) brings its own stand-in of this header first on its include path.
#error "cortex_m4_intrinsics.h is for the Cortex-M4 only"

#endif
