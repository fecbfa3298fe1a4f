// Early system set-up, run by Reset_Handler before RAM is initialised (so: registers only, never a
// variable), and the clock figures the hardware layer reads.
#include "system_stm32l4xx.h"

#include "stm32l432xx.h"

extern "C" {

uint32_t SystemCoreClock = 4000000u;  // MSI range 6 after reset

// Right shifts for the AHB prescaler codes 0..15 and the APB codes 0..7.
const uint8_t AHBPrescTable[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
const uint8_t APBPrescTable[8] = {0, 0, 0, 0, 1, 2, 3, 4};
// MSI frequency in Hz for ranges 0..11.
const uint32_t MSIRangeTable[12] = {100000u,  200000u,  400000u,   800000u,   1000000u,  2000000u,
                                    4000000u, 8000000u, 16000000u, 24000000u, 32000000u, 48000000u};

void SystemInit(void)
{
    // FPU: full access to CP10 and CP11; main uses floating point from its first instruction.
    SCB->CPACR = SCB->CPACR | SCB_CPACR_CP10_CP11_FULL;
    __DSB();
    __ISB();

    // Back to the reset clock state: MSI on and selected, prescalers 1, no MCO.
    RCC->CR = RCC->CR | RCC_CR_MSION;
    RCC->CFGR = 0u;
    // HSE, clock security, PLL, PLLSAI1 (and bit 28) off.
    RCC->CR = RCC->CR & 0xEAF6FFFFu;
    RCC->PLLCFGR = RCC_PLLCFGR_RESET;
    RCC->CR = RCC->CR & ~RCC_CR_HSEBYP;
    RCC->CIER = 0u;

    SCB->VTOR = FLASH_BASE | VECT_TAB_OFFSET;
}

}  // extern "C"
