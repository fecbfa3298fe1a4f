// The low-power sensor node: the default image's console lines and packets once a second, with the
// node asleep in between (low_power.h says how). The radio is powered up for each send and down
// after it; its start-up (1.5 ms) is slept through in Stop 2.
#include <cstdio>

#include "console_lp.h"
#include "gpio.h"
#include "low_power.h"
#include "main.h"
#include "radio.h"
#include "spi.h"
#include "stack_guard.h"
#include "syscalls.h"
#include "usart.h"

extern "C" {
app::Payload TXData = {};

int fputc(int ch, FILE* f)
{
    return console_lp::putc(ch, f);
}
}

namespace {

constexpr const char* kSendFailedText = "There was something wrong!\n\r";
constexpr const char* kDataSentText = "Data sent!\r\n";
constexpr const char* kStackOverflowText = "Stack overflow!\r\n";
constexpr const char* kNoLseText = "LSE did not start: the node cannot sleep!\r\n";

// Listening between sends is what the default image pays for: off, the radio draws 900 nA.
void radio_power_down(void)
{
    HAL_nRF24L01P_CE_Low(&myNRF);
    (void)HAL_nRF24L01P_PowerUP(&myNRF, nRF_DISABLE);
}

void radio_send(void)
{
    if (myNRF.Busy == 0) {
        if (HAL_nRF24L01P_TransmitPacket(&myNRF, TXData) != HAL_OK) {
            std::printf("%s", kSendFailedText);
        }
    }
    radio_power_down();
    std::printf("%s", kDataSentText);
}

// One pass: the sensor and the radio's crystal start together and are slept through; read, print,
// send, and everything off again.
void pass(void)
{
    lp::peripherals_on();
    lp::sensor_power(true);
    (void)HAL_nRF24L01P_PowerUP(&myNRF, nRF_ENABLE);
    lp::stop2_for(lp::kRadioStartupTicks);
    app::render_payload(lp::read_sensor(), TXData);
    lp::sensor_power(false);
    std::printf(app::kTemperatureLineFormat, reinterpret_cast<const char*>(TXData));

    radio_send();

    const bool overflow_known = stack_overflowed != 0;
    if (!stack_check() && !overflow_known) {
        std::printf("%s", kStackOverflowText);
    }
    console_lp::drain();
    lp::peripherals_off();
}

}  // namespace

int main(void)
{
    console_init();

    HAL_Init();
    SystemClock_Config();

    MX_GPIO_Init();
    lp::board_init();
    MX_SPI1_Init();
    MX_USART2_UART_Init();

    radio_start();
    radio_power_down();

    std::printf("%s", app::kStartedText);

    if (!lp::rtc_init()) {
        // No clock to wake on: the node goes on awake, once a second on the tick.
        std::printf("%s", kNoLseText);
        for (;;) {
            pass();
            HAL_Delay(kLoopDelayMs);
        }
    }
    for (;;) {
        pass();
        lp::stop2_until_wakeup();
    }
}

extern "C" void SystemClock_Config(void)
{
    lp::clocks_init();
}

extern "C" void Error_Handler(void) {}
