// ADC: leaves deep power-down, starts the regulator, sets resolution/alignment/trigger and one regular
// channel; starts a software conversion; waits for it within a bound; reads the data register.
#include "hal_wait.h"
#include "stm32l4xx_hal.h"

namespace {

// CR bits that software only sets (hardware clears them): never written back as read.
constexpr uint32_t kCrSetOnly =
    ADC_CR_ADCAL | ADC_CR_JADSTP | ADC_CR_ADSTP | ADC_CR_JADSTART | ADC_CR_ADSTART | ADC_CR_ADDIS | ADC_CR_ADEN;
constexpr uint32_t kRegulatorStartUs = 20u;
constexpr uint32_t kEnableTimeoutMs = 2u;
constexpr uint32_t kMaxChannel = 18u;

// Clears the given CR bits. The set-only bits go out as 0, which the hardware ignores, so an ADEN
// that reads 1 stays set and no command is repeated.
void cr_clear(ADC_TypeDef* adc, uint32_t bits)
{
    adc->CR = adc->CR & ~(kCrSetOnly | bits);
}
// Sets the given CR bits and leaves the other persistent ones as they are. A set-only bit is
// written as 1 only when the caller names it in bits.
void cr_set(ADC_TypeDef* adc, uint32_t bits)
{
    adc->CR = (adc->CR & ~kCrSetOnly) | bits;
}

// Busy wait on a pass count taken from SystemCoreClock: 20 us at 80 MHz gives 20 * 80 + 1 = 1601
// passes. The counter is volatile so that the loop is not optimised away.
void wait_us(uint32_t us)
{
    // At least one core cycle per pass: never shorter than asked.
    volatile uint32_t n = us * (SystemCoreClock / 1000000u) + 1u;
    while (n != 0u) {
        n = n - 1u;
    }
}

// Replaces width bits of reg from pos up and keeps the rest; width must be below 32. A value too
// large is cut to the field: pos 6 and width 5 give the mask 0x7C0. It is a read-modify-write, so
// it is not atomic.
void set_field(volatile uint32_t& reg, uint32_t pos, uint32_t width, uint32_t value)
{
    const uint32_t mask = ((1u << width) - 1u) << pos;
    reg = (reg & ~mask) | ((value << pos) & mask);
}

// Turns the converter on and waits for ADRDY; returns HAL_OK at once when ADEN is already set. A
// failure adds the internal error bit to State.
HAL_StatusTypeDef enable(ADC_HandleTypeDef* hadc)
{
    ADC_TypeDef* adc = hadc->Instance;
    if ((adc->CR & ADC_CR_ADEN) != 0u) {
        return HAL_OK;
    }
    // ADEN may be set only while no calibration, start, stop or disable is in progress, so a
    // pending command is refused here.
    if ((adc->CR & kCrSetOnly) != 0u) {
        hadc->State = hadc->State | HAL_ADC_STATE_ERROR_INTERNAL;
        return HAL_ERROR;
    }
    cr_set(adc, ADC_CR_ADEN);
    auto deadline = hal_wait::Deadline::after(kEnableTimeoutMs);
    while ((adc->ISR & ADC_ISR_ADRDY) == 0u) {
        // The hardware can ignore a write of ADEN, for instance just after a calibration, so it is
        // repeated for as long as the bit reads 0.
        if ((adc->CR & ADC_CR_ADEN) == 0u) {
            cr_set(adc, ADC_CR_ADEN);
        }
        // ADRDY is read again after the deadline, so a long interruption between the two looks
        // does not turn a ready converter into an error.
        if (deadline.expired() && (adc->ISR & ADC_ISR_ADRDY) == 0u) {
            hadc->State = hadc->State | HAL_ADC_STATE_ERROR_INTERNAL;
            return HAL_ERROR;
        }
    }
    return HAL_OK;
}

}  // namespace

extern "C" {

__attribute__((weak)) void HAL_ADC_MspInit(ADC_HandleTypeDef* hadc)
{
    (void)hadc;
}

// Brings the converter out of power-down and writes the settings, but leaves it disabled if it
// was; HAL_ADC_Start does the enabling. Must not run during a conversion.
HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef* hadc)
{
    if (hadc == nullptr) {
        return HAL_ERROR;
    }
    if (hadc->State == HAL_ADC_STATE_RESET) {
        HAL_ADC_MspInit(hadc);
    }
    ADC_TypeDef* adc = hadc->Instance;
    if (adc == nullptr) {
        return HAL_ERROR;
    }
    const ADC_InitTypeDef& init = hadc->Init;

    // Deep power-down has to end before the regulator can be switched on, and the regulator needs
    // its start-up time before the converter is used.
    if ((adc->CR & ADC_CR_DEEPPWD) != 0u) {
        cr_clear(adc, ADC_CR_DEEPPWD);
    }
    if ((adc->CR & ADC_CR_ADVREGEN) == 0u) {
        cr_set(adc, ADC_CR_ADVREGEN);
        wait_us(kRegulatorStartUs);
    }
    // Refuses a regulator bit that did not hold, a conversion under way, and the oversampling and
    // DMA requests, which this driver does not carry out.
    if ((adc->CR & ADC_CR_ADVREGEN) == 0u || (adc->CR & ADC_CR_ADSTART) != 0u || init.OversamplingMode != DISABLE ||
        init.DMAContinuousRequests != DISABLE) {
        hadc->State = hadc->State | HAL_ADC_STATE_ERROR_INTERNAL;
        return HAL_ERROR;
    }

    if ((adc->CR & ADC_CR_ADEN) == 0u) {
        // Clock mode and prescaler may change only while the converter is off.
        ADC1_COMMON->CCR = (ADC1_COMMON->CCR & ~(ADC_CCR_CKMODE_Msk | ADC_CCR_PRESC_Msk)) |
                           (init.ClockPrescaler & (ADC_CCR_CKMODE_Msk | ADC_CCR_PRESC_Msk));
    }

    uint32_t cfgr = init.Resolution | init.DataAlign | (init.Overrun & ADC_CFGR_OVRMOD);
    if (init.ContinuousConvMode == ENABLE) {
        cfgr |= ADC_CFGR_CONT;
    }
    if (init.LowPowerAutoWait == ENABLE) {
        cfgr |= ADC_CFGR_AUTDLY;
    }
    // DISCNUM holds the group size minus one: 3 conversions per trigger are stored as 2. A count
    // of 0 leaves discontinuous mode off, so the subtraction cannot wrap.
    if (init.DiscontinuousConvMode == ENABLE && init.NbrOfDiscConversion >= 1u) {
        cfgr |= ADC_CFGR_DISCEN | (((init.NbrOfDiscConversion - 1u) << ADC_CFGR_DISCNUM_Pos) & ADC_CFGR_DISCNUM_Msk);
    }
    // With a software start EXTSEL and EXTEN stay 0, and the edge given in Init is ignored.
    if (init.ExternalTrigConv != ADC_SOFTWARE_START) {
        cfgr |= (init.ExternalTrigConv & ADC_CFGR_EXTSEL_Msk) | (init.ExternalTrigConvEdge & ADC_CFGR_EXTEN_Msk);
    }
    // Each field this init decides is cleared first, so nothing survives from an earlier set-up.
    // The DMA bits are in the mask for the same reason.
    constexpr uint32_t kOwned = ADC_CFGR_RES_Msk | ADC_CFGR_ALIGN | ADC_CFGR_OVRMOD | ADC_CFGR_CONT | ADC_CFGR_AUTDLY |
                                ADC_CFGR_DISCEN | ADC_CFGR_DISCNUM_Msk | ADC_CFGR_EXTSEL_Msk | ADC_CFGR_EXTEN_Msk |
                                ADC_CFGR_DMAEN | ADC_CFGR_DMACFG;
    adc->CFGR = (adc->CFGR & ~kOwned) | cfgr;
    adc->CFGR2 = adc->CFGR2 & ~(ADC_CFGR2_ROVSE | ADC_CFGR2_JOVSE);

    // The L field is the sequence length minus one: 3 conversions in scan mode give 2. Without
    // scan mode it is 0, one conversion, whatever NbrOfConversion says.
    const uint32_t length =
        (init.ScanConvMode != ADC_SCAN_DISABLE && init.NbrOfConversion >= 1u) ? init.NbrOfConversion - 1u : 0u;
    adc->SQR1 = (adc->SQR1 & ~ADC_SQR1_L_Msk) | (length & ADC_SQR1_L_Msk);

    hadc->State = HAL_ADC_STATE_READY;
    return HAL_OK;
}

// Puts one channel into the regular sequence with its sampling time, offset and input mode.
// Refused while a conversion runs, because these registers must not change then.
HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef* hadc, ADC_ChannelConfTypeDef* sConfig)
{
    if (hadc == nullptr || sConfig == nullptr || hadc->Instance == nullptr) {
        return HAL_ERROR;
    }
    ADC_TypeDef* adc = hadc->Instance;
    const ADC_ChannelConfTypeDef& c = *sConfig;
    if (c.Channel > kMaxChannel || c.Rank < 1u || c.Rank > 16u || c.SamplingTime > ADC_SAMPLETIME_640CYCLES_5 ||
        (adc->CR & ADC_CR_ADSTART) != 0u) {
        return HAL_ERROR;
    }

    // Sequence slot: SQ1..SQ4 in SQR1 (from bit 6), then five per register.
    static constexpr volatile uint32_t ADC_TypeDef::*kSqr[] = {&ADC_TypeDef::SQR1, &ADC_TypeDef::SQR2,
                                                               &ADC_TypeDef::SQR3, &ADC_TypeDef::SQR4};
    // Rank 1 gives SQR1 bit 6; rank 7 gives 7 / 5 = 1 and 7 % 5 = 2, so SQR2 bit 12; rank 16 gives
    // SQR4 bit 6.
    const uint32_t slot = c.Rank;  // SQR1 slot 0 is the length field
    set_field(adc->*kSqr[slot / 5u], 6u * (slot % 5u), 5u, c.Channel);

    // Three bits per channel, channels 0..9 in SMPR1 and the rest in SMPR2: channel 12 lands at
    // bit 6 of SMPR2.
    if (c.Channel < 10u) {
        set_field(adc->SMPR1, 3u * c.Channel, 3u, c.SamplingTime);
    } else {
        set_field(adc->SMPR2, 3u * (c.Channel - 10u), 3u, c.SamplingTime);
    }

    if (c.OffsetNumber <= ADC_OFFSET_4) {
        adc->OFR[c.OffsetNumber] =
            ADC_OFR_OFFSET_EN | (c.Channel << ADC_OFR_OFFSET_CH_Pos) | (c.Offset & ADC_OFR_OFFSET_Msk);
    } else {
        // No offset: switch off every offset slot that names this channel.
        for (auto& ofr : adc->OFR) {
            if (((ofr & ADC_OFR_OFFSET_CH_Msk) >> ADC_OFR_OFFSET_CH_Pos) == c.Channel) {
                ofr = ofr & ~ADC_OFR_OFFSET_EN;
            }
        }
    }

    // DIFSEL can be written only while the converter is off. With it on, the channel keeps its
    // present input mode and the call still returns HAL_OK.
    if ((adc->CR & ADC_CR_ADEN) == 0u) {
        const uint32_t bit = 1u << c.Channel;
        adc->DIFSEL = c.SingleDiff == ADC_DIFFERENTIAL_ENDED ? (adc->DIFSEL | bit) : (adc->DIFSEL & ~bit);
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_Start(ADC_HandleTypeDef* hadc)
{
    if (hadc == nullptr || hadc->Instance == nullptr) {
        return HAL_ERROR;
    }
    ADC_TypeDef* adc = hadc->Instance;
    if ((adc->CR & ADC_CR_ADSTART) != 0u) {
        return HAL_BUSY;
    }
    const HAL_StatusTypeDef status = enable(hadc);
    if (status != HAL_OK) {
        return status;
    }
    hadc->State = (hadc->State & ~(HAL_ADC_STATE_READY | HAL_ADC_STATE_REG_EOC)) | HAL_ADC_STATE_REG_BUSY;
    // Flags of an earlier conversion must go before ADSTART, or the next poll would end at once on
    // a stale EOC or EOS. A plain store leaves the other flags alone.
    adc->ISR = ADC_ISR_EOC | ADC_ISR_EOS | ADC_ISR_OVR;  // write 1 to clear
    cr_set(adc, ADC_CR_ADSTART);
    return HAL_OK;
}

// Waits for the end of one conversion or of the whole sequence, as EOCSelection says. The flag is
// looked at before the deadline, so a Timeout of 0 still succeeds when the result is there.
HAL_StatusTypeDef HAL_ADC_PollForConversion(ADC_HandleTypeDef* hadc, uint32_t Timeout)
{
    if (hadc == nullptr || hadc->Instance == nullptr) {
        return HAL_ERROR;
    }
    ADC_TypeDef* adc = hadc->Instance;
    const uint32_t flag = hadc->Init.EOCSelection == ADC_EOC_SEQ_CONV ? ADC_ISR_EOS : ADC_ISR_EOC;
    auto deadline = hal_wait::Deadline::after(Timeout);
    if (!hal_wait::until_set(adc->ISR, flag, deadline)) {
        hadc->State = hadc->State | HAL_ADC_STATE_TIMEOUT;
        return HAL_TIMEOUT;
    }
    hadc->State = hadc->State | HAL_ADC_STATE_REG_EOC;
    if ((adc->CFGR & ADC_CFGR_CONT) == 0u) {
        hadc->State = (hadc->State & ~HAL_ADC_STATE_REG_BUSY) | HAL_ADC_STATE_READY;
    }
    // Reading the data register does not clear EOS, so it is cleared here.
    if (flag == ADC_ISR_EOS) {
        adc->ISR = ADC_ISR_EOC | ADC_ISR_EOS;
    }
    return HAL_OK;  // EOC itself clears when the data register is read
}

// The read has a side effect: it clears EOC, and with auto-wait on it lets the next conversion
// begin. hadc and its Instance must not be null.
uint32_t HAL_ADC_GetValue(ADC_HandleTypeDef* hadc)
{
    return hadc->Instance->DR;
}

}  // extern "C"
