// Fixture shared by the radio driver tests: a handle filled as the application fills it,
// wired to the fake board, with the radio event handler installed as the EXTI service.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "fake_hal.h"
#include "nRF24L01P.h"

namespace nrf24_test {

using Bytes = std::vector<uint8_t>;

class RadioTest : public ::testing::Test {
protected:
    RadioTest()
    {
        nrf.hspi = &hal.spi;
        nrf.CRC_Width = nRF_CRC_WIDTH_HALFWORD;
        nrf.ADDR_Width = nRF_ADDR_WIDTH_5;
        nrf.Data_Rate = nRF_DATA_RATE_2MBPS;
        nrf.TX_Power = nRF_TX_PWR_0dBm;
        nrf.State = nRF_STATE_TX;
        nrf.RF_Channel = 85;
        nrf.PayloadWidth = nRF_RXPW_8BYTES;
        nrf.RetransmitCount = nRF_RETX_DISABLED;
        nrf.RetransmitDelay = nRF_RETX_DELAY_1000uS;
        nrf.RX_Address = rx_addr.data();
        nrf.TX_Address = tx_addr.data();
        nrf.RX_Buffer = rx_buf.data();
        nrf.TX_Buffer = tx_buf.data();
        nrf.nRF_nSS_GPIO_PORT = &hal.port_a;
        nrf.nRF_nSS_GPIO_PIN = fake::FakeHal::kChipSelectPin;
        nrf.nRF_CE_GPIO_PORT = &hal.port_b;
        nrf.nRF_CE_GPIO_PIN = fake::FakeHal::kChipEnablePin;
        hal.set_handler([this] { HAL_nRF24L01P_IRQ_Handler(&nrf); });
    }

    // Frames issued so far, as sent.
    std::vector<Bytes> sent() const { return hal.mosi(); }
    std::size_t frame_count() const { return hal.frames().size(); }

    fake::FakeHal hal;
    std::array<uint8_t, 5> rx_addr{0x55, 0x55, 0x55, 0x55, 0x55};
    std::array<uint8_t, 5> tx_addr{0x55, 0x55, 0x55, 0x55, 0x55};
    std::array<uint8_t, 32> rx_buf{};
    std::array<uint8_t, 32> tx_buf{};
    nRF24L01P nrf{};
};

// Radio state after a successful Init with the application's handle, from the power-on values.
struct RegisterValue {
    uint8_t reg;
    uint8_t value;
};
inline constexpr RegisterValue kConfiguredForApplication[] = {
    {nRF_CONFIG, 0x0F}, {nRF_EN_AA, 0x01},    {nRF_EN_RXADDR, 0x03}, {nRF_SETUP_AW, 0x03}, {nRF_SETUP_RETR, 0x30},
    {nRF_RF_CH, 0x55},  {nRF_RF_SETUP, 0x0E}, {nRF_RX_PW_P0, 0x08},  {nRF_DYNPD, 0x01},    {nRF_FEATURE, 0x07},
};

inline void expect_configured_for_application(const fake::FakeRadio& radio)
{
    for (const auto& [reg, value] : kConfiguredForApplication) {
        EXPECT_EQ(radio.reg(reg), value) << "register 0x" << std::hex << int(reg);
    }
    EXPECT_EQ(radio.flags(), 0) << "event flags left set";
    const std::array<uint8_t, 5> link{0x55, 0x55, 0x55, 0x55, 0x55};
    EXPECT_EQ(radio.address(nRF_RX_ADDR_P0), link);
    EXPECT_EQ(radio.address(nRF_TX_ADDR), link);
}

}  // namespace nrf24_test
