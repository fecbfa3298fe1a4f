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

// The radio and its link, as the default image has them: channel 85, 2 Mbit/s, 5-byte address
// 55 55 55 55 55 both ways, 2-byte CRC, 8-byte payloads, no automatic retransmission.
nRF24L01P myNRF = {};
uint8_t RXBuffer[32] = {};
uint8_t TXBuffer[32] = {};
const uint8_t RXAddr[5] = {0x55, 0x55, 0x55, 0x55, 0x55};
const uint8_t TXAddr[5] = {0x55, 0x55, 0x55, 0x55, 0x55};

int fputc(int ch, FILE* f)
{
    return console_lp::putc(ch, f);
}
}

namespace {

constexpr const char* kRadioInitFailedText = "nRF24 Init fucked UP!\r\n";
constexpr const char* kRadioInitOkText = "nRF24 Init is OK!\r\n";
constexpr const char* kSendFailedText = "There was something wrong!\n\r";
constexpr const char* kDataSentText = "Data sent!\r\n";
constexpr const char* kStackOverflowText = "Stack overflow!\r\n";
constexpr const char* kNoLseText = "LSE did not start: the node cannot sleep!\r\n";

void radio_start(void)
{
    nRF24L01P link = {};
    link.hspi = &hspi1;
    link.CRC_Width = nRF_CRC_WIDTH_HALFWORD;
    link.ADDR_Width = nRF_ADDR_WIDTH_5;
    link.Data_Rate = nRF_DATA_RATE_2MBPS;
    link.TX_Power = nRF_TX_PWR_0dBm;
    link.State = nRF_STATE_TX;
    link.RF_Channel = 85;
    link.PayloadWidth = nRF_RXPW_8BYTES;
    link.RetransmitCount = nRF_RETX_DISABLED;
    link.RetransmitDelay = nRF_RETX_DELAY_1000uS;
    link.RX_Address = const_cast<uint8_t*>(RXAddr);
    link.TX_Address = const_cast<uint8_t*>(TXAddr);
    link.RX_Buffer = RXBuffer;
    link.TX_Buffer = TXBuffer;
    link.nRF_nSS_GPIO_PORT = GPIOA;
    link.nRF_nSS_GPIO_PIN = GPIO_PIN_8;
    link.nRF_CE_GPIO_PORT = GPIOB;
    link.nRF_CE_GPIO_PIN = GPIO_PIN_6;
    const uint32_t primask = __get_PRIMASK();
    __disable_irq();
    myNRF = link;
    __set_PRIMASK(primask);

    if (HAL_nRF24L01P_Init(&myNRF) != HAL_OK) {
        std::printf("%s", kRadioInitFailedText);
    } else {
        std::printf("%s", kRadioInitOkText);
    }
}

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
