// Our own implementation of the vendor layer's clock tree operations: MSI and main PLL, bus clocks and flash latency,
// peripheral kernel clocks with PLLSAI1, bus clock enables, the backup domain's LSE and clock selections; regulator
// voltage range.
#pragma once

#include "stm32l4xx_hal_def.h"

// ---- oscillators ---------------------------------------------------------------------------------
inline constexpr uint32_t RCC_OSCILLATORTYPE_NONE = 0x00u;
inline constexpr uint32_t RCC_OSCILLATORTYPE_HSE = 0x01u;
inline constexpr uint32_t RCC_OSCILLATORTYPE_HSI = 0x02u;
inline constexpr uint32_t RCC_OSCILLATORTYPE_LSE = 0x04u;
inline constexpr uint32_t RCC_OSCILLATORTYPE_LSI = 0x08u;
inline constexpr uint32_t RCC_OSCILLATORTYPE_MSI = 0x10u;
inline constexpr uint32_t RCC_OSCILLATORTYPE_HSI48 = 0x20u;

inline constexpr uint32_t RCC_MSI_OFF = 0u;
inline constexpr uint32_t RCC_MSI_ON = 1u;
inline constexpr uint32_t RCC_MSICALIBRATION_DEFAULT = 0u;
// MSI range codes as they stand in RCC_CR.MSIRANGE (0 = 100 kHz ... 6 = 4 MHz ... 11 = 48 MHz).
inline constexpr uint32_t RCC_MSIRANGE_0 = 0u << RCC_CR_MSIRANGE_Pos;
inline constexpr uint32_t RCC_MSIRANGE_4 = 4u << RCC_CR_MSIRANGE_Pos;
inline constexpr uint32_t RCC_MSIRANGE_6 = 6u << RCC_CR_MSIRANGE_Pos;
inline constexpr uint32_t RCC_MSIRANGE_7 = 7u << RCC_CR_MSIRANGE_Pos;
inline constexpr uint32_t RCC_MSIRANGE_11 = 11u << RCC_CR_MSIRANGE_Pos;

inline constexpr uint32_t RCC_PLL_NONE = 0u;
inline constexpr uint32_t RCC_PLL_OFF = 1u;
inline constexpr uint32_t RCC_PLL_ON = 2u;

// PLL input source codes as they stand in RCC_PLLCFGR.PLLSRC.
inline constexpr uint32_t RCC_PLLSOURCE_NONE = 0u;
inline constexpr uint32_t RCC_PLLSOURCE_MSI = 1u;
inline constexpr uint32_t RCC_PLLSOURCE_HSI = 2u;
inline constexpr uint32_t RCC_PLLSOURCE_HSE = 3u;

// Output dividers by value.
inline constexpr uint32_t RCC_PLLP_DIV7 = 7u;
inline constexpr uint32_t RCC_PLLP_DIV17 = 17u;
inline constexpr uint32_t RCC_PLLQ_DIV2 = 2u;
inline constexpr uint32_t RCC_PLLQ_DIV4 = 4u;
inline constexpr uint32_t RCC_PLLQ_DIV6 = 6u;
inline constexpr uint32_t RCC_PLLQ_DIV8 = 8u;
inline constexpr uint32_t RCC_PLLR_DIV2 = 2u;
inline constexpr uint32_t RCC_PLLR_DIV4 = 4u;
inline constexpr uint32_t RCC_PLLR_DIV6 = 6u;
inline constexpr uint32_t RCC_PLLR_DIV8 = 8u;

struct RCC_PLLInitTypeDef {
    uint32_t PLLState;   // RCC_PLL_NONE / OFF / ON
    uint32_t PLLSource;  // RCC_PLLSOURCE_*
    uint32_t PLLM;       // 1..8
    uint32_t PLLN;       // 8..86
    uint32_t PLLP;       // 7 or 17
    uint32_t PLLQ;       // 2, 4, 6, 8
    uint32_t PLLR;       // 2, 4, 6, 8
};

struct RCC_OscInitTypeDef {
    uint32_t OscillatorType;  // RCC_OSCILLATORTYPE_* ORed; only MSI is handled by this layer
    uint32_t HSEState;
    uint32_t LSEState;
    uint32_t HSIState;
    uint32_t HSICalibrationValue;
    uint32_t LSIState;
    uint32_t MSIState;
    uint32_t MSICalibrationValue;  // 0..255 trim
    uint32_t MSIClockRange;        // RCC_MSIRANGE_*
    uint32_t HSI48State;
    RCC_PLLInitTypeDef PLL;
};

// ---- bus clocks ----------------------------------------------------------------------------------
inline constexpr uint32_t RCC_CLOCKTYPE_SYSCLK = 0x1u;
inline constexpr uint32_t RCC_CLOCKTYPE_HCLK = 0x2u;
inline constexpr uint32_t RCC_CLOCKTYPE_PCLK1 = 0x4u;
inline constexpr uint32_t RCC_CLOCKTYPE_PCLK2 = 0x8u;

// SYSCLK source codes as they stand in RCC_CFGR.SW.
inline constexpr uint32_t RCC_SYSCLKSOURCE_MSI = 0u;
inline constexpr uint32_t RCC_SYSCLKSOURCE_HSI = 1u;
inline constexpr uint32_t RCC_SYSCLKSOURCE_HSE = 2u;
inline constexpr uint32_t RCC_SYSCLKSOURCE_PLLCLK = 3u;

// AHB divider codes of RCC_CFGR.HPRE, APB codes of PPRE1/PPRE2 (unshifted).
inline constexpr uint32_t RCC_SYSCLK_DIV1 = 0x0u;
inline constexpr uint32_t RCC_SYSCLK_DIV2 = 0x8u;
inline constexpr uint32_t RCC_SYSCLK_DIV4 = 0x9u;
inline constexpr uint32_t RCC_HCLK_DIV1 = 0x0u;
inline constexpr uint32_t RCC_HCLK_DIV2 = 0x4u;
inline constexpr uint32_t RCC_HCLK_DIV4 = 0x5u;
inline constexpr uint32_t RCC_HCLK_DIV8 = 0x6u;
inline constexpr uint32_t RCC_HCLK_DIV16 = 0x7u;

struct RCC_ClkInitTypeDef {
    uint32_t ClockType;  // RCC_CLOCKTYPE_* ORed
    uint32_t SYSCLKSource;
    uint32_t AHBCLKDivider;
    uint32_t APB1CLKDivider;
    uint32_t APB2CLKDivider;
};

// ---- peripheral kernel clocks --------------------------------------------------------------------
inline constexpr uint32_t RCC_PERIPHCLK_USART2 = 0x00000002u;
inline constexpr uint32_t RCC_PERIPHCLK_ADC = 0x00004000u;

// Codes as they stand in RCC_CCIPR.USART2SEL and ADCSEL.
inline constexpr uint32_t RCC_USART2CLKSOURCE_PCLK1 = 0u;
inline constexpr uint32_t RCC_USART2CLKSOURCE_SYSCLK = 1u;
inline constexpr uint32_t RCC_USART2CLKSOURCE_HSI = 2u;
inline constexpr uint32_t RCC_USART2CLKSOURCE_LSE = 3u;
inline constexpr uint32_t RCC_ADCCLKSOURCE_NONE = 0u;
inline constexpr uint32_t RCC_ADCCLKSOURCE_PLLSAI1 = 1u;
inline constexpr uint32_t RCC_ADCCLKSOURCE_SYSCLK = 3u;

// PLLSAI1 outputs (enable bits of RCC_PLLSAI1CFGR).
inline constexpr uint32_t RCC_PLLSAI1_SAI1CLK = RCC_PLLSAI1CFGR_PLLSAI1PEN;
inline constexpr uint32_t RCC_PLLSAI1_48M2CLK = RCC_PLLSAI1CFGR_PLLSAI1QEN;
inline constexpr uint32_t RCC_PLLSAI1_ADC1CLK = RCC_PLLSAI1CFGR_PLLSAI1REN;

struct RCC_PLLSAI1InitTypeDef {
    uint32_t PLLSAI1Source;  // must equal the main PLL's source
    uint32_t PLLSAI1M;       // must equal the main PLL's M (the part shares one M divider)
    uint32_t PLLSAI1N;
    uint32_t PLLSAI1P;
    uint32_t PLLSAI1Q;
    uint32_t PLLSAI1R;
    uint32_t PLLSAI1ClockOut;  // RCC_PLLSAI1_* ORed
};

struct RCC_PeriphCLKInitTypeDef {
    uint32_t PeriphClockSelection;  // RCC_PERIPHCLK_* ORed; only USART2 and ADC are handled
    RCC_PLLSAI1InitTypeDef PLLSAI1;
    uint32_t Usart1ClockSelection;
    uint32_t Usart2ClockSelection;
    uint32_t Lpuart1ClockSelection;
    uint32_t I2c1ClockSelection;
    uint32_t I2c3ClockSelection;
    uint32_t Lptim1ClockSelection;
    uint32_t Lptim2ClockSelection;
    uint32_t Sai1ClockSelection;
    uint32_t UsbClockSelection;
    uint32_t RngClockSelection;
    uint32_t AdcClockSelection;
    uint32_t Swpmi1ClockSelection;
    uint32_t RTCClockSelection;
};

// ---- flash latency and regulator -------------------------------------------------------------------
inline constexpr uint32_t FLASH_LATENCY_0 = FLASH_ACR_LATENCY_0WS;
inline constexpr uint32_t FLASH_LATENCY_1 = FLASH_ACR_LATENCY_1WS;
inline constexpr uint32_t FLASH_LATENCY_2 = FLASH_ACR_LATENCY_2WS;
inline constexpr uint32_t FLASH_LATENCY_3 = FLASH_ACR_LATENCY_3WS;
inline constexpr uint32_t FLASH_LATENCY_4 = FLASH_ACR_LATENCY_4WS;

inline constexpr uint32_t PWR_REGULATOR_VOLTAGE_SCALE1 = PWR_CR1_VOS_0;
inline constexpr uint32_t PWR_REGULATOR_VOLTAGE_SCALE2 = PWR_CR1_VOS_1;

// ---- bus clock enables: set the bit, read it back once so the clock is running before use --------
namespace hal_detail {
inline void enable_clock(volatile uint32_t& enr, uint32_t bit)
{
    enr = enr | bit;
    const uint32_t settled = enr & bit;
    (void)settled;
}
}  // namespace hal_detail

inline void __HAL_RCC_GPIOA_CLK_ENABLE()
{
    hal_detail::enable_clock(RCC->AHB2ENR, RCC_AHB2ENR_GPIOAEN);
}
inline void __HAL_RCC_GPIOB_CLK_ENABLE()
{
    hal_detail::enable_clock(RCC->AHB2ENR, RCC_AHB2ENR_GPIOBEN);
}
inline void __HAL_RCC_ADC_CLK_ENABLE()
{
    hal_detail::enable_clock(RCC->AHB2ENR, RCC_AHB2ENR_ADCEN);
}
inline void __HAL_RCC_SPI1_CLK_ENABLE()
{
    hal_detail::enable_clock(RCC->APB2ENR, RCC_APB2ENR_SPI1EN);
}
inline void __HAL_RCC_SYSCFG_CLK_ENABLE()
{
    hal_detail::enable_clock(RCC->APB2ENR, RCC_APB2ENR_SYSCFGEN);
}
inline void __HAL_RCC_USART2_CLK_ENABLE()
{
    hal_detail::enable_clock(RCC->APB1ENR1, RCC_APB1ENR1_USART2EN);
}
inline void __HAL_RCC_PWR_CLK_ENABLE()
{
    hal_detail::enable_clock(RCC->APB1ENR1, RCC_APB1ENR1_PWREN);
}

// The same in reverse: the clock off while the block is not used (its registers keep their values).
inline void __HAL_RCC_GPIOA_CLK_DISABLE()
{
    RCC->AHB2ENR = RCC->AHB2ENR & ~RCC_AHB2ENR_GPIOAEN;
}
inline void __HAL_RCC_GPIOB_CLK_DISABLE()
{
    RCC->AHB2ENR = RCC->AHB2ENR & ~RCC_AHB2ENR_GPIOBEN;
}
inline void __HAL_RCC_ADC_CLK_DISABLE()
{
    RCC->AHB2ENR = RCC->AHB2ENR & ~RCC_AHB2ENR_ADCEN;
}
inline void __HAL_RCC_SPI1_CLK_DISABLE()
{
    RCC->APB2ENR = RCC->APB2ENR & ~RCC_APB2ENR_SPI1EN;
}
inline void __HAL_RCC_USART2_CLK_DISABLE()
{
    RCC->APB1ENR1 = RCC->APB1ENR1 & ~RCC_APB1ENR1_USART2EN;
}
inline void __HAL_RCC_RTCAPB_CLK_ENABLE()
{
    hal_detail::enable_clock(RCC->APB1ENR1, RCC_APB1ENR1_RTCAPBEN);
}
inline void __HAL_RCC_LPTIM1_CLK_ENABLE()
{
    hal_detail::enable_clock(RCC->APB1ENR1, RCC_APB1ENR1_LPTIM1EN);
}
inline void __HAL_RCC_LPTIM1_CLK_DISABLE()
{
    RCC->APB1ENR1 = RCC->APB1ENR1 & ~RCC_APB1ENR1_LPTIM1EN;
}

// ---- the backup domain's oscillator and clock selections (PWR_CR1.DBP first) ---------------------
inline constexpr uint32_t RCC_LSE_OFF = 0u;
inline constexpr uint32_t RCC_LSE_ON = RCC_BDCR_LSEON;
inline constexpr uint32_t RCC_LSEDRIVE_LOW = 0u << RCC_BDCR_LSEDRV_Pos;
inline constexpr uint32_t RCC_LSEDRIVE_MEDIUMLOW = 1u << RCC_BDCR_LSEDRV_Pos;
inline constexpr uint32_t RCC_LSEDRIVE_MEDIUMHIGH = 2u << RCC_BDCR_LSEDRV_Pos;
inline constexpr uint32_t RCC_LSEDRIVE_HIGH = 3u << RCC_BDCR_LSEDRV_Pos;
inline constexpr uint32_t RCC_RTCCLKSOURCE_LSE = 1u << RCC_BDCR_RTCSEL_Pos;
inline constexpr uint32_t RCC_RTCCLKSOURCE_LSI = 2u << RCC_BDCR_RTCSEL_Pos;
inline constexpr uint32_t RCC_LPTIM1CLKSOURCE_PCLK = 0u << RCC_CCIPR_LPTIM1SEL_Pos;
inline constexpr uint32_t RCC_LPTIM1CLKSOURCE_LSI = 1u << RCC_CCIPR_LPTIM1SEL_Pos;
inline constexpr uint32_t RCC_LPTIM1CLKSOURCE_LSE = 3u << RCC_CCIPR_LPTIM1SEL_Pos;
// Flags for __HAL_RCC_GET_FLAG: the register (1 CR, 2 BDCR, 3 CSR) and the bit.
inline constexpr uint32_t RCC_FLAG_LSERDY = (2u << 5) | 1u;
inline constexpr uint32_t RCC_FLAG_IWDGRST = (3u << 5) | 29u;

inline void __HAL_RCC_LSE_CONFIG(uint32_t state)
{
    RCC->BDCR = (RCC->BDCR & ~RCC_BDCR_LSEON) | (state & RCC_BDCR_LSEON);
}
inline void __HAL_RCC_LSEDRIVE_CONFIG(uint32_t drive)
{
    RCC->BDCR = (RCC->BDCR & ~RCC_BDCR_LSEDRV_Msk) | (drive & RCC_BDCR_LSEDRV_Msk);
}
// The RTC's clock is chosen once (a backup domain reset changes it again).
inline void __HAL_RCC_RTC_CONFIG(uint32_t source)
{
    RCC->BDCR = (RCC->BDCR & ~RCC_BDCR_RTCSEL_Msk) | (source & RCC_BDCR_RTCSEL_Msk);
}
inline void __HAL_RCC_RTC_ENABLE()
{
    RCC->BDCR = RCC->BDCR | RCC_BDCR_RTCEN;
}
inline void __HAL_RCC_LPTIM1_CONFIG(uint32_t source)
{
    RCC->CCIPR = (RCC->CCIPR & ~RCC_CCIPR_LPTIM1SEL_Msk) | (source & RCC_CCIPR_LPTIM1SEL_Msk);
}
inline bool __HAL_RCC_GET_FLAG(uint32_t flag)
{
    const uint32_t reg = flag >> 5;
    const uint32_t value = reg == 1u ? RCC->CR : reg == 2u ? RCC->BDCR : RCC->CSR;
    return ((value >> (flag & 31u)) & 1u) != 0u;
}
inline void __HAL_RCC_CLEAR_RESET_FLAGS()
{
    RCC->CSR = RCC->CSR | RCC_CSR_RMVF;
}

// ---- frequency arithmetic, pure so that it can be checked on the host ----------------------------
namespace hal_clock {
// SYSCLK from the PLL R output: input / M * N / R. The VCO stays below 344 MHz, so 32 bits suffice.
constexpr uint32_t pll_r_output(uint32_t input_hz, uint32_t m, uint32_t n, uint32_t r)
{
    return (m == 0u || r == 0u) ? 0u : input_hz / m * n / r;
}
// Flash wait states the part needs for an HCLK in a voltage range (1 or 2).
constexpr uint32_t flash_latency_for(uint32_t hclk_hz, uint32_t vos_range)
{
    if (vos_range == 1u) {
        return hclk_hz <= 16000000u   ? 0u
               : hclk_hz <= 32000000u ? 1u
               : hclk_hz <= 48000000u ? 2u
               : hclk_hz <= 64000000u ? 3u
                                      : 4u;
    }
    return hclk_hz <= 6000000u    ? 0u
           : hclk_hz <= 12000000u ? 1u
           : hclk_hz <= 18000000u ? 2u
           : hclk_hz <= 26000000u ? 3u
                                  : 4u;
}
static_assert(pll_r_output(4000000u, 1, 40, 2) == 80000000u);
static_assert(pll_r_output(4000000u, 1, 16, 2) == 32000000u);
static_assert(flash_latency_for(80000000u, 1) == 4u);
static_assert(flash_latency_for(4000000u, 1) == 0u);
}  // namespace hal_clock

extern "C" {
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct);
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency);
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* PeriphClkInit);
uint32_t HAL_RCC_GetSysClockFreq(void);
uint32_t HAL_RCC_GetHCLKFreq(void);
uint32_t HAL_RCC_GetPCLK1Freq(void);
uint32_t HAL_RCC_GetPCLK2Freq(void);
HAL_StatusTypeDef HAL_PWREx_ControlVoltageScaling(uint32_t VoltageScaling);
uint32_t HAL_PWREx_GetVoltageRange(void);
}
