// ADC: stopping and disabling the converter, and its deep power-down between uses.
#include "hal_wait.h"
#include "stm32l4xx_hal.h"

namespace {

constexpr uint32_t kTimeoutMs = 2u;
constexpr uint32_t kCrSetOnly =
    ADC_CR_ADCAL | ADC_CR_JADSTP | ADC_CR_ADSTP | ADC_CR_JADSTART | ADC_CR_ADSTART | ADC_CR_ADDIS | ADC_CR_ADEN;

}  // namespace

extern "C" {

// Stops a running conversion, then disables the converter. The order matters: ADDIS is accepted
// only once ADSTART is clear. Both waits share one 2 ms deadline, and on HAL_TIMEOUT State is left
// as it was.
HAL_StatusTypeDef HAL_ADC_Stop(ADC_HandleTypeDef* hadc)
{
    ADC_TypeDef* adc = hadc->Instance;
    auto deadline = hal_wait::Deadline::after(kTimeoutMs);
    if ((adc->CR & ADC_CR_ADSTART) != 0u) {
        adc->CR = (adc->CR & ~kCrSetOnly) | ADC_CR_ADSTP;
        if (!hal_wait::until_clear(adc->CR, ADC_CR_ADSTART, deadline)) {
            return HAL_TIMEOUT;
        }
    }
    if ((adc->CR & ADC_CR_ADEN) != 0u) {
        adc->CR = (adc->CR & ~kCrSetOnly) | ADC_CR_ADDIS;
        if (!hal_wait::until_clear(adc->CR, ADC_CR_ADEN, deadline)) {
            return HAL_TIMEOUT;
        }
    }
    hadc->State = HAL_ADC_STATE_READY;
    return HAL_OK;
}

// Needs the converter disabled, so HAL_ADC_Stop comes first. The regulator is switched off before
// DEEPPWD is set; HAL_ADC_Init undoes both in the reverse order.
HAL_StatusTypeDef HAL_ADCEx_EnterADCDeepPowerDownMode(ADC_HandleTypeDef* hadc)
{
    ADC_TypeDef* adc = hadc->Instance;
    if ((adc->CR & ADC_CR_ADEN) != 0u) {
        return HAL_ERROR;
    }
    adc->CR = adc->CR & ~(kCrSetOnly | ADC_CR_ADVREGEN);
    adc->CR = (adc->CR & ~kCrSetOnly) | ADC_CR_DEEPPWD;
    return HAL_OK;
}

}  // extern "C"
