// The nRF24L01+ register map and bit names, shared by the radio model's source files only.
#pragma once
#include <cstdint>

namespace sim::nrf24 {

// addr, name, reset value, writable bits, write-1-to-clear bits, reserved bits (must be written 0),
// width in bytes (5 = address register, width set by SETUP_AW), RF configuration (locked in TX/RX).
struct RegInfo {
  std::uint8_t addr;
  const char* name;
  std::uint8_t reset;
  std::uint8_t writable;
  std::uint8_t w1c;
  std::uint8_t reserved;
  std::uint8_t width;
  bool rf_config;
};

inline constexpr RegInfo kRegs[] = {
    {0x00, "CONFIG", 0x08, 0x7F, 0x00, 0x80, 1, true},      // MASK_RX_DR 6, MASK_TX_DS 5, MASK_MAX_RT 4, EN_CRC 3, CRCO 2, PWR_UP 1, PRIM_RX 0
    {0x01, "EN_AA", 0x3F, 0x3F, 0x00, 0xC0, 1, true},       // ENAA_P5..P0
    {0x02, "EN_RXADDR", 0x03, 0x3F, 0x00, 0xC0, 1, true},   // ERX_P5..P0
    {0x03, "SETUP_AW", 0x03, 0x03, 0x00, 0xFC, 1, true},    // AW [1:0]
    {0x04, "SETUP_RETR", 0x03, 0xFF, 0x00, 0x00, 1, true},  // ARD [7:4], ARC [3:0]
    {0x05, "RF_CH", 0x02, 0x7F, 0x00, 0x80, 1, true},       // RF_CH [6:0]
    {0x06, "RF_SETUP", 0x0E, 0xBF, 0x00, 0x40, 1, true},    // CONT_WAVE 7, RF_DR_LOW 5, PLL_LOCK 4, RF_DR_HIGH 3, RF_PWR [2:1]
    {0x07, "STATUS", 0x0E, 0x00, 0x70, 0x80, 1, false},     // RX_DR 6, TX_DS 5, MAX_RT 4, RX_P_NO [3:1], TX_FULL 0 (read-only)
    {0x08, "OBSERVE_TX", 0x00, 0x00, 0x00, 0x00, 1, false}, // PLOS_CNT [7:4], ARC_CNT [3:0] (read-only)
    {0x09, "RPD", 0x00, 0x00, 0x00, 0x00, 1, false},        // RPD 0 (read-only)
    {0x0A, "RX_ADDR_P0", 0xE7, 0xFF, 0x00, 0x00, 5, true},
    {0x0B, "RX_ADDR_P1", 0xC2, 0xFF, 0x00, 0x00, 5, true},
    {0x0C, "RX_ADDR_P2", 0xC3, 0xFF, 0x00, 0x00, 1, true},  // least significant byte; the rest is pipe 1's
    {0x0D, "RX_ADDR_P3", 0xC4, 0xFF, 0x00, 0x00, 1, true},
    {0x0E, "RX_ADDR_P4", 0xC5, 0xFF, 0x00, 0x00, 1, true},
    {0x0F, "RX_ADDR_P5", 0xC6, 0xFF, 0x00, 0x00, 1, true},
    {0x10, "TX_ADDR", 0xE7, 0xFF, 0x00, 0x00, 5, true},
    {0x11, "RX_PW_P0", 0x00, 0x3F, 0x00, 0xC0, 1, true},   // 0 = pipe not used, 1..32 bytes
    {0x12, "RX_PW_P1", 0x00, 0x3F, 0x00, 0xC0, 1, true},
    {0x13, "RX_PW_P2", 0x00, 0x3F, 0x00, 0xC0, 1, true},
    {0x14, "RX_PW_P3", 0x00, 0x3F, 0x00, 0xC0, 1, true},
    {0x15, "RX_PW_P4", 0x00, 0x3F, 0x00, 0xC0, 1, true},
    {0x16, "RX_PW_P5", 0x00, 0x3F, 0x00, 0xC0, 1, true},
    {0x17, "FIFO_STATUS", 0x11, 0x00, 0x00, 0x00, 1, false},  // TX_REUSE 6, TX_FULL 5, TX_EMPTY 4, RX_FULL 1, RX_EMPTY 0
    {0x1C, "DYNPD", 0x00, 0x3F, 0x00, 0xC0, 1, true},         // DPL_P5..P0
    {0x1D, "FEATURE", 0x00, 0x07, 0x00, 0xF8, 1, true},       // EN_DPL 2, EN_ACK_PAY 1, EN_DYN_ACK 0
};

inline const RegInfo* reg_info(std::uint8_t addr) {
  for (const auto& r : kRegs) {
    if (r.addr == addr) return &r;
  }
  return nullptr;
}

inline constexpr std::uint8_t CONFIG = 0x00, EN_AA = 0x01, EN_RXADDR = 0x02, SETUP_AW = 0x03, SETUP_RETR = 0x04,
                              RF_CH = 0x05, RF_SETUP = 0x06, STATUS = 0x07, OBSERVE_TX = 0x08, RPD = 0x09,
                              RX_ADDR_P0 = 0x0A, RX_ADDR_P1 = 0x0B, RX_ADDR_P2 = 0x0C, RX_ADDR_P5 = 0x0F, TX_ADDR = 0x10,
                              RX_PW_P0 = 0x11, RX_PW_P5 = 0x16, FIFO_STATUS = 0x17, DYNPD = 0x1C, FEATURE = 0x1D;

// CONFIG
inline constexpr std::uint8_t PRIM_RX = 1u << 0, PWR_UP = 1u << 1, CRCO = 1u << 2, EN_CRC = 1u << 3;
// STATUS (the CONFIG masks sit on the same bits)
inline constexpr std::uint8_t RX_DR = 1u << 6, TX_DS = 1u << 5, MAX_RT = 1u << 4, kFlags = RX_DR | TX_DS | MAX_RT;
inline constexpr unsigned RX_P_NO_SHIFT = 1;
inline constexpr std::uint8_t STATUS_TX_FULL = 1u << 0;
// RF_SETUP
inline constexpr std::uint8_t CONT_WAVE = 1u << 7, RF_DR_LOW = 1u << 5, PLL_LOCK = 1u << 4, RF_DR_HIGH = 1u << 3;
// FIFO_STATUS
inline constexpr std::uint8_t TX_REUSE = 1u << 6, FIFO_TX_FULL = 1u << 5, TX_EMPTY = 1u << 4, RX_FULL = 1u << 1,
                              RX_EMPTY = 1u << 0;
// FEATURE
inline constexpr std::uint8_t EN_DPL = 1u << 2, EN_ACK_PAY = 1u << 1, EN_DYN_ACK = 1u << 0;

}  // namespace sim::nrf24
