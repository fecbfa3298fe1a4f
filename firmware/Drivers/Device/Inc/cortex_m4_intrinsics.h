// Core intrinsics of the Cortex-M4 under the names the firmware and the radio driver use.
// On the host (unit tests of the application logic) they compile to harmless stand-ins, so the
// hardware-layer headers can be included there for their types.
#pragma once

#include <cstdint>

#if defined(__arm__)

__attribute__((always_inline)) static inline void __enable_irq() { __asm volatile("cpsie i" ::: "memory"); }
__attribute__((always_inline)) static inline void __disable_irq() { __asm volatile("cpsid i" ::: "memory"); }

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

__attribute__((always_inline)) static inline void __DSB() { __asm volatile("dsb 0xF" ::: "memory"); }
__attribute__((always_inline)) static inline void __ISB() { __asm volatile("isb 0xF" ::: "memory"); }
__attribute__((always_inline)) static inline void __DMB() { __asm volatile("dmb 0xF" ::: "memory"); }
__attribute__((always_inline)) static inline void __NOP() { __asm volatile("nop"); }
__attribute__((always_inline)) static inline void __WFI() { __asm volatile("wfi" ::: "memory"); }

#else  // host build: no core to talk to

inline uint32_t host_primask_stand_in = 0;
static inline void __enable_irq() { host_primask_stand_in = 0; }
static inline void __disable_irq() { host_primask_stand_in = 1; }
static inline uint32_t __get_PRIMASK() { return host_primask_stand_in; }
static inline void __set_PRIMASK(uint32_t value) { host_primask_stand_in = value & 1u; }
static inline void __DSB() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
static inline void __ISB() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
static inline void __DMB() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
static inline void __NOP() {}
static inline void __WFI() {}

#endif
