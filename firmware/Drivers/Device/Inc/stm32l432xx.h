// Register map of the STM32L432KC for the blocks this firmware uses (RM0394): RCC, FLASH, PWR, RTC,
// LPTIM, GPIO, SYSCFG, EXTI, ADC, SPI, USART. Each block is a struct laid out at its register offsets (checked at
// compile time); fields are named constants. Only what the firmware touches is named.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- interrupt numbers (exception number = IRQn + 16) ------------------------------------------
enum IRQn_Type : int32_t {
    // Negative numbers are core exceptions, which have no NVIC enable bit. Those with a settable
    // priority keep it in SCB->SHP at index IRQn + 12: SysTick, -1, uses SHP[11].
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
    // From 0 up the value is the NVIC position: the enable bit is ISER[n >> 5] bit n & 31 and the
    // priority byte is IP[n]. USART2, 38, is bit 6 of ISER[1].
    WWDG_IRQn = 0,
    PVD_PVM_IRQn = 1,
    TAMP_STAMP_IRQn = 2,
    RTC_WKUP_IRQn = 3,
    FLASH_IRQn = 4,
    RCC_IRQn = 5,
    EXTI0_IRQn = 6,
    EXTI1_IRQn = 7,
    EXTI2_IRQn = 8,
    EXTI3_IRQn = 9,
    EXTI4_IRQn = 10,
    DMA1_Channel1_IRQn = 11,
    DMA1_Channel2_IRQn = 12,
    DMA1_Channel3_IRQn = 13,
    DMA1_Channel4_IRQn = 14,
    DMA1_Channel5_IRQn = 15,
    DMA1_Channel6_IRQn = 16,
    DMA1_Channel7_IRQn = 17,
    ADC1_IRQn = 18,
    CAN1_TX_IRQn = 19,
    CAN1_RX0_IRQn = 20,
    CAN1_RX1_IRQn = 21,
    CAN1_SCE_IRQn = 22,
    EXTI9_5_IRQn = 23,
    TIM1_BRK_TIM15_IRQn = 24,
    TIM1_UP_TIM16_IRQn = 25,
    TIM1_TRG_COM_IRQn = 26,
    TIM1_CC_IRQn = 27,
    TIM2_IRQn = 28,
    // The numbering jumps from 28 to 31 here and has more gaps below. A vector table must keep a
    // slot for each gap, or the later handlers land at the wrong index.
    I2C1_EV_IRQn = 31,
    I2C1_ER_IRQn = 32,
    SPI1_IRQn = 35,
    USART1_IRQn = 37,
    USART2_IRQn = 38,
    EXTI15_10_IRQn = 40,
    RTC_Alarm_IRQn = 41,
    SPI3_IRQn = 51,
    TIM6_DAC_IRQn = 54,
    TIM7_IRQn = 55,
    DMA2_Channel1_IRQn = 56,
    DMA2_Channel2_IRQn = 57,
    DMA2_Channel3_IRQn = 58,
    DMA2_Channel4_IRQn = 59,
    DMA2_Channel5_IRQn = 60,
    COMP_IRQn = 64,
    LPTIM1_IRQn = 65,
    LPTIM2_IRQn = 66,
    USB_IRQn = 67,
    DMA2_Channel6_IRQn = 68,
    DMA2_Channel7_IRQn = 69,
    LPUART1_IRQn = 70,
    QUADSPI_IRQn = 71,
    I2C3_EV_IRQn = 72,
    I2C3_ER_IRQn = 73,
    SAI1_IRQn = 74,
    SWPMI1_IRQn = 76,
    TSC_IRQn = 77,
    RNG_IRQn = 80,
    FPU_IRQn = 81,
    // The highest number here: a vector table that covers it has 16 + 83 = 99 words, 396 bytes,
    // and so must be aligned to 512 bytes, the next power of two.
    CRS_IRQn = 82,
};

#include "cortex_m4.h"

// ---- memory map ------------------------------------------------------------------------------
inline constexpr uintptr_t FLASH_BASE = 0x08000000u;
inline constexpr uintptr_t SRAM1_BASE = 0x20000000u;
inline constexpr uintptr_t SRAM2_BASE = 0x10000000u;
// 48 KiB, so SRAM1 ends just below 0x2000C000.
inline constexpr uint32_t SRAM1_SIZE_MAX = 0x0000C000u;
inline constexpr uint32_t VECT_TAB_OFFSET = 0x00u;

inline constexpr uintptr_t RTC_BASE = 0x40002800u;
inline constexpr uintptr_t LPTIM1_BASE = 0x40007C00u;
inline constexpr uintptr_t PWR_BASE = 0x40007000u;
inline constexpr uintptr_t USART2_BASE = 0x40004400u;
inline constexpr uintptr_t SYSCFG_BASE = 0x40010000u;
inline constexpr uintptr_t EXTI_BASE = 0x40010400u;
inline constexpr uintptr_t SPI1_BASE = 0x40013000u;
inline constexpr uintptr_t RCC_BASE = 0x40021000u;
// The flash controller's registers, not the flash contents at FLASH_BASE. The FLASH macro must use
// this one.
inline constexpr uintptr_t FLASH_R_BASE = 0x40022000u;
inline constexpr uintptr_t GPIOA_BASE = 0x48000000u;
inline constexpr uintptr_t GPIOB_BASE = 0x48000400u;
inline constexpr uintptr_t ADC1_BASE = 0x50040000u;
inline constexpr uintptr_t ADC1_COMMON_BASE = 0x50040300u;

// ---- RCC -----------------------------------------------------------------------------------------
struct RCC_TypeDef {
    volatile uint32_t CR;           // 0x00
    volatile uint32_t ICSCR;        // 0x04
    volatile uint32_t CFGR;         // 0x08
    volatile uint32_t PLLCFGR;      // 0x0C
    volatile uint32_t PLLSAI1CFGR;  // 0x10
    // Reserved words hold the later registers at their offsets. Removing this one would move CIER
    // to 0x14 and fail the assertion below.
    uint32_t reserved0;             // 0x14 (PLLSAI2CFGR, absent on this part)
    volatile uint32_t CIER;         // 0x18
    volatile uint32_t CIFR;         // 0x1C
    volatile uint32_t CICR;         // 0x20
    uint32_t reserved1;
    volatile uint32_t AHB1RSTR;  // 0x28
    volatile uint32_t AHB2RSTR;  // 0x2C
    volatile uint32_t AHB3RSTR;  // 0x30
    uint32_t reserved2;
    volatile uint32_t APB1RSTR1;  // 0x38
    volatile uint32_t APB1RSTR2;  // 0x3C
    volatile uint32_t APB2RSTR;   // 0x40
    uint32_t reserved3;
    volatile uint32_t AHB1ENR;  // 0x48
    volatile uint32_t AHB2ENR;  // 0x4C
    volatile uint32_t AHB3ENR;  // 0x50
    uint32_t reserved4;
    volatile uint32_t APB1ENR1;  // 0x58
    volatile uint32_t APB1ENR2;  // 0x5C
    volatile uint32_t APB2ENR;   // 0x60
    // Nine words fill 0x64 to 0x87, which puts CCIPR at 0x88.
    uint32_t reserved5[9];
    volatile uint32_t CCIPR;  // 0x88
    uint32_t reserved6;
    volatile uint32_t BDCR;  // 0x90
    volatile uint32_t CSR;   // 0x94
};
static_assert(offsetof(RCC_TypeDef, CIER) == 0x18);
static_assert(offsetof(RCC_TypeDef, AHB2ENR) == 0x4C);
static_assert(offsetof(RCC_TypeDef, APB1ENR1) == 0x58);
static_assert(offsetof(RCC_TypeDef, APB2ENR) == 0x60);
static_assert(offsetof(RCC_TypeDef, CCIPR) == 0x88);
static_assert(offsetof(RCC_TypeDef, CSR) == 0x94);

// RCC_CR
inline constexpr uint32_t RCC_CR_MSION = 1u << 0;
// Hardware sets the RDY bits once a clock is stable. Wait for the matching one after setting an ON
// bit and before switching to that clock.
inline constexpr uint32_t RCC_CR_MSIRDY = 1u << 1;
// With this bit clear the MSI range comes from RCC_CSR_MSISRANGE; set, it comes from MSIRANGE
// below. Writing MSIRANGE alone therefore changes nothing after a reset.
inline constexpr uint32_t RCC_CR_MSIRGSEL = 1u << 3;
// Range codes run from 0 to 11: 6 is 4 MHz, the reset value, and 11 is 48 MHz. Change the range
// only while MSI is off or ready.
inline constexpr uint32_t RCC_CR_MSIRANGE_Pos = 4;
inline constexpr uint32_t RCC_CR_MSIRANGE_Msk = 0xFu << RCC_CR_MSIRANGE_Pos;
inline constexpr uint32_t RCC_CR_HSION = 1u << 8;
inline constexpr uint32_t RCC_CR_HSIRDY = 1u << 10;
inline constexpr uint32_t RCC_CR_HSEON = 1u << 16;
inline constexpr uint32_t RCC_CR_HSERDY = 1u << 17;
inline constexpr uint32_t RCC_CR_HSEBYP = 1u << 18;
inline constexpr uint32_t RCC_CR_CSSON = 1u << 19;
// The PLL cannot be stopped while it drives the system clock. Move SYSCLK to another source first,
// clear this bit, wait for PLLRDY to drop, and only then rewrite PLLCFGR.
inline constexpr uint32_t RCC_CR_PLLON = 1u << 24;
inline constexpr uint32_t RCC_CR_PLLRDY = 1u << 25;
inline constexpr uint32_t RCC_CR_PLLSAI1ON = 1u << 26;
inline constexpr uint32_t RCC_CR_PLLSAI1RDY = 1u << 27;

// RCC_ICSCR
inline constexpr uint32_t RCC_ICSCR_MSITRIM_Pos = 8;
inline constexpr uint32_t RCC_ICSCR_MSITRIM_Msk = 0xFFu << RCC_ICSCR_MSITRIM_Pos;

// RCC_CFGR
inline constexpr uint32_t RCC_CFGR_SW_Pos = 0;
inline constexpr uint32_t RCC_CFGR_SW_Msk = 3u << RCC_CFGR_SW_Pos;
// SW requests a clock and SWS reports the one in use. After writing SW = 3 (PLL), wait until the
// SWS field reads 3, that is 0xC under its mask, before relying on the new speed.
inline constexpr uint32_t RCC_CFGR_SWS_Pos = 2;
inline constexpr uint32_t RCC_CFGR_SWS_Msk = 3u << RCC_CFGR_SWS_Pos;
// Codes below 8 leave the clock undivided; 8 is /2, 9 is /4 and so on, with /32 skipped, so 0xB is
// /16 and 0xC is /64. In PPRE1 and PPRE2 codes below 4 do not divide, and 4 to 7 are /2 to /16.
inline constexpr uint32_t RCC_CFGR_HPRE_Pos = 4;
inline constexpr uint32_t RCC_CFGR_HPRE_Msk = 0xFu << RCC_CFGR_HPRE_Pos;
inline constexpr uint32_t RCC_CFGR_PPRE1_Pos = 8;
inline constexpr uint32_t RCC_CFGR_PPRE1_Msk = 7u << RCC_CFGR_PPRE1_Pos;
inline constexpr uint32_t RCC_CFGR_PPRE2_Pos = 11;
inline constexpr uint32_t RCC_CFGR_PPRE2_Msk = 7u << RCC_CFGR_PPRE2_Pos;

// RCC_PLLCFGR (the same layout serves PLLSAI1CFGR for N, P, Q, R and the enables)
inline constexpr uint32_t RCC_PLLCFGR_PLLSRC_Pos = 0;
inline constexpr uint32_t RCC_PLLCFGR_PLLSRC_Msk = 3u << RCC_PLLCFGR_PLLSRC_Pos;
// PLLM holds the divider minus one, while PLLN holds the multiplier itself. With a 4 MHz source,
// PLLM code 0 (/1) and PLLN 40, the VCO runs at 160 MHz, and PLLR code 0 (/2) gives 80 MHz.
inline constexpr uint32_t RCC_PLLCFGR_PLLM_Pos = 4;
inline constexpr uint32_t RCC_PLLCFGR_PLLM_Msk = 7u << RCC_PLLCFGR_PLLM_Pos;
inline constexpr uint32_t RCC_PLLCFGR_PLLN_Pos = 8;
inline constexpr uint32_t RCC_PLLCFGR_PLLN_Msk = 0x7Fu << RCC_PLLCFGR_PLLN_Pos;
inline constexpr uint32_t RCC_PLLCFGR_PLLPEN = 1u << 16;
// Selects /7 when 0 and /17 when 1, but only while PLLPDIV is 0; a PLLPDIV of 2 to 31 is the
// divider itself and takes over.
inline constexpr uint32_t RCC_PLLCFGR_PLLP = 1u << 17;
inline constexpr uint32_t RCC_PLLCFGR_PLLQEN = 1u << 20;
inline constexpr uint32_t RCC_PLLCFGR_PLLQ_Pos = 21;
inline constexpr uint32_t RCC_PLLCFGR_PLLQ_Msk = 3u << RCC_PLLCFGR_PLLQ_Pos;
inline constexpr uint32_t RCC_PLLCFGR_PLLREN = 1u << 24;
// Codes 0 to 3 mean /2, /4, /6 and /8, the same as for PLLQ. The output reaches SYSCLK only with
// PLLREN set.
inline constexpr uint32_t RCC_PLLCFGR_PLLR_Pos = 25;
inline constexpr uint32_t RCC_PLLCFGR_PLLR_Msk = 3u << RCC_PLLCFGR_PLLR_Pos;
inline constexpr uint32_t RCC_PLLCFGR_PLLPDIV_Pos = 27;
inline constexpr uint32_t RCC_PLLCFGR_PLLPDIV_Msk = 0x1Fu << RCC_PLLCFGR_PLLPDIV_Pos;
// PLLN = 16 with no source selected and the three outputs off: 0x1000 >> 8 = 16.
inline constexpr uint32_t RCC_PLLCFGR_RESET = 0x00001000u;

// PLLSAI1 has no source or M field of its own here: it takes both from PLLCFGR, so a change to
// PLLM shifts this PLL's frequency too.
inline constexpr uint32_t RCC_PLLSAI1CFGR_PLLSAI1N_Pos = 8;
inline constexpr uint32_t RCC_PLLSAI1CFGR_PLLSAI1N_Msk = 0x7Fu << RCC_PLLSAI1CFGR_PLLSAI1N_Pos;
inline constexpr uint32_t RCC_PLLSAI1CFGR_PLLSAI1PEN = 1u << 16;
inline constexpr uint32_t RCC_PLLSAI1CFGR_PLLSAI1QEN = 1u << 20;
inline constexpr uint32_t RCC_PLLSAI1CFGR_PLLSAI1REN = 1u << 24;
inline constexpr uint32_t RCC_PLLSAI1CFGR_PLLSAI1R_Pos = 25;
inline constexpr uint32_t RCC_PLLSAI1CFGR_PLLSAI1R_Msk = 3u << RCC_PLLSAI1CFGR_PLLSAI1R_Pos;

// RCC_CFGR: the clock after a wake-up from Stop (0 MSI, 1 HSI16)
inline constexpr uint32_t RCC_CFGR_STOPWUCK = 1u << 15;

// RCC bus clock enables
inline constexpr uint32_t RCC_APB1ENR1_RTCAPBEN = 1u << 10;
// A block's registers do not respond until its clock enable is set. Read the enable register back
// after writing it, since the clock needs a moment before the first access.
inline constexpr uint32_t RCC_APB1ENR1_LPTIM1EN = 1u << 31;
inline constexpr uint32_t RCC_AHB2ENR_GPIOAEN = 1u << 0;
inline constexpr uint32_t RCC_AHB2ENR_GPIOBEN = 1u << 1;
inline constexpr uint32_t RCC_AHB2ENR_ADCEN = 1u << 13;
inline constexpr uint32_t RCC_APB1ENR1_USART2EN = 1u << 17;
// Needed before any PWR access, so it comes first when opening the backup domain: PWREN, then
// PWR_CR1_DBP, then RCC_BDCR or the RTC.
inline constexpr uint32_t RCC_APB1ENR1_PWREN = 1u << 28;
inline constexpr uint32_t RCC_APB2ENR_SYSCFGEN = 1u << 0;
inline constexpr uint32_t RCC_APB2ENR_SPI1EN = 1u << 12;

// RCC_CCIPR
inline constexpr uint32_t RCC_CCIPR_USART2SEL_Pos = 2;
inline constexpr uint32_t RCC_CCIPR_USART2SEL_Msk = 3u << RCC_CCIPR_USART2SEL_Pos;
// 0 gives the ADC no kernel clock, 1 takes PLLSAI1's R output and 3 takes SYSCLK. It matters only
// while ADC_CCR_CKMODE is 0.
inline constexpr uint32_t RCC_CCIPR_ADCSEL_Pos = 28;
inline constexpr uint32_t RCC_CCIPR_ADCSEL_Msk = 3u << RCC_CCIPR_ADCSEL_Pos;

// RCC_CCIPR: LPTIM1's kernel clock (0 PCLK1, 1 LSI, 2 HSI16, 3 LSE)
inline constexpr uint32_t RCC_CCIPR_LPTIM1SEL_Pos = 18;
inline constexpr uint32_t RCC_CCIPR_LPTIM1SEL_Msk = 3u << RCC_CCIPR_LPTIM1SEL_Pos;

// RCC_BDCR (backup domain: write with PWR_CR1.DBP set)
inline constexpr uint32_t RCC_BDCR_LSEON = 1u << 0;
inline constexpr uint32_t RCC_BDCR_LSERDY = 1u << 1;
inline constexpr uint32_t RCC_BDCR_LSEDRV_Pos = 3;
inline constexpr uint32_t RCC_BDCR_LSEDRV_Msk = 3u << RCC_BDCR_LSEDRV_Pos;
// Codes: 0 none, 1 LSE, 2 LSI, 3 HSE / 32. Once a source is chosen it stays until a backup domain
// reset, which also loses the RTC time and backup registers, so check the present value before
// writing.
inline constexpr uint32_t RCC_BDCR_RTCSEL_Pos = 8;
inline constexpr uint32_t RCC_BDCR_RTCSEL_Msk = 3u << RCC_BDCR_RTCSEL_Pos;
inline constexpr uint32_t RCC_BDCR_RTCEN = 1u << 15;

// RCC_CSR
inline constexpr uint32_t RCC_CSR_MSISRANGE_Pos = 8;
inline constexpr uint32_t RCC_CSR_MSISRANGE_Msk = 0xFu << RCC_CSR_MSISRANGE_Pos;
// Reset flags such as IWDGRSTF pile up across resets. Read them first, then set this bit, or the
// next start will still see the old cause.
inline constexpr uint32_t RCC_CSR_RMVF = 1u << 23;
inline constexpr uint32_t RCC_CSR_IWDGRSTF = 1u << 29;

// ---- FLASH interface -----------------------------------------------------------------------------
struct FLASH_TypeDef {
    volatile uint32_t ACR;      // 0x00 LATENCY[2:0], PRFTEN 8, ICEN 9, DCEN 10
    volatile uint32_t PDKEYR;   // 0x04
    volatile uint32_t KEYR;     // 0x08
    volatile uint32_t OPTKEYR;  // 0x0C
    volatile uint32_t SR;       // 0x10
    volatile uint32_t CR;       // 0x14
};
static_assert(offsetof(FLASH_TypeDef, CR) == 0x14);

inline constexpr uint32_t FLASH_ACR_LATENCY_Msk = 7u << 0;
// In voltage range 1 each wait state covers 16 MHz: 0 up to 16 MHz, 4 up to 80 MHz. Raise the
// latency and read it back before speeding HCLK up; lower it only after slowing down, or fetches
// can return wrong data.
inline constexpr uint32_t FLASH_ACR_LATENCY_0WS = 0u;
inline constexpr uint32_t FLASH_ACR_LATENCY_1WS = 1u;
inline constexpr uint32_t FLASH_ACR_LATENCY_2WS = 2u;
inline constexpr uint32_t FLASH_ACR_LATENCY_3WS = 3u;
inline constexpr uint32_t FLASH_ACR_LATENCY_4WS = 4u;

// ---- PWR -----------------------------------------------------------------------------------------
struct PWR_TypeDef {
    volatile uint32_t CR1;  // 0x00 LPMS[2:0], DBP 8, VOS[10:9], LPR 14
    volatile uint32_t CR2;  // 0x04
    volatile uint32_t CR3;  // 0x08
    volatile uint32_t CR4;  // 0x0C
    volatile uint32_t SR1;  // 0x10
    volatile uint32_t SR2;  // 0x14 REGLPF 9, VOSF 10
};
static_assert(offsetof(PWR_TypeDef, SR2) == 0x14);

// The mode chosen here takes effect only when the core sleeps with SCB_SCR_SLEEPDEEP set; without
// it WFI is a plain sleep. Clear the field before setting a mode, as STOP1 | STOP2 would read as
// STANDBY.
inline constexpr uint32_t PWR_CR1_LPMS_Msk = 7u << 0;
inline constexpr uint32_t PWR_CR1_LPMS_STOP1 = 1u;
inline constexpr uint32_t PWR_CR1_LPMS_STOP2 = 2u;
inline constexpr uint32_t PWR_CR1_LPMS_STANDBY = 3u;
inline constexpr uint32_t PWR_CR1_DBP = 1u << 8;
inline constexpr uint32_t PWR_CR1_VOS_Pos = 9;
inline constexpr uint32_t PWR_CR1_VOS_Msk = 3u << PWR_CR1_VOS_Pos;
// Clear the whole VOS field before setting either value, since both bits together are not a valid
// range. Range 2 limits SYSCLK to 26 MHz, so slow down before entering it.
inline constexpr uint32_t PWR_CR1_VOS_0 = 1u << PWR_CR1_VOS_Pos;  // range 1
inline constexpr uint32_t PWR_CR1_VOS_1 = 2u << PWR_CR1_VOS_Pos;  // range 2
// Set while the regulator is still changing level. Going up to range 1, wait for it to clear
// before raising the clock.
inline constexpr uint32_t PWR_SR2_VOSF = 1u << 10;

// ---- RTC (backup domain) ---------------------------------------------------------------------------
struct RTC_TypeDef {
    // Time and date are in BCD. Reading SSR or TR freezes the shadow copies until DR is read, so
    // read in the order SSR, TR, DR; leaving DR out keeps the later readings stale.
    volatile uint32_t TR;    // 0x00
    volatile uint32_t DR;    // 0x04
    volatile uint32_t CR;    // 0x08
    volatile uint32_t ISR;   // 0x0C
    volatile uint32_t PRER;  // 0x10 PREDIV_A[22:16], PREDIV_S[14:0]
    volatile uint32_t WUTR;  // 0x14
    uint32_t reserved0;
    volatile uint32_t ALRMAR;    // 0x1C
    volatile uint32_t ALRMBR;    // 0x20
    volatile uint32_t WPR;       // 0x24
    volatile uint32_t SSR;       // 0x28
    volatile uint32_t SHIFTR;    // 0x2C
    volatile uint32_t TSTR;      // 0x30
    volatile uint32_t TSDR;      // 0x34
    volatile uint32_t TSSSR;     // 0x38
    volatile uint32_t CALR;      // 0x3C
    volatile uint32_t TAMPCR;    // 0x40
    volatile uint32_t ALRMASSR;  // 0x44
    volatile uint32_t ALRMBSSR;  // 0x48
    volatile uint32_t OR;        // 0x4C
    // 128 bytes that survive a system reset and Standby, as long as the backup domain keeps its
    // supply. Writing them needs PWR_CR1_DBP.
    volatile uint32_t BKPR[32];  // 0x50
};
static_assert(offsetof(RTC_TypeDef, WPR) == 0x24);
static_assert(offsetof(RTC_TypeDef, BKPR) == 0x50);

// Codes 0 to 3 clock the wake-up timer at RTCCLK / 16, / 8, / 4 and / 2; 4 uses the 1 Hz calendar
// clock. At 32768 Hz, code 0 counts at 2048 Hz.
inline constexpr uint32_t RTC_CR_WUCKSEL_Msk = 7u << 0;
inline constexpr uint32_t RTC_CR_FMT = 1u << 6;
inline constexpr uint32_t RTC_CR_WUTE = 1u << 10;
inline constexpr uint32_t RTC_CR_WUTIE = 1u << 14;
// WUTR and WUCKSEL accept writes only with WUTE clear and this flag set, so clear WUTE, wait for
// the flag, write, then set WUTE again.
inline constexpr uint32_t RTC_ISR_WUTWF = 1u << 2;
inline constexpr uint32_t RTC_ISR_INITS = 1u << 4;
// Set by hardware when the shadow registers match the calendar. After a wake from Stop, clear it
// and wait for it before reading the time.
inline constexpr uint32_t RTC_ISR_RSF = 1u << 5;
// Set INIT, wait for this flag, then write PRER, TR and DR; the calendar stands still until INIT
// is cleared.
inline constexpr uint32_t RTC_ISR_INITF = 1u << 6;
inline constexpr uint32_t RTC_ISR_INIT = 1u << 7;
// Cleared by writing 0, unlike EXTI's PR1, which clears on 1. The EXTI pending bit of the wake-up
// line needs its own clear.
inline constexpr uint32_t RTC_ISR_WUTF = 1u << 10;
// Each prescaler divides by its value plus one. From 32768 Hz, PREDIV_A = 127 and PREDIV_S = 255
// give 32768 / 128 / 256 = 1 Hz.
inline constexpr uint32_t RTC_PRER_PREDIV_A_Pos = 16;
// Write KEY1 and then KEY2 to WPR to unlock the RTC registers; any other value locks them again.
// DBP must be set as well.
inline constexpr uint32_t RTC_WPR_KEY1 = 0xCAu;
inline constexpr uint32_t RTC_WPR_KEY2 = 0x53u;

// ---- LPTIM ---------------------------------------------------------------------------------------
struct LPTIM_TypeDef {
    volatile uint32_t ISR;   // 0x00
    volatile uint32_t ICR;   // 0x04
    // IER and CFGR may be written only while LPTIM_CR_ENABLE is clear, CMP and ARR only while it
    // is set.
    volatile uint32_t IER;   // 0x08
    volatile uint32_t CFGR;  // 0x0C PRESC[11:9]
    volatile uint32_t CR;    // 0x10
    volatile uint32_t CMP;   // 0x14
    volatile uint32_t ARR;   // 0x18
    // Counts on a clock that may be asynchronous to the bus, so a single read can catch it
    // changing. Read until two readings in a row agree.
    volatile uint32_t CNT;   // 0x1C
    volatile uint32_t OR;    // 0x20
};
static_assert(offsetof(LPTIM_TypeDef, CNT) == 0x1C);

inline constexpr uint32_t LPTIM_ISR_CMPM = 1u << 0;
inline constexpr uint32_t LPTIM_ISR_ARRM = 1u << 1;
// Signals that a write to CMP has reached the timer's clock domain; ARROK does so for ARR. Do not
// write the same register again before its flag is set, and clear the flag through ICR.
inline constexpr uint32_t LPTIM_ISR_CMPOK = 1u << 3;
inline constexpr uint32_t LPTIM_ISR_ARROK = 1u << 4;
inline constexpr uint32_t LPTIM_IER_CMPMIE = 1u << 0;
inline constexpr uint32_t LPTIM_IER_ARRMIE = 1u << 1;
// The divider is 2 to the power of the code. With LSE and code 5, 32768 / 32 = 1024 Hz, and the
// 16-bit counter wraps every 64 s.
inline constexpr uint32_t LPTIM_CFGR_PRESC_Pos = 9;
inline constexpr uint32_t LPTIM_CFGR_PRESC_Msk = 7u << LPTIM_CFGR_PRESC_Pos;
inline constexpr uint32_t LPTIM_CR_ENABLE = 1u << 0;
// SNGSTRT and CNTSTRT are accepted only once ENABLE is set, so starting takes two writes.
inline constexpr uint32_t LPTIM_CR_SNGSTRT = 1u << 1;
inline constexpr uint32_t LPTIM_CR_CNTSTRT = 1u << 2;

// ---- GPIO ----------------------------------------------------------------------------------------
struct GPIO_TypeDef {
    volatile uint32_t MODER;    // 0x00 2 bits per pin: 0 input, 1 output, 2 alternate, 3 analog
    volatile uint32_t OTYPER;   // 0x04 1 = open drain
    volatile uint32_t OSPEEDR;  // 0x08 2 bits per pin: low, medium, high, very high
    volatile uint32_t PUPDR;    // 0x0C 2 bits per pin: none, up, down
    volatile uint32_t IDR;      // 0x10
    volatile uint32_t ODR;      // 0x14
    // One write changes just the named pins, so no interrupt can come between a read and a write
    // as with ODR. To drive pin 3 low write 1 << 19; if both halves name a pin, set wins.
    volatile uint32_t BSRR;     // 0x18 bits [15:0] set, [31:16] reset
    volatile uint32_t LCKR;     // 0x1C
    // Pin n is in AFR[n >> 3] at bit (n & 7) * 4: pin 15 uses bits [31:28] of AFR[1]. Choose the
    // function before switching MODER to alternate, or the pin briefly carries the wrong signal.
    volatile uint32_t AFR[2];   // 0x20 AFRL, 0x24 AFRH: 4 bits per pin
    volatile uint32_t BRR;      // 0x28 bits [15:0] reset
};
static_assert(offsetof(GPIO_TypeDef, BSRR) == 0x18);
static_assert(offsetof(GPIO_TypeDef, AFR) == 0x20);
static_assert(offsetof(GPIO_TypeDef, BRR) == 0x28);

// ---- SYSCFG --------------------------------------------------------------------------------------
struct SYSCFG_TypeDef {
    volatile uint32_t MEMRMP;     // 0x00
    volatile uint32_t CFGR1;      // 0x04
    volatile uint32_t EXTICR[4];  // 0x08..0x14 4-bit port code per EXTI line (3 bits used)
    volatile uint32_t SCSR;       // 0x18
    volatile uint32_t CFGR2;      // 0x1C
    volatile uint32_t SWPR;       // 0x20
    volatile uint32_t SKR;        // 0x24
};
static_assert(offsetof(SYSCFG_TypeDef, EXTICR) == 0x08);
static_assert(offsetof(SYSCFG_TypeDef, SKR) == 0x24);

// ---- EXTI ----------------------------------------------------------------------------------------
struct EXTI_TypeDef {
    volatile uint32_t IMR1;    // 0x00 interrupt unmask per line
    volatile uint32_t EMR1;    // 0x04 event unmask
    volatile uint32_t RTSR1;   // 0x08 rising trigger
    volatile uint32_t FTSR1;   // 0x0C falling trigger
    volatile uint32_t SWIER1;  // 0x10
    // Write the plain mask of the handled line. A read-modify-write would write back 1 for the
    // other pending lines and lose their interrupts.
    volatile uint32_t PR1;     // 0x14 pending, write 1 to clear
    uint32_t reserved0[2];
    // Bit = line - 32, so LPTIM1 is bit 0. Direct lines have no pending bit here; their request is
    // cleared in the peripheral itself.
    volatile uint32_t IMR2;  // 0x20 lines 32.. (LPTIM1 32, LPTIM2 33: direct lines)
    volatile uint32_t EMR2;  // 0x24
};
static_assert(offsetof(EXTI_TypeDef, PR1) == 0x14);
static_assert(offsetof(EXTI_TypeDef, IMR2) == 0x20);

// ---- ADC -----------------------------------------------------------------------------------------
struct ADC_TypeDef {
    volatile uint32_t ISR;    // 0x00
    volatile uint32_t IER;    // 0x04
    volatile uint32_t CR;     // 0x08
    volatile uint32_t CFGR;   // 0x0C
    volatile uint32_t CFGR2;  // 0x10
    volatile uint32_t SMPR1;  // 0x14
    volatile uint32_t SMPR2;  // 0x18
    uint32_t reserved0;
    volatile uint32_t TR1;  // 0x20
    volatile uint32_t TR2;  // 0x24
    volatile uint32_t TR3;  // 0x28
    uint32_t reserved1;
    volatile uint32_t SQR1;  // 0x30
    volatile uint32_t SQR2;  // 0x34
    volatile uint32_t SQR3;  // 0x38
    volatile uint32_t SQR4;  // 0x3C
    // Reading it also clears EOC.
    volatile uint32_t DR;    // 0x40
    uint32_t reserved2[2];
    volatile uint32_t JSQR;  // 0x4C
    uint32_t reserved3[4];
    volatile uint32_t OFR[4];  // 0x60..0x6C
    uint32_t reserved4[4];
    volatile uint32_t JDR[4];  // 0x80..0x8C
    uint32_t reserved5[4];
    volatile uint32_t AWD2CR;  // 0xA0
    volatile uint32_t AWD3CR;  // 0xA4
    uint32_t reserved6[2];
    volatile uint32_t DIFSEL;   // 0xB0
    volatile uint32_t CALFACT;  // 0xB4
};
static_assert(offsetof(ADC_TypeDef, SQR1) == 0x30);
static_assert(offsetof(ADC_TypeDef, DR) == 0x40);
static_assert(offsetof(ADC_TypeDef, JSQR) == 0x4C);
static_assert(offsetof(ADC_TypeDef, OFR) == 0x60);
static_assert(offsetof(ADC_TypeDef, JDR) == 0x80);
static_assert(offsetof(ADC_TypeDef, DIFSEL) == 0xB0);

struct ADC_Common_TypeDef {
    volatile uint32_t CSR;  // 0x00
    uint32_t reserved0;
    volatile uint32_t CCR;  // 0x08 CKMODE[17:16], PRESC[21:18]
    volatile uint32_t CDR;  // 0x0C
};
static_assert(offsetof(ADC_Common_TypeDef, CCR) == 0x08);

inline constexpr uint32_t ADC_ISR_ADRDY = 1u << 0;
inline constexpr uint32_t ADC_ISR_EOC = 1u << 2;
inline constexpr uint32_t ADC_ISR_EOS = 1u << 3;
inline constexpr uint32_t ADC_ISR_OVR = 1u << 4;

// Software can only set these control bits; writing 0 does nothing. So ADEN is switched off by
// setting ADDIS, and a running conversion is ended by ADSTP before that.
inline constexpr uint32_t ADC_CR_ADEN = 1u << 0;
inline constexpr uint32_t ADC_CR_ADDIS = 1u << 1;
inline constexpr uint32_t ADC_CR_ADSTART = 1u << 2;
inline constexpr uint32_t ADC_CR_JADSTART = 1u << 3;
inline constexpr uint32_t ADC_CR_ADSTP = 1u << 4;
inline constexpr uint32_t ADC_CR_JADSTP = 1u << 5;
// Start-up order: clear DEEPPWD, set ADVREGEN, wait for the regulator to settle, run ADCAL with
// ADEN clear until the bit drops, then set ADEN and wait for ADC_ISR_ADRDY.
inline constexpr uint32_t ADC_CR_ADVREGEN = 1u << 28;
inline constexpr uint32_t ADC_CR_DEEPPWD = 1u << 29;
inline constexpr uint32_t ADC_CR_ADCAL = 1u << 31;

// Codes 0 to 3 select 12, 10, 8 and 6 bits.
inline constexpr uint32_t ADC_CFGR_RES_Pos = 3;
inline constexpr uint32_t ADC_CFGR_RES_Msk = 3u << ADC_CFGR_RES_Pos;
inline constexpr uint32_t ADC_CFGR_ALIGN = 1u << 5;
inline constexpr uint32_t ADC_CFGR_EXTSEL_Pos = 6;
inline constexpr uint32_t ADC_CFGR_EXTSEL_Msk = 0xFu << ADC_CFGR_EXTSEL_Pos;
inline constexpr uint32_t ADC_CFGR_EXTEN_Pos = 10;
inline constexpr uint32_t ADC_CFGR_EXTEN_Msk = 3u << ADC_CFGR_EXTEN_Pos;
// Decides what an overrun does: 0 keeps the old sample in DR, 1 replaces it with the newest.
inline constexpr uint32_t ADC_CFGR_OVRMOD = 1u << 12;
inline constexpr uint32_t ADC_CFGR_CONT = 1u << 13;
inline constexpr uint32_t ADC_CFGR_AUTDLY = 1u << 14;
inline constexpr uint32_t ADC_CFGR_DISCEN = 1u << 16;
inline constexpr uint32_t ADC_CFGR_DISCNUM_Pos = 17;
inline constexpr uint32_t ADC_CFGR_DISCNUM_Msk = 7u << ADC_CFGR_DISCNUM_Pos;
inline constexpr uint32_t ADC_CFGR_DMAEN = 1u << 0;
inline constexpr uint32_t ADC_CFGR_DMACFG = 1u << 1;

inline constexpr uint32_t ADC_CFGR2_ROVSE = 1u << 0;
inline constexpr uint32_t ADC_CFGR2_JOVSE = 1u << 1;

// Holds the number of conversions minus one, so 0 means a sequence of one.
inline constexpr uint32_t ADC_SQR1_L_Msk = 0xFu << 0;
inline constexpr uint32_t ADC_OFR_OFFSET_Msk = 0xFFFu << 0;
inline constexpr uint32_t ADC_OFR_OFFSET_CH_Pos = 26;
inline constexpr uint32_t ADC_OFR_OFFSET_CH_Msk = 0x1Fu << ADC_OFR_OFFSET_CH_Pos;
inline constexpr uint32_t ADC_OFR_OFFSET_EN = 1u << 31;

// 0 runs the ADC from the asynchronous clock chosen by ADCSEL, divided by PRESC; 1, 2 and 3 use
// HCLK / 1, / 2 and / 4.
inline constexpr uint32_t ADC_CCR_CKMODE_Pos = 16;
inline constexpr uint32_t ADC_CCR_CKMODE_Msk = 3u << ADC_CCR_CKMODE_Pos;
inline constexpr uint32_t ADC_CCR_PRESC_Pos = 18;
inline constexpr uint32_t ADC_CCR_PRESC_Msk = 0xFu << ADC_CCR_PRESC_Pos;

// ---- SPI (16-bit registers in 32-bit slots) -----------------------------------------------------
struct SPI_TypeDef {
    volatile uint32_t CR1;     // 0x00
    volatile uint32_t CR2;     // 0x04
    volatile uint32_t SR;      // 0x08
    // For 8-bit frames go through a volatile uint8_t pointer. A 16-bit or wider write would pack
    // two frames and clock out an extra byte.
    volatile uint32_t DR;      // 0x0C byte access moves one 8-bit frame
    volatile uint32_t CRCPR;   // 0x10
    volatile uint32_t RXCRCR;  // 0x14
    volatile uint32_t TXCRCR;  // 0x18
};
static_assert(offsetof(SPI_TypeDef, DR) == 0x0C);
static_assert(offsetof(SPI_TypeDef, TXCRCR) == 0x18);

inline constexpr uint32_t SPI_CR1_CPHA = 1u << 0;
inline constexpr uint32_t SPI_CR1_CPOL = 1u << 1;
inline constexpr uint32_t SPI_CR1_MSTR = 1u << 2;
// Divides PCLK by 2 to the power of code + 1: code 2 is / 8, so 80 MHz gives a 10 MHz clock.
inline constexpr uint32_t SPI_CR1_BR_Pos = 3;
inline constexpr uint32_t SPI_CR1_BR_Msk = 7u << SPI_CR1_BR_Pos;
inline constexpr uint32_t SPI_CR1_SPE = 1u << 6;
inline constexpr uint32_t SPI_CR1_LSBFIRST = 1u << 7;
// With SSM set this bit stands in for the NSS pin. A master must keep it at 1, or the SPI sees a
// mode fault and drops MSTR.
inline constexpr uint32_t SPI_CR1_SSI = 1u << 8;
inline constexpr uint32_t SPI_CR1_SSM = 1u << 9;
inline constexpr uint32_t SPI_CR1_RXONLY = 1u << 10;
inline constexpr uint32_t SPI_CR1_CRCL = 1u << 11;
inline constexpr uint32_t SPI_CR1_CRCEN = 1u << 13;
inline constexpr uint32_t SPI_CR1_BIDIMODE = 1u << 15;

inline constexpr uint32_t SPI_CR2_SSOE = 1u << 2;
inline constexpr uint32_t SPI_CR2_NSSP = 1u << 3;
inline constexpr uint32_t SPI_CR2_FRF = 1u << 4;
// Holds the frame size minus one: 7 is 8 bits, 15 is 16 bits.
inline constexpr uint32_t SPI_CR2_DS_Pos = 8;
inline constexpr uint32_t SPI_CR2_DS_Msk = 0xFu << SPI_CR2_DS_Pos;
// Makes RXNE rise at one byte in the FIFO instead of two. Without it, waiting on RXNE for a single
// 8-bit frame does not end.
inline constexpr uint32_t SPI_CR2_FRXTH = 1u << 12;

inline constexpr uint32_t SPI_SR_RXNE = 1u << 0;
inline constexpr uint32_t SPI_SR_TXE = 1u << 1;
inline constexpr uint32_t SPI_SR_OVR = 1u << 6;
// Before clearing SPE or releasing chip select, wait for FTLVL to reach 0 and then for BSY to
// clear; TXE alone just says the FIFO has room.
inline constexpr uint32_t SPI_SR_BSY = 1u << 7;
inline constexpr uint32_t SPI_SR_FRLVL_Msk = 3u << 9;
inline constexpr uint32_t SPI_SR_FTLVL_Msk = 3u << 11;

// ---- USART ---------------------------------------------------------------------------------------
struct USART_TypeDef {
    volatile uint32_t CR1;   // 0x00
    volatile uint32_t CR2;   // 0x04
    volatile uint32_t CR3;   // 0x08
    // With 16-times oversampling this is clock / baud: 80 MHz / 115200 = 694. Write it while UE is
    // clear.
    volatile uint32_t BRR;   // 0x0C
    volatile uint32_t GTPR;  // 0x10
    volatile uint32_t RTOR;  // 0x14
    volatile uint32_t RQR;   // 0x18
    volatile uint32_t ISR;   // 0x1C
    volatile uint32_t ICR;   // 0x20
    volatile uint32_t RDR;   // 0x24
    volatile uint32_t TDR;   // 0x28
};
static_assert(offsetof(USART_TypeDef, ISR) == 0x1C);
static_assert(offsetof(USART_TypeDef, TDR) == 0x28);

inline constexpr uint32_t USART_CR1_UE = 1u << 0;
inline constexpr uint32_t USART_CR1_RE = 1u << 2;
inline constexpr uint32_t USART_CR1_TE = 1u << 3;
inline constexpr uint32_t USART_CR1_PS = 1u << 9;
inline constexpr uint32_t USART_CR1_PCE = 1u << 10;
// M1 and M0 set the word length with parity included: 00 is 8 bits, M0 alone 9, M1 alone 7. Eight
// data bits plus parity therefore need M0 as well as PCE.
inline constexpr uint32_t USART_CR1_M0 = 1u << 12;
inline constexpr uint32_t USART_CR1_OVER8 = 1u << 15;
inline constexpr uint32_t USART_CR1_M1 = 1u << 28;
inline constexpr uint32_t USART_CR2_CLKEN = 1u << 11;
inline constexpr uint32_t USART_CR2_STOP_Pos = 12;
inline constexpr uint32_t USART_CR2_STOP_Msk = 3u << USART_CR2_STOP_Pos;
// Plain asynchronous mode needs LINEN, CLKEN, SCEN, HDSEL and IREN all clear.
inline constexpr uint32_t USART_CR2_LINEN = 1u << 14;
inline constexpr uint32_t USART_CR3_IREN = 1u << 1;
inline constexpr uint32_t USART_CR3_HDSEL = 1u << 3;
inline constexpr uint32_t USART_CR3_SCEN = 1u << 5;
inline constexpr uint32_t USART_CR3_RTSE = 1u << 8;
inline constexpr uint32_t USART_CR3_CTSE = 1u << 9;
inline constexpr uint32_t USART_CR3_ONEBIT = 1u << 11;
inline constexpr uint32_t USART_CR1_TCIE = 1u << 6;
// TXE stays set while TDR is empty, so clear this enable when there is nothing left to send, or
// the interrupt fires again without end.
inline constexpr uint32_t USART_CR1_TXEIE = 1u << 7;
inline constexpr uint32_t USART_ICR_TCCF = 1u << 6;
// Set when the last stop bit has left the pin, which is later than TXE. Wait for it before
// stopping the USART clock or entering Stop, or the final byte is cut off.
inline constexpr uint32_t USART_ISR_TC = 1u << 6;
inline constexpr uint32_t USART_ISR_TXE = 1u << 7;
// Shows that the transmitter has taken up TE; REACK does the same for RE. Wait for them after
// enabling.
inline constexpr uint32_t USART_ISR_TEACK = 1u << 21;
inline constexpr uint32_t USART_ISR_REACK = 1u << 22;

// ---- block instances -----------------------------------------------------------------------------
#define RCC (reinterpret_cast<RCC_TypeDef*>(RCC_BASE))
#define FLASH (reinterpret_cast<FLASH_TypeDef*>(FLASH_R_BASE))
#define PWR (reinterpret_cast<PWR_TypeDef*>(PWR_BASE))
#define RTC (reinterpret_cast<RTC_TypeDef*>(RTC_BASE))
#define LPTIM1 (reinterpret_cast<LPTIM_TypeDef*>(LPTIM1_BASE))
#define GPIOA (reinterpret_cast<GPIO_TypeDef*>(GPIOA_BASE))
#define GPIOB (reinterpret_cast<GPIO_TypeDef*>(GPIOB_BASE))
#define SYSCFG (reinterpret_cast<SYSCFG_TypeDef*>(SYSCFG_BASE))
#define EXTI (reinterpret_cast<EXTI_TypeDef*>(EXTI_BASE))
#define ADC1 (reinterpret_cast<ADC_TypeDef*>(ADC1_BASE))
#define ADC1_COMMON (reinterpret_cast<ADC_Common_TypeDef*>(ADC1_COMMON_BASE))
#define SPI1 (reinterpret_cast<SPI_TypeDef*>(SPI1_BASE))
#define USART2 (reinterpret_cast<USART_TypeDef*>(USART2_BASE))
