// Register map of the Cortex-M4 core blocks the firmware touches (ARMv7-M architecture, Cortex-M4 TRM):
// SysTick, NVIC, SCB (with CPACR). Offsets are checked at compile time against the architecture's map.
#pragma once

#include <cstddef>
#include <cstdint>

// Angle brackets: the include path decides, so a host test can put its own stand-in first.
#include <cortex_m4_intrinsics.h>

// ---- SysTick, 0xE000E010 -----------------------------------------------------------------------
struct SysTick_Type {
    volatile uint32_t CTRL;   // 0x00 ENABLE 0, TICKINT 1, CLKSOURCE 2 (1 = HCLK), COUNTFLAG 16
    volatile uint32_t LOAD;   // 0x04 RELOAD[23:0], period = RELOAD + 1
    volatile uint32_t VAL;    // 0x08 CURRENT[23:0], any write clears it
    volatile uint32_t CALIB;  // 0x0C TENMS[23:0], SKEW 30, NOREF 31
};
static_assert(offsetof(SysTick_Type, CALIB) == 0x0C);

// ---- NVIC, 0xE000E100 --------------------------------------------------------------------------
struct NVIC_Type {
    volatile uint32_t ISER[8];  // 0x000 set enable
    uint32_t reserved0[24];
    volatile uint32_t ICER[8];  // 0x080 clear enable
    uint32_t reserved1[24];
    volatile uint32_t ISPR[8];  // 0x100 set pending
    uint32_t reserved2[24];
    volatile uint32_t ICPR[8];  // 0x180 clear pending
    uint32_t reserved3[24];
    volatile uint32_t IABR[8];  // 0x200 active
    uint32_t reserved4[56];
    volatile uint8_t IP[240];  // 0x300 one priority byte per interrupt, implemented bits [7:4]
    uint32_t reserved5[644];
    volatile uint32_t STIR;  // 0xE00 software trigger
};
static_assert(offsetof(NVIC_Type, ICER) == 0x080);
static_assert(offsetof(NVIC_Type, ISPR) == 0x100);
static_assert(offsetof(NVIC_Type, ICPR) == 0x180);
static_assert(offsetof(NVIC_Type, IABR) == 0x200);
static_assert(offsetof(NVIC_Type, IP) == 0x300);
static_assert(offsetof(NVIC_Type, STIR) == 0xE00);

// ---- SCB, 0xE000ED00 ---------------------------------------------------------------------------
struct SCB_Type {
    volatile uint32_t CPUID;    // 0x00
    volatile uint32_t ICSR;     // 0x04
    volatile uint32_t VTOR;     // 0x08 vector table offset TBLOFF[31:7]
    volatile uint32_t AIRCR;    // 0x0C VECTKEY[31:16], PRIGROUP[10:8], SYSRESETREQ 2
    volatile uint32_t SCR;      // 0x10
    volatile uint32_t CCR;      // 0x14
    volatile uint8_t SHP[12];   // 0x18 priority bytes of system handlers 4..15
    volatile uint32_t SHCSR;    // 0x24
    volatile uint32_t CFSR;     // 0x28
    volatile uint32_t HFSR;     // 0x2C
    volatile uint32_t DFSR;     // 0x30
    volatile uint32_t MMFAR;    // 0x34
    volatile uint32_t BFAR;     // 0x38
    volatile uint32_t AFSR;     // 0x3C
    volatile uint32_t PFR[2];   // 0x40
    volatile uint32_t DFR;      // 0x48
    volatile uint32_t ADR;      // 0x4C
    volatile uint32_t MMFR[4];  // 0x50
    volatile uint32_t ISAR[5];  // 0x60
    uint32_t reserved0[5];
    volatile uint32_t CPACR;  // 0x88 CP10[21:20], CP11[23:22]
};
static_assert(offsetof(SCB_Type, SHP) == 0x18);
static_assert(offsetof(SCB_Type, CFSR) == 0x28);
static_assert(offsetof(SCB_Type, CPACR) == 0x88);

// ---- DWT cycle counter, 0xE0001000, and DEMCR, 0xE000EDFC ----------------------------------------
struct DWT_Type {
    volatile uint32_t CTRL;    // 0x00 CYCCNTENA 0, NUMCOMP[31:28]
    volatile uint32_t CYCCNT;  // 0x04 core clock cycles while enabled, wraps at 32 bits
};
static_assert(offsetof(DWT_Type, CYCCNT) == 0x04);

inline constexpr uintptr_t DWT_BASE = 0xE0001000u;
inline constexpr uintptr_t DEMCR_ADDRESS = 0xE000EDFCu;

inline constexpr uintptr_t SCS_BASE = 0xE000E000u;
inline constexpr uintptr_t SysTick_BASE = SCS_BASE + 0x0010u;
inline constexpr uintptr_t NVIC_BASE = SCS_BASE + 0x0100u;
inline constexpr uintptr_t SCB_BASE = SCS_BASE + 0x0D00u;

// Pointers to memory-mapped blocks cannot be constexpr (reinterpret_cast); macros keep them
// constant-folded at every optimisation level, with no run-time initialisation.
#define SysTick (reinterpret_cast<SysTick_Type*>(SysTick_BASE))
#define NVIC (reinterpret_cast<NVIC_Type*>(NVIC_BASE))
#define SCB (reinterpret_cast<SCB_Type*>(SCB_BASE))
#define DWT (reinterpret_cast<DWT_Type*>(DWT_BASE))
#define DEMCR (*reinterpret_cast<volatile uint32_t*>(DEMCR_ADDRESS))

// SysTick CTRL
inline constexpr uint32_t SysTick_CTRL_ENABLE_Msk = 1u << 0;
inline constexpr uint32_t SysTick_CTRL_TICKINT_Msk = 1u << 1;
inline constexpr uint32_t SysTick_CTRL_CLKSOURCE_Msk = 1u << 2;
inline constexpr uint32_t SysTick_CTRL_COUNTFLAG_Msk = 1u << 16;
inline constexpr uint32_t SysTick_LOAD_RELOAD_Msk = 0x00FFFFFFu;

// DEMCR: TRCENA powers the DWT. DWT CTRL: CYCCNTENA starts the cycle counter.
inline constexpr uint32_t DEMCR_TRCENA_Msk = 1u << 24;
inline constexpr uint32_t DWT_CTRL_CYCCNTENA_Msk = 1u << 0;

// SCB AIRCR
inline constexpr uint32_t SCB_AIRCR_VECTKEY_Pos = 16;
inline constexpr uint32_t SCB_AIRCR_VECTKEY_Msk = 0xFFFFu << SCB_AIRCR_VECTKEY_Pos;
inline constexpr uint32_t SCB_AIRCR_VECTKEY = 0x05FAu;
inline constexpr uint32_t SCB_AIRCR_PRIGROUP_Pos = 8;
inline constexpr uint32_t SCB_AIRCR_PRIGROUP_Msk = 7u << SCB_AIRCR_PRIGROUP_Pos;

// SCB SCR: SLEEPDEEP makes WFI and WFE enter the chip's deep low-power modes
inline constexpr uint32_t SCB_SCR_SLEEPDEEP_Msk = 1u << 2;

// SCB CPACR: full access for CP10 and CP11 (the FPU)
inline constexpr uint32_t SCB_CPACR_CP10_CP11_FULL = 0xFu << 20;

// The STM32L4 implements the upper four bits of each priority byte.
inline constexpr uint32_t __NVIC_PRIO_BITS = 4;
