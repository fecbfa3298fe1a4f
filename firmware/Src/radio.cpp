// The radio and its link, the same in both images: channel 85, 2 Mbit/s, 5-byte address
// 55 55 55 55 55 both ways, 2-byte CRC, 8-byte payloads, no automatic retransmission.
#include "radio.h"

#include <cstdio>

#include "spi.h"

extern "C" {
nRF24L01P myNRF = {};
uint8_t RXBuffer[32] = {};
uint8_t TXBuffer[32] = {};
const uint8_t RXAddr[5] = {0x55, 0x55, 0x55, 0x55, 0x55};
const uint8_t TXAddr[5] = {0x55, 0x55, 0x55, 0x55, 0x55};
}

namespace {

constexpr const char* kRadioInitFailedText = "nRF24 Init fucked UP!\r\n";
constexpr const char* kRadioInitOkText = "nRF24 Init is OK!\r\n";

}  // namespace

void radio_start(void)
{
    // The radio's IRQ line is armed already: fill a copy and put it in place in one go, so the
    // event handler never sees a handle that is half filled.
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
