// The register sheet of the simulator's tests: the addresses software uses and the values after
// reset, for the Cortex-M4 system control space (ARMv7-M architecture manual) and the STM32L432
// peripherals (RM0394). Written here from those documents, apart from the models' declarations
// and from the firmware's headers, so that a wrong address or reset value on either side shows
// up as a failing test.
#pragma once
#include <cstdint>

namespace sheet {

// ---- System control space ----
constexpr std::uint32_t SYSTICK_CTRL = 0xE000'E010, SYSTICK_LOAD = 0xE000'E014, SYSTICK_VAL = 0xE000'E018,
                        SYSTICK_CALIB = 0xE000'E01C;
// The trailing 0 marks the first word of a bank: interrupt n sits in word n / 32 at bit n % 32.
// Interrupt 38, for instance, is enabled through NVIC_ISER0 + 4, bit 6. The priority bank is laid
// out by byte instead, so the same interrupt has its priority at NVIC_IPR0 + 38. Enabling and
// disabling use separate registers, where writing 0 to a bit changes nothing.
constexpr std::uint32_t NVIC_ISER0 = 0xE000'E100, NVIC_ICER0 = 0xE000'E180, NVIC_ISPR0 = 0xE000'E200,
                        NVIC_ICPR0 = 0xE000'E280, NVIC_IABR0 = 0xE000'E300, NVIC_IPR0 = 0xE000'E400,
                        NVIC_STIR = 0xE000'EF00;
// AIRCR reads back 0xFA05 in its upper half, as its row in kResetValues has it, but takes a write
// only with 0x05FA there, so a read-modify-write has to replace the key. DFSR, MMFAR, BFAR, AFSR
// and ID_PFR0 have an address here but no row in the table, so reset_value() throws for them.
constexpr std::uint32_t SCB_CPUID = 0xE000'ED00, SCB_ICSR = 0xE000'ED04, SCB_VTOR = 0xE000'ED08,
                        SCB_AIRCR = 0xE000'ED0C, SCB_SCR = 0xE000'ED10, SCB_CCR = 0xE000'ED14, SCB_SHPR1 = 0xE000'ED18,
                        SCB_SHPR2 = 0xE000'ED1C, SCB_SHPR3 = 0xE000'ED20, SCB_SHCSR = 0xE000'ED24,
                        SCB_CFSR = 0xE000'ED28, SCB_HFSR = 0xE000'ED2C, SCB_DFSR = 0xE000'ED30, SCB_MMFAR = 0xE000'ED34,
                        SCB_BFAR = 0xE000'ED38, SCB_AFSR = 0xE000'ED3C, SCB_ID_PFR0 = 0xE000'ED40,
                        SCB_CPACR = 0xE000'ED88;
// Sits below the SysTick registers, apart from the SCB block, and tells how many interrupt lines
// exist in groups of 32.
constexpr std::uint32_t ICTR = 0xE000'E004;
// These lie beyond the SCB block, yet floating-point instructions depend on SCB_CPACR there: its
// reset value of 0 denies access to the unit until software grants it.
constexpr std::uint32_t FPU_FPCCR = 0xE000'EF34, FPU_FPCAR = 0xE000'EF38, FPU_FPDSCR = 0xE000'EF3C,
                        FPU_MVFR0 = 0xE000'EF40, FPU_MVFR1 = 0xE000'EF44;

// ---- STM32L432 peripherals ----
constexpr std::uint32_t RCC = 0x4002'1000;
// The offsets have gaps, such as 0x10 to 0x18 and 0x20 to 0x2C, so an address cannot be found by
// counting names; RCC_CSR is 0x4002'1094. CIFR only reports the clock interrupt flags, and
// clearing one goes through CICR.
constexpr std::uint32_t RCC_CR = RCC + 0x00, RCC_ICSCR = RCC + 0x04, RCC_CFGR = RCC + 0x08, RCC_PLLCFGR = RCC + 0x0C,
                        RCC_PLLSAI1CFGR = RCC + 0x10, RCC_CIER = RCC + 0x18, RCC_CIFR = RCC + 0x1C,
                        RCC_CICR = RCC + 0x20, RCC_AHB2RSTR = RCC + 0x2C, RCC_APB2RSTR = RCC + 0x40,
                        RCC_AHB1ENR = RCC + 0x48, RCC_AHB2ENR = RCC + 0x4C, RCC_APB1ENR1 = RCC + 0x58,
                        RCC_APB2ENR = RCC + 0x60, RCC_CCIPR = RCC + 0x88, RCC_BDCR = RCC + 0x90, RCC_CSR = RCC + 0x94;
// The second APB1 enable register is a word of its own: LPTIM2 gets its clock from APB1ENR2, while
// LPTIM1 gets its clock from APB1ENR1.
constexpr std::uint32_t RCC_APB1ENR2 = RCC + 0x5C, RCC_APB1RSTR1 = RCC + 0x38, RCC_AHB1RSTR = RCC + 0x28;
// Whole addresses, with no base constant to add. FLASH_OPTR is loaded from the option bytes, so
// its value depends on how the chip is programmed, and it has no row among the reset values.
constexpr std::uint32_t FLASH_ACR = 0x4002'2000, FLASH_PDKEYR = 0x4002'2004, FLASH_OPTKEYR = 0x4002'200C,
                        FLASH_CR = 0x4002'2014, FLASH_OPTR = 0x4002'2020;
// The pull registers come in pairs per port, pull-up then pull-down, 8 bytes from one port to the
// next. Port H is the eighth, so PUCRH is 0x20 + 7 * 8 = 0x58 from the start of the block and
// PDCRH follows at 0x5C.
constexpr std::uint32_t PWR_CR1 = 0x4000'7000, PWR_CR2 = 0x4000'7004, PWR_CR3 = 0x4000'7008, PWR_CR4 = 0x4000'700C,
                        PWR_SR1 = 0x4000'7010, PWR_SR2 = 0x4000'7014, PWR_SCR = 0x4000'7018, PWR_PUCRA = 0x4000'7020,
                        PWR_PUCRH = 0x4000'7058, PWR_PDCRH = 0x4000'705C;
// RTC (RM0394 38.6): in the backup domain, APB1 at 0x4000_2800.
constexpr std::uint32_t RTC = 0x4000'2800, RTC_TR = RTC + 0x00, RTC_DR = RTC + 0x04, RTC_CR = RTC + 0x08,
                        RTC_ISR = RTC + 0x0C, RTC_PRER = RTC + 0x10, RTC_WUTR = RTC + 0x14, RTC_ALRMAR = RTC + 0x1C,
                        RTC_ALRMBR = RTC + 0x20, RTC_WPR = RTC + 0x24, RTC_SSR = RTC + 0x28, RTC_SHIFTR = RTC + 0x2C,
                        RTC_CALR = RTC + 0x3C, RTC_TAMPCR = RTC + 0x40, RTC_ALRMASSR = RTC + 0x44,
                        RTC_ALRMBSSR = RTC + 0x48, RTC_OR = RTC + 0x4C, RTC_BKP0R = RTC + 0x50, RTC_BKP31R = RTC + 0xCC;
// Independent watchdog (RM0394 32.4), 0x4000_3000.
constexpr std::uint32_t IWDG = 0x4000'3000, IWDG_KR = IWDG + 0x00, IWDG_PR = IWDG + 0x04, IWDG_RLR = IWDG + 0x08,
                        IWDG_SR = IWDG + 0x0C, IWDG_WINR = IWDG + 0x10;
// Low-power timers (RM0394 30.7): LPTIM1 0x4000_7C00, LPTIM2 0x4000_9400.
constexpr std::uint32_t LPTIM1 = 0x4000'7C00, LPTIM2 = 0x4000'9400;
// Offsets, not addresses: they must be added to LPTIM1 or LPTIM2, as in LPTIM2 + LPTIM_ARR =
// 0x4000'9418. Used alone, an offset matches no row and reset_value() throws.
constexpr std::uint32_t LPTIM_ISR = 0x00, LPTIM_ICR = 0x04, LPTIM_IER = 0x08, LPTIM_CFGR = 0x0C, LPTIM_CR = 0x10,
                        LPTIM_CMP = 0x14, LPTIM_ARR = 0x18, LPTIM_CNT = 0x1C, LPTIM_OR = 0x20;
// Timers (RM0394 27-29): TIM2 0x4000_0000, TIM6 0x4000_1000, TIM7 0x4000_1400, TIM15 0x4001_4000,
// TIM16 0x4001_4400; the offsets are common to the general-purpose and basic timers.
constexpr std::uint32_t TIM2 = 0x4000'0000, TIM6 = 0x4000'1000, TIM7 = 0x4000'1400, TIM15 = 0x4001'4000,
                        TIM16 = 0x4001'4400;
// Offsets to add to a timer's base. The compare registers are 4 bytes apart, so channel n is at
// TIM_CCR1 + 4 * (n - 1), which puts channel 4 at 0x40. An offset listed here does not mean that
// each timer has the register: the basic timers TIM6 and TIM7 have no compare channels.
constexpr std::uint32_t TIM_CR1 = 0x00, TIM_CR2 = 0x04, TIM_SMCR = 0x08, TIM_DIER = 0x0C, TIM_SR = 0x10, TIM_EGR = 0x14,
                        TIM_CCMR1 = 0x18, TIM_CCMR2 = 0x1C, TIM_CCER = 0x20, TIM_CNT = 0x24, TIM_PSC = 0x28,
                        TIM_ARR = 0x2C, TIM_RCR = 0x30, TIM_CCR1 = 0x34, TIM_CCR2 = 0x38, TIM_CCR3 = 0x3C,
                        TIM_CCR4 = 0x40, TIM_BDTR = 0x44;
// Port bases, 0x400 apart; a register's address is the base plus one of the offsets that follow.
constexpr std::uint32_t GPIOA = 0x4800'0000, GPIOB = 0x4800'0400;
// These offsets carry no GPIO prefix, so a using-directive for this namespace brings in short
// names such as IDR and ODR. MODER and PUPDR hold two bits per pin: in GPIOB's reset value
// 0xFFFF'FEBF, bits 7:6 and 9:8 are 10, which leaves PB3 and PB4 in alternate function and the
// other pins analog, and PUPDR 0x100 gives PB4 a pull-up.
constexpr std::uint32_t MODER = 0x00, OTYPER = 0x04, OSPEEDR = 0x08, PUPDR = 0x0C, IDR = 0x10, ODR = 0x14, BSRR = 0x18,
                        LCKR = 0x1C, AFRL = 0x20, AFRH = 0x24, BRR = 0x28;
constexpr std::uint32_t SYSCFG = 0x4001'0000, SYSCFG_CFGR1 = SYSCFG + 0x04, SYSCFG_EXTICR3 = SYSCFG + 0x10,
                        SYSCFG_SCSR = SYSCFG + 0x18, SYSCFG_SWPR = SYSCFG + 0x20;
constexpr std::uint32_t EXTI = 0x4001'0400, EXTI_IMR1 = EXTI + 0x00, EXTI_EMR1 = EXTI + 0x04, EXTI_RTSR1 = EXTI + 0x08,
                        EXTI_FTSR1 = EXTI + 0x0C, EXTI_SWIER1 = EXTI + 0x10, EXTI_PR1 = EXTI + 0x14,
                        EXTI_IMR2 = EXTI + 0x20;
// CCR lies far from the rest, at 0x308, because it belongs to the common ADC registers; the table
// still lists it under "ADC1". TR1 resets to 0x0FFF'0000, a high threshold of 0xFFF over a low one
// of 0, so the watchdog window spans the full range of a 12-bit result.
constexpr std::uint32_t ADC = 0x5004'0000, ADC_ISR = ADC + 0x00, ADC_IER = ADC + 0x04, ADC_CR = ADC + 0x08,
                        ADC_CFGR = ADC + 0x0C, ADC_CFGR2 = ADC + 0x10, ADC_SMPR1 = ADC + 0x14, ADC_TR1 = ADC + 0x20,
                        ADC_TR2 = ADC + 0x24, ADC_SQR1 = ADC + 0x30, ADC_DR = ADC + 0x40, ADC_JSQR = ADC + 0x4C,
                        ADC_AWD2CR = ADC + 0xA0, ADC_CALFACT = ADC + 0xB4, ADC_CCR = ADC + 0x308;
// The width of an access to DR matters: with 8-bit frames, a 16-bit write queues two frames and a
// byte write queues one. The frame size field in CR2 holds the size less one, so the 7 in 0x0700
// means 8 bits.
constexpr std::uint32_t SPI1 = 0x4001'3000, SPI1_CR1 = SPI1 + 0x00, SPI1_CR2 = SPI1 + 0x04, SPI1_SR = SPI1 + 0x08,
                        SPI1_DR = SPI1 + 0x0C, SPI1_CRCPR = SPI1 + 0x10;
// Received and transmitted data have separate registers, RDR and TDR. ISR is read-only: flags such
// as the overrun error are cleared by writing to ICR.
constexpr std::uint32_t USART2 = 0x4000'4400, USART2_CR1 = USART2 + 0x00, USART2_CR2 = USART2 + 0x04,
                        USART2_CR3 = USART2 + 0x08, USART2_BRR = USART2 + 0x0C, USART2_RQR = USART2 + 0x18,
                        USART2_ISR = USART2 + 0x1C, USART2_ICR = USART2 + 0x20, USART2_RDR = USART2 + 0x24,
                        USART2_TDR = USART2 + 0x28;

// ---- Values after reset ----
struct ResetValue {
  // A label only; the lookup below does not use it.
  const char* block;
  // Names a row only together with the block: "CR1" occurs under PWR, SPI1, USART2 and TIM2.
  const char* reg;
  // The absolute address, base included, and the key for reset_value(). Keep it unique, since a
  // second row with the same address would never be found.
  std::uint32_t address;
  // The whole 32-bit word expected after reset, even where the register's fields are narrower.
  std::uint32_t value;
};

// GPIOA MODER: the sheet's 0xABFF_FFFF (PA13..PA15 are the debug pins).
inline constexpr ResetValue kResetValues[] = {
    {"SysTick", "CTRL", SYSTICK_CTRL, 0},
    {"NVIC", "ISER0", NVIC_ISER0, 0},
    {"NVIC", "ISPR0", NVIC_ISPR0, 0},
    {"NVIC", "IPR0", NVIC_IPR0, 0},
    {"SCB", "CPUID", SCB_CPUID, 0x410F'C241},  // Cortex-M4 r0p1
    {"SCB", "ICSR", SCB_ICSR, 0},
    {"SCB", "VTOR", SCB_VTOR, 0},
    {"SCB", "AIRCR", SCB_AIRCR, 0xFA05'0000},
    {"SCB", "SCR", SCB_SCR, 0},
    {"SCB", "CCR", SCB_CCR, 0x0000'0200},  // STKALIGN
    {"SCB", "SHPR1", SCB_SHPR1, 0},
    {"SCB", "SHPR2", SCB_SHPR2, 0},
    {"SCB", "SHPR3", SCB_SHPR3, 0},
    {"SCB", "SHCSR", SCB_SHCSR, 0},
    {"SCB", "CFSR", SCB_CFSR, 0},
    {"SCB", "HFSR", SCB_HFSR, 0},
    {"SCB", "CPACR", SCB_CPACR, 0},
    {"FPU", "FPCCR", FPU_FPCCR, 0xC000'0000},  // ASPEN | LSPEN
    {"FPU", "FPDSCR", FPU_FPDSCR, 0},
    {"FPU", "MVFR0", FPU_MVFR0, 0x1011'0021},
    {"FPU", "MVFR1", FPU_MVFR1, 0x1100'0011},
    {"RCC", "CR", RCC_CR, 0x0000'0063},
    {"RCC", "CFGR", RCC_CFGR, 0},
    {"RCC", "PLLCFGR", RCC_PLLCFGR, 0x0000'1000},
    {"RCC", "PLLSAI1CFGR", RCC_PLLSAI1CFGR, 0x0000'1000},
    {"RCC", "CIER", RCC_CIER, 0},
    {"RCC", "CIFR", RCC_CIFR, 0},
    {"RCC", "AHB1ENR", RCC_AHB1ENR, 0x0000'0100},  // FLASHEN
    {"RCC", "CCIPR", RCC_CCIPR, 0},
    {"RCC", "BDCR", RCC_BDCR, 0},
    {"RCC", "CSR", RCC_CSR, 0x0C00'0600},
    {"FLASH", "ACR", FLASH_ACR, 0x0000'0600},
    {"FLASH", "CR", FLASH_CR, 0xC000'0000},
    {"PWR", "CR1", PWR_CR1, 0x0000'0200},
    {"PWR", "CR3", PWR_CR3, 0x0000'8000},
    {"PWR", "SR2", PWR_SR2, 0},
    {"PWR", "PUCRA", PWR_PUCRA, 0},
    {"PWR", "PUCRH", PWR_PUCRH, 0},
    {"PWR", "PDCRH", PWR_PDCRH, 0},
    {"GPIOA", "MODER", GPIOA + MODER, 0xABFF'FFFF},
    {"GPIOA", "OSPEEDR", GPIOA + OSPEEDR, 0x0C00'0000},
    {"GPIOA", "PUPDR", GPIOA + PUPDR, 0x6400'0000},
    {"GPIOA", "ODR", GPIOA + ODR, 0},
    {"GPIOA", "AFRH", GPIOA + AFRH, 0},
    {"GPIOB", "MODER", GPIOB + MODER, 0xFFFF'FEBF},
    {"GPIOB", "PUPDR", GPIOB + PUPDR, 0x0000'0100},
    {"SYSCFG", "CFGR1", SYSCFG_CFGR1, 0x7C00'0001},
    {"SYSCFG", "EXTICR3", SYSCFG_EXTICR3, 0},
    {"EXTI", "IMR1", EXTI_IMR1, 0xFF82'0000},
    {"EXTI", "RTSR1", EXTI_RTSR1, 0},
    {"EXTI", "PR1", EXTI_PR1, 0},
    {"EXTI", "IMR2", EXTI_IMR2, 0x0000'0087},
    {"ADC1", "ISR", ADC_ISR, 0},
    {"ADC1", "CR", ADC_CR, 0x2000'0000},  // deep power-down
    {"ADC1", "CFGR", ADC_CFGR, 0x8000'0000},
    {"ADC1", "TR1", ADC_TR1, 0x0FFF'0000},
    {"ADC1", "TR2", ADC_TR2, 0x00FF'0000},
    {"ADC1", "CCR", ADC_CCR, 0},
    {"SPI1", "CR1", SPI1_CR1, 0},
    {"SPI1", "CR2", SPI1_CR2, 0x0700},  // 8-bit frames
    {"SPI1", "SR", SPI1_SR, 0x0002},    // TXE
    {"SPI1", "CRCPR", SPI1_CRCPR, 0x0007},
    {"USART2", "CR1", USART2_CR1, 0},
    {"USART2", "BRR", USART2_BRR, 0},
    {"USART2", "ISR", USART2_ISR, 0x0200'00C0},  // TXE, TC, TCBGT
    {"RTC", "TR", RTC_TR, 0},
    {"RTC", "DR", RTC_DR, 0x0000'2101},  // Monday, 1 January 2000
    {"RTC", "CR", RTC_CR, 0},
    {"RTC", "ISR", RTC_ISR, 0x0000'0007},    // ALRAWF, ALRBWF, WUTWF
    {"RTC", "PRER", RTC_PRER, 0x007F'00FF},  // PREDIV_A 127, PREDIV_S 255
    {"RTC", "WUTR", RTC_WUTR, 0x0000'FFFF},
    {"RTC", "ALRMAR", RTC_ALRMAR, 0},
    {"RTC", "BKP0R", RTC_BKP0R, 0},
    {"RTC", "BKP31R", RTC_BKP31R, 0},
    {"LPTIM1", "ISR", LPTIM1 + LPTIM_ISR, 0},
    {"LPTIM1", "CFGR", LPTIM1 + LPTIM_CFGR, 0},
    {"LPTIM1", "ARR", LPTIM1 + LPTIM_ARR, 0x0000'0001},
    {"LPTIM2", "ARR", LPTIM2 + LPTIM_ARR, 0x0000'0001},
    {"LPTIM2", "CNT", LPTIM2 + LPTIM_CNT, 0},
    {"IWDG", "PR", IWDG_PR, 0},
    {"IWDG", "RLR", IWDG_RLR, 0x0000'0FFF},
    {"IWDG", "SR", IWDG_SR, 0},
    {"IWDG", "WINR", IWDG_WINR, 0x0000'0FFF},
    {"TIM2", "CR1", TIM2 + TIM_CR1, 0},
    {"TIM2", "SR", TIM2 + TIM_SR, 0},
    {"TIM2", "CNT", TIM2 + TIM_CNT, 0},
    {"TIM2", "ARR", TIM2 + TIM_ARR, 0xFFFF'FFFF},  // 32 bits
    {"TIM2", "CCR4", TIM2 + TIM_CCR4, 0},
    {"TIM6", "ARR", TIM6 + TIM_ARR, 0x0000'FFFF},
    {"TIM7", "PSC", TIM7 + TIM_PSC, 0},
    {"TIM15", "ARR", TIM15 + TIM_ARR, 0x0000'FFFF},
    {"TIM15", "RCR", TIM15 + TIM_RCR, 0},
    {"TIM16", "BDTR", TIM16 + TIM_BDTR, 0},
    {"TIM16", "CCMR1", TIM16 + TIM_CCMR1, 0},
};

// The table's value for `address` (a test of one block's own reset uses the same rows).
constexpr std::uint32_t reset_value(std::uint32_t address) {
  // A linear scan that stops at the first match, simple enough to run at compile time as well.
  for (const auto& r : kResetValues)
    if (r.address == address) return r.value;
  // A missing row must not look like a reset value of 0, which many rows hold. In a constant
  // expression, reaching this throw stops compilation; at run time it throws a const char*, which
  // a handler for std::exception does not catch.
  throw "no reset value on the sheet for this address";
}

}  // namespace sheet
