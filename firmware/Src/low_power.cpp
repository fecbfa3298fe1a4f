// The low-power node's board: clocks from MSI alone, the RTC and LPTIM1 on the LSE, the sensor's
// power on PB1, the peripheral clocks gated, ADC1 in deep power-down between readings, and Stop 2.
#include "low_power.h"

#include "adc.h"
#include "console_lp.h"
#include "main.h"
#include "usart.h"

extern "C" {

RTC_HandleTypeDef hrtc;
LPTIM_HandleTypeDef hlptim1;

void HAL_RTC_MspInit(RTC_HandleTypeDef* h)
{
    (void)h;
    __HAL_RCC_RTC_CONFIG(RCC_RTCCLKSOURCE_LSE);
    __HAL_RCC_RTC_ENABLE();
    __HAL_RCC_RTCAPB_CLK_ENABLE();
}

void HAL_LPTIM_MspInit(LPTIM_HandleTypeDef* h)
{
    (void)h;
    __HAL_RCC_LPTIM1_CONFIG(RCC_LPTIM1CLKSOURCE_LSE);
    __HAL_RCC_LPTIM1_CLK_ENABLE();
}

}  // extern "C"

namespace {

volatile bool lptim_done = false;
volatile bool rtc_woke = false;

// On HCLK: there is no PLLSAI1 here. Left in deep power-down until the first reading.
void adc_init()
{
    adc1_init(ADC_CLOCK_SYNC_PCLK_DIV1);
    (void)HAL_ADCEx_EnterADCDeepPowerDownMode(&hadc1);
    __HAL_RCC_ADC_CLK_DISABLE();
}

void stop2()
{
    // Nothing may be left on the console's line: USART2 has no clock in Stop 2.
    console_lp::drain();
    HAL_PWREx_EnterSTOP2Mode(PWR_STOPENTRY_WFI);
}

}  // namespace

extern "C" {

void HAL_LPTIM_AutoReloadMatchCallback(LPTIM_HandleTypeDef* h)
{
    (void)h;
    lptim_done = true;
}

void HAL_RTCEx_WakeUpTimerEventCallback(RTC_HandleTypeDef* h)
{
    (void)h;
    rtc_woke = true;
}

void RTC_WKUP_IRQHandler(void)
{
    HAL_RTCEx_WakeUpTimerIRQHandler(&hrtc);
}

void LPTIM1_IRQHandler(void)
{
    HAL_LPTIM_IRQHandler(&hlptim1);
}

void USART2_IRQHandler(void)
{
    HAL_UART_IRQHandler(&huart2);
}

}  // extern "C"

namespace lp {

void clocks_init()
{
    RCC_OscInitTypeDef osc = {};
    RCC_ClkInitTypeDef clk = {};
    osc.OscillatorType = RCC_OSCILLATORTYPE_MSI;
    osc.MSIState = RCC_MSI_ON;
    osc.MSICalibrationValue = RCC_MSICALIBRATION_DEFAULT;
    osc.MSIClockRange = RCC_MSIRANGE_6;
    osc.PLL.PLLState = RCC_PLL_NONE;
    (void)HAL_RCC_OscConfig(&osc);
    clk.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
    clk.SYSCLKSource = RCC_SYSCLKSOURCE_MSI;
    clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
    clk.APB1CLKDivider = RCC_HCLK_DIV1;
    clk.APB2CLKDivider = RCC_HCLK_DIV1;
    (void)HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_0);
    (void)HAL_PWREx_ControlVoltageScaling(PWR_REGULATOR_VOLTAGE_SCALE2);
}

bool rtc_init()
{
    HAL_PWR_EnableBkUpAccess();
    if (!__HAL_RCC_GET_FLAG(RCC_FLAG_LSERDY)) {
        __HAL_RCC_LSEDRIVE_CONFIG(RCC_LSEDRIVE_LOW);
        __HAL_RCC_LSE_CONFIG(RCC_LSE_ON);
        const uint32_t start = HAL_GetTick();
        while (!__HAL_RCC_GET_FLAG(RCC_FLAG_LSERDY)) {
            if (HAL_GetTick() - start > kLseTimeoutMs) {
                return false;
            }
            HAL_Delay(10);  // asleep between looks
        }
    }
    hrtc.Instance = RTC;
    hrtc.Init.HourFormat = RTC_HOURFORMAT_24;
    hrtc.Init.AsynchPrediv = 127;
    hrtc.Init.SynchPrediv = 255;
    if (HAL_RTC_Init(&hrtc) != HAL_OK) {
        return false;
    }
    HAL_NVIC_SetPriority(RTC_WKUP_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(RTC_WKUP_IRQn);
    hlptim1.Instance = LPTIM1;
    hlptim1.Init.Clock.Source = LPTIM_CLOCKSOURCE_APBCLOCK_LPOSC;
    hlptim1.Init.Clock.Prescaler = LPTIM_PRESCALER_DIV1;
    (void)HAL_LPTIM_Init(&hlptim1);
    __HAL_RCC_LPTIM1_CLK_DISABLE();
    HAL_NVIC_SetPriority(LPTIM1_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(LPTIM1_IRQn);
    return HAL_RTCEx_SetWakeUpTimer_IT(&hrtc, kWakeupCounter, kWakeupClock) == HAL_OK;
}

void board_init()
{
    GPIO_InitTypeDef pin = {};
    // PB1 drives the sensor's SHUTDOWN input (the default image leaves it released, pulled up).
    HAL_GPIO_WritePin(GPIOB, GPIO_PIN_1, GPIO_PIN_RESET);
    pin.Pin = GPIO_PIN_1;
    pin.Mode = GPIO_MODE_OUTPUT_PP;
    pin.Pull = GPIO_NOPULL;
    pin.Speed = GPIO_SPEED_FREQ_LOW;
    HAL_GPIO_Init(GPIOB, &pin);
    adc_init();
    HAL_NVIC_SetPriority(USART2_IRQn, 1, 0);
    HAL_NVIC_EnableIRQ(USART2_IRQn);
}

void peripherals_on()
{
    __HAL_RCC_GPIOA_CLK_ENABLE();
    __HAL_RCC_GPIOB_CLK_ENABLE();
    __HAL_RCC_SPI1_CLK_ENABLE();
    __HAL_RCC_USART2_CLK_ENABLE();
}

void peripherals_off()
{
    __HAL_RCC_USART2_CLK_DISABLE();
    __HAL_RCC_SPI1_CLK_DISABLE();
    __HAL_RCC_GPIOB_CLK_DISABLE();
    __HAL_RCC_GPIOA_CLK_DISABLE();
}

void sensor_power(bool on)
{
    HAL_GPIO_WritePin(GPIOB, GPIO_PIN_1, on ? GPIO_PIN_SET : GPIO_PIN_RESET);
}

uint32_t read_sensor()
{
    __HAL_RCC_ADC_CLK_ENABLE();
    (void)HAL_ADC_Init(&hadc1);  // out of deep power-down, the regulator started
    (void)HAL_ADC_Start(&hadc1);
    (void)HAL_ADC_PollForConversion(&hadc1, kAdcConversionTimeoutMs);
    const uint32_t value = HAL_ADC_GetValue(&hadc1);
    (void)HAL_ADC_Stop(&hadc1);
    (void)HAL_ADCEx_EnterADCDeepPowerDownMode(&hadc1);
    __HAL_RCC_ADC_CLK_DISABLE();
    return value;
}

void stop2_for(uint32_t ticks)
{
    __HAL_RCC_LPTIM1_CLK_ENABLE();
    lptim_done = false;
    if (HAL_LPTIM_SetOnce_Start_IT(&hlptim1, ticks, 0) == HAL_OK) {
        while (!lptim_done) {
            stop2();
        }
    }
    (void)HAL_LPTIM_SetOnce_Stop_IT(&hlptim1);
    __HAL_RCC_LPTIM1_CLK_DISABLE();
}

// Any interrupt ends a WFI (the tick's, caught between the drain and the WFI): back to Stop 2
// until it is the RTC that woke the core.
void stop2_until_wakeup()
{
    while (!rtc_woke) {
        stop2();
    }
    rtc_woke = false;
}

}  // namespace lp
