// Clock tree: MSI, main PLL, bus clocks with flash latency, kernel clocks with PLLSAI1, and the
// regulator range. Every change of HCLK updates SystemCoreClock and re-times the tick.
#include "hal_wait.h"
#include "stm32l4xx_hal.h"

namespace {

constexpr uint32_t kHsiHz = 16000000u;
constexpr uint32_t kHseHz = 8000000u;  // no crystal is fitted; the figure only keeps the arithmetic defined
constexpr uint32_t kOscTimeoutMs = 2u;
constexpr uint32_t kPllTimeoutMs = 2u;
constexpr uint32_t kClockSwitchTimeoutMs = 5000u;
constexpr uint32_t kVoltageSettleUs = 50u;
constexpr uint32_t kMaxFlashLatency = FLASH_LATENCY_4;

// Masks are in register position, so the result is the field's bare code, ready to compare with
// the HAL constants or to index a table.
uint32_t field(uint32_t reg, uint32_t mask, uint32_t pos)
{
    return (reg & mask) >> pos;
}

// MSIRGSEL tells which register holds the range in force: CR once software has chosen one, CSR's
// standby range until then. Codes above 11 are clamped because the range table has twelve entries,
// 0 to 11.
uint32_t msi_range_code()
{
    const uint32_t cr = RCC->CR;
    const uint32_t code = (cr & RCC_CR_MSIRGSEL) != 0u ? field(cr, RCC_CR_MSIRANGE_Msk, RCC_CR_MSIRANGE_Pos)
                                                       : field(RCC->CSR, RCC_CSR_MSISRANGE_Msk, RCC_CSR_MSISRANGE_Pos);
    return code < 12u ? code : 11u;
}

uint32_t msi_hz_for_code(uint32_t code)
{
    return MSIRangeTable[code < 12u ? code : 11u];
}

// A PLL with no source selected gives 0 Hz, so a frequency derived from it cannot pass for a real
// one.
uint32_t pll_input_hz(uint32_t source)
{
    switch (source) {
        case RCC_PLLSOURCE_MSI: return msi_hz_for_code(msi_range_code());
        case RCC_PLLSOURCE_HSI: return kHsiHz;
        case RCC_PLLSOURCE_HSE: return kHseHz;
        default: return 0u;
    }
}

// Gives the range as the plain number 1 or 2 that the latency calculation takes, unlike
// HAL_PWREx_GetVoltageRange, which returns the raw VOS bits. Anything but scale 2 counts as range
// 1.
uint32_t voltage_range()
{
    return (PWR->CR1 & PWR_CR1_VOS_Msk) == PWR_REGULATOR_VOLTAGE_SCALE2 ? 2u : 1u;
}

uint32_t flash_latency()
{
    return FLASH->ACR & FLASH_ACR_LATENCY_Msk;
}

// Only the latency field changes; prefetch and caches stay as they are.
bool set_flash_latency(uint32_t wait_states)
{
    // wait_states is ORed in unmasked, so it must fit the latency field. The read-back tells the
    // caller whether the flash took the value; the clock must not be raised until it has.
    FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY_Msk) | wait_states;
    return flash_latency() == wait_states;
}

bool divider_2468(uint32_t value)
{
    return value == 2u || value == 4u || value == 6u || value == 8u;
}

// The table holds shift counts, not divisors: HPRE code 8 maps to a shift of 1, so 80 MHz becomes
// 40 MHz, and codes below 8 leave the clock undivided.
uint32_t hclk_from_sysclk(uint32_t sysclk)
{
    return sysclk >> AHBPrescTable[field(RCC->CFGR, RCC_CFGR_HPRE_Msk, RCC_CFGR_HPRE_Pos)];
}

// Works from the registers as they stand, so it has to run after the clock change. SystemCoreClock
// is stored before HAL_InitTick so that the tick is set up with the new HCLK, and uwTickPrio keeps
// the tick's interrupt priority as it was.
HAL_StatusTypeDef retime_tick()
{
    SystemCoreClock = hclk_from_sysclk(HAL_RCC_GetSysClockFreq());
    return HAL_InitTick(uwTickPrio);
}

// range is already in register position and is only masked, while trim is a plain number that is
// shifted into its field. MSIRGSEL is set because the CR range has no effect while the bit is
// clear.
void apply_msi_range(uint32_t range, uint32_t trim)
{
    RCC->CR = RCC->CR | RCC_CR_MSIRGSEL;
    RCC->CR = (RCC->CR & ~RCC_CR_MSIRANGE_Msk) | (range & RCC_CR_MSIRANGE_Msk);
    RCC->ICSCR = (RCC->ICSCR & ~RCC_ICSCR_MSITRIM_Msk) | ((trim << RCC_ICSCR_MSITRIM_Pos) & RCC_ICSCR_MSITRIM_Msk);
}

// Takes one of two paths. When MSI feeds the core, directly or through the main PLL, it is retuned
// while running and the tick is timed again; otherwise it can be started or stopped freely and
// HCLK is not affected.
HAL_StatusTypeDef config_msi(const RCC_OscInitTypeDef& osc)
{
    // SWS reports the source the hardware really uses; SW would show just the one last requested.
    const uint32_t sws = field(RCC->CFGR, RCC_CFGR_SWS_Msk, RCC_CFGR_SWS_Pos);
    const uint32_t pll_source = field(RCC->PLLCFGR, RCC_PLLCFGR_PLLSRC_Msk, RCC_PLLCFGR_PLLSRC_Pos);
    const bool msi_drives_core =
        sws == RCC_SYSCLKSOURCE_MSI || (sws == RCC_SYSCLKSOURCE_PLLCLK && pll_source == RCC_PLLSOURCE_MSI);
    const uint32_t new_code = field(osc.MSIClockRange, RCC_CR_MSIRANGE_Msk, RCC_CR_MSIRANGE_Pos);
    // The field is four bits wide but the ranges end at code 11; a bad code is refused before any
    // register is written.
    if (new_code > 11u) {
        return HAL_ERROR;
    }

    if (msi_drives_core) {
        // The running clock cannot be switched off; a new range is applied with the flash latency
        // raised before a faster clock and lowered after a slower one.
        if (osc.MSIState == RCC_MSI_OFF) {
            return HAL_ERROR;
        }
        const uint32_t latency = hal_clock::flash_latency_for(msi_hz_for_code(new_code), voltage_range());
        if (msi_hz_for_code(new_code) > msi_hz_for_code(msi_range_code())) {
            if (!set_flash_latency(latency)) {
                return HAL_ERROR;
            }
            apply_msi_range(osc.MSIClockRange, osc.MSICalibrationValue);
        } else {
            // An unchanged range also comes this way, so a call that alters the trim alone still
            // takes effect.
            apply_msi_range(osc.MSIClockRange, osc.MSICalibrationValue);
            // Behind the PLL, the MSI frequency is not the core's, so the wait states are lowered
            // only when MSI itself is the system clock.
            if (sws == RCC_SYSCLKSOURCE_MSI && !set_flash_latency(latency)) {
                return HAL_ERROR;
            }
        }
        return retime_tick();
    }

    auto deadline = hal_wait::Deadline::after(kOscTimeoutMs);
    if (osc.MSIState != RCC_MSI_OFF) {
        RCC->CR = RCC->CR | RCC_CR_MSION;
        // The range may be changed while MSI is off or ready, but not while it is starting, hence
        // the wait before apply_msi_range.
        if (!hal_wait::until_set(RCC->CR, RCC_CR_MSIRDY, deadline)) {
            return HAL_TIMEOUT;
        }
        apply_msi_range(osc.MSIClockRange, osc.MSICalibrationValue);
        return HAL_OK;
    }
    RCC->CR = RCC->CR & ~RCC_CR_MSION;
    return hal_wait::until_clear(RCC->CR, RCC_CR_MSIRDY, deadline) ? HAL_OK : HAL_TIMEOUT;
}

// The PLLCFGR word for a main PLL setting, or 0 when a divider is out of range.
uint32_t pllcfgr_word(const RCC_PLLInitTypeDef& pll)
{
    // The source must be at least RCC_PLLSOURCE_MSI and N at least 8, so a valid word is never 0
    // and 0 can stand for a refused setting.
    const bool valid = pll.PLLSource >= RCC_PLLSOURCE_MSI && pll.PLLSource <= RCC_PLLSOURCE_HSE && pll.PLLM >= 1u &&
                       pll.PLLM <= 8u && pll.PLLN >= 8u && pll.PLLN <= 86u &&
                       (pll.PLLP == RCC_PLLP_DIV7 || pll.PLLP == RCC_PLLP_DIV17) && divider_2468(pll.PLLQ) &&
                       divider_2468(pll.PLLR);
    if (!valid) {
        return 0u;
    }
    // M is stored less one, and Q and R as half their value less one: M = 1 gives 0, R = 2 gives 0
    // and R = 8 gives 3. N is stored as it is. P is a single bit, set for 17 and clear for 7.
    return (pll.PLLSource << RCC_PLLCFGR_PLLSRC_Pos) | ((pll.PLLM - 1u) << RCC_PLLCFGR_PLLM_Pos) |
           (pll.PLLN << RCC_PLLCFGR_PLLN_Pos) | (pll.PLLP == RCC_PLLP_DIV17 ? RCC_PLLCFGR_PLLP : 0u) |
           ((pll.PLLQ / 2u - 1u) << RCC_PLLCFGR_PLLQ_Pos) | ((pll.PLLR / 2u - 1u) << RCC_PLLCFGR_PLLR_Pos);
}

// The output enable bits are left out, so confirming a running PLL ignores which outputs are on.
// PLLPDIV is included although pllcfgr_word never sets it: a new setting clears it, which leaves
// the divider to the PLLP bit, and a running PLL with a nonzero PLLPDIV does not match.
constexpr uint32_t kPllSettingFields = RCC_PLLCFGR_PLLSRC_Msk | RCC_PLLCFGR_PLLM_Msk | RCC_PLLCFGR_PLLN_Msk |
                                       RCC_PLLCFGR_PLLP | RCC_PLLCFGR_PLLQ_Msk | RCC_PLLCFGR_PLLR_Msk |
                                       RCC_PLLCFGR_PLLPDIV_Msk;

// Confirms, stops or restarts the main PLL, depending on whether it drives the core and on
// PLLState. On a restart the dividers are checked after the PLL has stopped, so a refused setting
// leaves it off.
HAL_StatusTypeDef config_pll(const RCC_PLLInitTypeDef& pll)
{
    const uint32_t sws = field(RCC->CFGR, RCC_CFGR_SWS_Msk, RCC_CFGR_SWS_Pos);
    if (sws == RCC_SYSCLKSOURCE_PLLCLK) {
        // The PLL drives the core: it may only be confirmed, not changed.
        if (pll.PLLState == RCC_PLL_OFF) {
            return HAL_ERROR;
        }
        const uint32_t wanted = pllcfgr_word(pll);
        return (wanted != 0u && (RCC->PLLCFGR & kPllSettingFields) == wanted) ? HAL_OK : HAL_ERROR;
    }

    auto deadline = hal_wait::Deadline::after(kPllTimeoutMs);
    // The source and divider fields can be written only while the PLL is off, and PLLRDY falls
    // some time after PLLON is cleared, so the wait must come before the write to PLLCFGR.
    RCC->CR = RCC->CR & ~RCC_CR_PLLON;
    if (!hal_wait::until_clear(RCC->CR, RCC_CR_PLLRDY, deadline)) {
        return HAL_TIMEOUT;
    }
    if (pll.PLLState != RCC_PLL_ON) {
        RCC->PLLCFGR = RCC->PLLCFGR & ~(RCC_PLLCFGR_PLLPEN | RCC_PLLCFGR_PLLQEN | RCC_PLLCFGR_PLLREN);
        return HAL_OK;
    }
    const uint32_t word = pllcfgr_word(pll);
    if (word == 0u) {
        return HAL_ERROR;
    }
    RCC->PLLCFGR =
        (RCC->PLLCFGR & ~(kPllSettingFields | RCC_PLLCFGR_PLLPEN | RCC_PLLCFGR_PLLQEN | RCC_PLLCFGR_PLLREN)) | word;
    RCC->CR = RCC->CR | RCC_CR_PLLON;
    RCC->PLLCFGR = RCC->PLLCFGR | RCC_PLLCFGR_PLLREN;  // the system clock output only
    // Locking gets a time-out of its own; the first deadline may be partly used up by the stop.
    deadline = hal_wait::Deadline::after(kPllTimeoutMs);
    return hal_wait::until_set(RCC->CR, RCC_CR_PLLRDY, deadline) ? HAL_OK : HAL_TIMEOUT;
}

// An oscillator must be ready before the core is switched to it. An unknown source counts as not
// ready.
bool source_ready(uint32_t sysclk_source)
{
    switch (sysclk_source) {
        case RCC_SYSCLKSOURCE_MSI: return (RCC->CR & RCC_CR_MSIRDY) != 0u;
        case RCC_SYSCLKSOURCE_HSI: return (RCC->CR & RCC_CR_HSIRDY) != 0u;
        case RCC_SYSCLKSOURCE_HSE: return (RCC->CR & RCC_CR_HSERDY) != 0u;
        case RCC_SYSCLKSOURCE_PLLCLK: return (RCC->CR & RCC_CR_PLLRDY) != 0u;
        default: return false;
    }
}

// PLLSAI1 shares the main PLL's input and M divider on this part, which the oscillator set-up
// programs first: a setting that names another source or M, or comes before the main PLL has a
// source at all, is refused before anything is touched, so PLLSAI1 stays off.
HAL_StatusTypeDef config_pllsai1_r(const RCC_PLLSAI1InitTypeDef& sai)
{
    const uint32_t main_source = field(RCC->PLLCFGR, RCC_PLLCFGR_PLLSRC_Msk, RCC_PLLCFGR_PLLSRC_Pos);
    // The field holds M less one, while the caller gives M itself, so one is added before the two
    // are compared.
    const uint32_t main_m = field(RCC->PLLCFGR, RCC_PLLCFGR_PLLM_Msk, RCC_PLLCFGR_PLLM_Pos) + 1u;
    if (sai.PLLSAI1N < 8u || sai.PLLSAI1N > 86u || !divider_2468(sai.PLLSAI1R)) {
        return HAL_ERROR;
    }
    if (main_source == RCC_PLLSOURCE_NONE || sai.PLLSAI1Source != main_source || sai.PLLSAI1M != main_m) {
        return HAL_ERROR;
    }

    auto deadline = hal_wait::Deadline::after(kPllTimeoutMs);
    // As with the main PLL, N and R may change only while PLLSAI1 is stopped, so it is switched
    // off and seen to be off first.
    RCC->CR = RCC->CR & ~RCC_CR_PLLSAI1ON;
    if (!hal_wait::until_clear(RCC->CR, RCC_CR_PLLSAI1RDY, deadline)) {
        return HAL_TIMEOUT;
    }
    RCC->PLLSAI1CFGR = (RCC->PLLSAI1CFGR & ~(RCC_PLLSAI1CFGR_PLLSAI1N_Msk | RCC_PLLSAI1CFGR_PLLSAI1R_Msk)) |
                       (sai.PLLSAI1N << RCC_PLLSAI1CFGR_PLLSAI1N_Pos) |
                       ((sai.PLLSAI1R / 2u - 1u) << RCC_PLLSAI1CFGR_PLLSAI1R_Pos);
    RCC->CR = RCC->CR | RCC_CR_PLLSAI1ON;
    deadline = hal_wait::Deadline::after(kPllTimeoutMs);
    if (!hal_wait::until_set(RCC->CR, RCC_CR_PLLSAI1RDY, deadline)) {
        return HAL_TIMEOUT;
    }
    // The output is opened once the PLL has locked, so the ADC never gets an unsettled clock from
    // it. The mask lets through the ADC output alone, whatever else PLLSAI1ClockOut asks for.
    RCC->PLLSAI1CFGR = RCC->PLLSAI1CFGR | (sai.PLLSAI1ClockOut & RCC_PLLSAI1_ADC1CLK);
    return HAL_OK;
}

}  // namespace

extern "C" {

// Works the frequency out from the registers on each call, with no cached value, which lets
// retime_tick use it right after a switch.
uint32_t HAL_RCC_GetSysClockFreq(void)
{
    switch (field(RCC->CFGR, RCC_CFGR_SWS_Msk, RCC_CFGR_SWS_Pos)) {
        case RCC_SYSCLKSOURCE_MSI: return msi_hz_for_code(msi_range_code());
        case RCC_SYSCLKSOURCE_HSI: return kHsiHz;
        case RCC_SYSCLKSOURCE_HSE: return kHseHz;
        default: {
            const uint32_t cfg = RCC->PLLCFGR;
            // Undoes the encoding of pllcfgr_word. With MSI at 4 MHz, an M field of 0, N of 40 and
            // an R field of 0, the arguments are 4 MHz, 1, 40 and 2, which is 80 MHz.
            return hal_clock::pll_r_output(pll_input_hz(field(cfg, RCC_PLLCFGR_PLLSRC_Msk, RCC_PLLCFGR_PLLSRC_Pos)),
                                           field(cfg, RCC_PLLCFGR_PLLM_Msk, RCC_PLLCFGR_PLLM_Pos) + 1u,
                                           field(cfg, RCC_PLLCFGR_PLLN_Msk, RCC_PLLCFGR_PLLN_Pos),
                                           (field(cfg, RCC_PLLCFGR_PLLR_Msk, RCC_PLLCFGR_PLLR_Pos) + 1u) * 2u);
        }
    }
}

// Returns the stored value, not a fresh reading. It and both PCLK figures are right only if
// retime_tick has run since HCLK last changed.
uint32_t HAL_RCC_GetHCLKFreq(void)
{
    return SystemCoreClock;
}

uint32_t HAL_RCC_GetPCLK1Freq(void)
{
    // The table gives a shift: PPRE1 code 4 means 1, so PCLK1 is half of HCLK, and code 5 means 2,
    // a quarter.
    return HAL_RCC_GetHCLKFreq() >> APBPrescTable[field(RCC->CFGR, RCC_CFGR_PPRE1_Msk, RCC_CFGR_PPRE1_Pos)];
}

uint32_t HAL_RCC_GetPCLK2Freq(void)
{
    return HAL_RCC_GetHCLKFreq() >> APBPrescTable[field(RCC->CFGR, RCC_CFGR_PPRE2_Msk, RCC_CFGR_PPRE2_Pos)];
}

// MSI is set up before the PLL because it may be the PLL's input; if it fails, the PLL is left
// alone. An OscillatorType of 0 is accepted and allows a call that sets up the PLL only.
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct)
{
    if (RCC_OscInitStruct == nullptr || (RCC_OscInitStruct->OscillatorType & ~RCC_OSCILLATORTYPE_MSI) != 0u) {
        return HAL_ERROR;  // this layer drives MSI and the main PLL only
    }
    if ((RCC_OscInitStruct->OscillatorType & RCC_OSCILLATORTYPE_MSI) != 0u) {
        const HAL_StatusTypeDef status = config_msi(*RCC_OscInitStruct);
        if (status != HAL_OK) {
            return status;
        }
    }
    if (RCC_OscInitStruct->PLL.PLLState != RCC_PLL_NONE) {
        return config_pll(RCC_OscInitStruct->PLL);
    }
    return HAL_OK;
}

// FLatency must suit the HCLK that results from this call; it is checked against the highest
// setting but not against the frequency.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency)
{
    if (RCC_ClkInitStruct == nullptr || FLatency > kMaxFlashLatency) {
        return HAL_ERROR;
    }
    const RCC_ClkInitTypeDef& clk = *RCC_ClkInitStruct;

    // Wait states go up before the clock does.
    if (FLatency > flash_latency() && !set_flash_latency(FLatency)) {
        return HAL_ERROR;
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_HCLK) != 0u) {
        // The divider is a bare HPRE code, shifted here. It is set ahead of the source switch, so
        // a faster source is already divided when it takes over.
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_HPRE_Msk) | ((clk.AHBCLKDivider << RCC_CFGR_HPRE_Pos) & RCC_CFGR_HPRE_Msk);
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_SYSCLK) != 0u) {
        if (clk.SYSCLKSource > RCC_SYSCLKSOURCE_PLLCLK || !source_ready(clk.SYSCLKSource)) {
            return HAL_ERROR;
        }
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW_Msk) | (clk.SYSCLKSource << RCC_CFGR_SW_Pos);
        auto deadline = hal_wait::Deadline::after(kClockSwitchTimeoutMs);
        // SW is just a request. The same source code, shifted to SWS, shows when the hardware has
        // carried it out, and until then the wait states must not go down.
        if (!hal_wait::until_masked(RCC->CFGR, RCC_CFGR_SWS_Msk, clk.SYSCLKSource << RCC_CFGR_SWS_Pos, deadline)) {
            return HAL_TIMEOUT;
        }
    }
    // ... and down after it.
    if (FLatency < flash_latency() && !set_flash_latency(FLatency)) {
        return HAL_ERROR;
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_PCLK1) != 0u) {
        RCC->CFGR =
            (RCC->CFGR & ~RCC_CFGR_PPRE1_Msk) | ((clk.APB1CLKDivider << RCC_CFGR_PPRE1_Pos) & RCC_CFGR_PPRE1_Msk);
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_PCLK2) != 0u) {
        RCC->CFGR =
            (RCC->CFGR & ~RCC_CFGR_PPRE2_Msk) | ((clk.APB2CLKDivider << RCC_CFGR_PPRE2_Pos) & RCC_CFGR_PPRE2_Msk);
    }
    return retime_tick();
}

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* PeriphClkInit)
{
    constexpr uint32_t kHandled = RCC_PERIPHCLK_USART2 | RCC_PERIPHCLK_ADC;
    // A selection with any other peripheral is refused as a whole, before CCIPR is touched.
    if (PeriphClkInit == nullptr || (PeriphClkInit->PeriphClockSelection & ~kHandled) != 0u) {
        return HAL_ERROR;
    }
    const RCC_PeriphCLKInitTypeDef& p = *PeriphClkInit;
    HAL_StatusTypeDef status = HAL_OK;
    if ((p.PeriphClockSelection & RCC_PERIPHCLK_USART2) != 0u) {
        RCC->CCIPR = (RCC->CCIPR & ~RCC_CCIPR_USART2SEL_Msk) |
                     ((p.Usart2ClockSelection << RCC_CCIPR_USART2SEL_Pos) & RCC_CCIPR_USART2SEL_Msk);
    }
    if ((p.PeriphClockSelection & RCC_PERIPHCLK_ADC) != 0u) {
        RCC->CCIPR = (RCC->CCIPR & ~RCC_CCIPR_ADCSEL_Msk) |
                     ((p.AdcClockSelection << RCC_CCIPR_ADCSEL_Pos) & RCC_CCIPR_ADCSEL_Msk);
        // Of the ADC sources, this is the one that needs a PLL started; for the others the
        // selector is enough.
        if (p.AdcClockSelection == RCC_ADCCLKSOURCE_PLLSAI1) {
            status = config_pllsai1_r(p.PLLSAI1);
        }
    }
    return status;
}

// Raise the range before speeding up the clock, and slow the clock before lowering the range: the
// function does not compare HCLK with what the new range allows.
HAL_StatusTypeDef HAL_PWREx_ControlVoltageScaling(uint32_t VoltageScaling)
{
    if (VoltageScaling == PWR_REGULATOR_VOLTAGE_SCALE1) {
        if ((PWR->CR1 & PWR_CR1_VOS_Msk) == PWR_REGULATOR_VOLTAGE_SCALE1) {
            return HAL_OK;
        }
        // The poll count below comes from the core clock: at 80 MHz it is 50 * 80 + 1 = 4001. A
        // poll takes more than one cycle, so this covers the 50 us, and the added one keeps the
        // count above zero when the clock is below 1 MHz.
        PWR->CR1 = (PWR->CR1 & ~PWR_CR1_VOS_Msk) | PWR_REGULATOR_VOLTAGE_SCALE1;
        // The regulator settles within tens of microseconds: count polls rather than ticks.
        uint32_t polls = kVoltageSettleUs * (SystemCoreClock / 1000000u) + 1u;
        while ((PWR->SR2 & PWR_SR2_VOSF) != 0u && polls != 0u) {
            --polls;
        }
        // The flag is read again instead of testing polls, since it may have cleared on the very
        // last poll.
        return (PWR->SR2 & PWR_SR2_VOSF) != 0u ? HAL_TIMEOUT : HAL_OK;
    }
    if (VoltageScaling == PWR_REGULATOR_VOLTAGE_SCALE2) {
        // Going down needs no wait, because the slower clock already in use runs at either
        // voltage.
        PWR->CR1 = (PWR->CR1 & ~PWR_CR1_VOS_Msk) | PWR_REGULATOR_VOLTAGE_SCALE2;
        return HAL_OK;
    }
    return HAL_ERROR;
}

uint32_t HAL_PWREx_GetVoltageRange(void)
{
    return PWR->CR1 & PWR_CR1_VOS_Msk;
}

}  // extern "C"
