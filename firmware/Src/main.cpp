// The sensor node: bring the board up, announce, then once a second sample, format and print.
#include "main.h"

#include <cstdio>

#include "adc.h"
#include "gpio.h"
#include "radio.h"
#include "spi.h"
#include "stack_guard.h"
#include "syscalls.h"
#include "usart.h"

extern "C" {
app::Payload TXData = {};

// The C library's character sink (syscalls.cpp sends stdout here): the console on USART2.
int fputc(int ch, FILE* f)
{
    return app::console_putc(ch, f);
}
}

namespace {

constexpr const char* kSendFailedText = "There was something wrong!\n\r";
constexpr const char* kDataSentText = "Data sent!\r\n";
constexpr const char* kStackOverflowText = "Stack overflow!\r\n";

// A send that is still under way is skipped; "Data sent!" closes every pass all the same.
void radio_send(void)
{
    if (myNRF.Busy == 0) {
        if (HAL_nRF24L01P_TransmitPacket(&myNRF, TXData) != HAL_OK) {
            std::printf("%s", kSendFailedText);
        }
    }
    std::printf("%s", kDataSentText);
}

}  // namespace

int main(void)
{
    // Before anything can print: no stdio buffer between printf and the line.
    console_init();

    HAL_Init();
    SystemClock_Config();

    MX_GPIO_Init();
    MX_ADC1_Init();
    MX_SPI1_Init();
    MX_USART2_UART_Init();

    radio_start();

    std::printf("%s", app::kStartedText);

    while (true) {
        (void)HAL_ADC_Start(&hadc1);
        // Wait for this sample; a conversion that never ends leaves the last value in the register.
        (void)HAL_ADC_PollForConversion(&hadc1, kAdcConversionTimeoutMs);
        app::render_payload(HAL_ADC_GetValue(&hadc1), TXData);
        std::printf(app::kTemperatureLineFormat, reinterpret_cast<const char*>(TXData));

        radio_send();

        // Said once: the first pass that finds the stack's guard band overwritten.
        const bool overflow_known = stack_overflowed != 0;
        if (!stack_check() && !overflow_known) {
            std::printf("%s", kStackOverflowText);
        }

        HAL_Delay(kLoopDelayMs);
    }
}

// 80 MHz from MSI 4 MHz through the PLL; USART2 on PCLK1, ADC on PLLSAI1 at 32 MHz; range 1.
extern "C" void SystemClock_Config(void)
{
    RCC_OscInitTypeDef osc = {};
    RCC_ClkInitTypeDef clk = {};
    RCC_PeriphCLKInitTypeDef periph = {};

    osc.OscillatorType = RCC_OSCILLATORTYPE_MSI;
    osc.MSIState = RCC_MSI_ON;
    osc.MSICalibrationValue = RCC_MSICALIBRATION_DEFAULT;
    osc.MSIClockRange = RCC_MSIRANGE_6;
    osc.PLL.PLLState = RCC_PLL_ON;
    osc.PLL.PLLSource = RCC_PLLSOURCE_MSI;
    osc.PLL.PLLM = 1;
    osc.PLL.PLLN = 40;
    osc.PLL.PLLP = RCC_PLLP_DIV7;
    osc.PLL.PLLQ = RCC_PLLQ_DIV2;
    osc.PLL.PLLR = RCC_PLLR_DIV2;
    (void)HAL_RCC_OscConfig(&osc);

    clk.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
    clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
    clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
    clk.APB1CLKDivider = RCC_HCLK_DIV1;
    clk.APB2CLKDivider = RCC_HCLK_DIV1;
    (void)HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_4);

    periph.PeriphClockSelection = RCC_PERIPHCLK_USART2 | RCC_PERIPHCLK_ADC;
    periph.Usart2ClockSelection = RCC_USART2CLKSOURCE_PCLK1;
    periph.AdcClockSelection = RCC_ADCCLKSOURCE_PLLSAI1;
    periph.PLLSAI1.PLLSAI1Source = RCC_PLLSOURCE_MSI;  // must match the main PLL
    periph.PLLSAI1.PLLSAI1M = 1;                       // likewise
    periph.PLLSAI1.PLLSAI1N = 16;
    periph.PLLSAI1.PLLSAI1P = RCC_PLLP_DIV7;
    periph.PLLSAI1.PLLSAI1Q = RCC_PLLQ_DIV2;
    periph.PLLSAI1.PLLSAI1R = RCC_PLLR_DIV2;
    periph.PLLSAI1.PLLSAI1ClockOut = RCC_PLLSAI1_ADC1CLK;
    (void)HAL_RCCEx_PeriphCLKConfig(&periph);

    (void)HAL_PWREx_ControlVoltageScaling(PWR_REGULATOR_VOLTAGE_SCALE1);
}

// A failed set-up is left as the hardware layer left it; bring-up goes on.
extern "C" void Error_Handler(void) {}
