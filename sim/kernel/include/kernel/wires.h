// What travels on the board's serial wires, as seen by devices and by trace writers.
#pragma once
#include <cstdint>

#include "kernel/sim_time.h"

namespace sim {

// One byte on an SPI bus, most significant bit first unless `lsb_first`.
struct SpiByte {
  Picos start = 0;       // first SCK edge of the byte
  Picos bit_period = 0;  // one SCK period
  std::uint64_t sck_hz = 0;
  bool cpol = false;
  bool cpha = false;
  bool lsb_first = false;
  std::uint8_t mosi = 0;
  std::uint8_t miso = 0;  // filled in by the bus after the exchange
};

// A device on an SPI bus. The bus exchanges a byte with every device that is selected (each
// watches its own chip-select line); with none selected MISO floats and reads as the bus's idle.
class SpiDevice {
 public:
  virtual ~SpiDevice() = default;
  virtual bool selected() const = 0;
  // Called once the byte has been shifted (at start + 8 bit periods) with the byte the master
  // sent; returns the byte the device shifted out at the same time.
  virtual std::uint8_t exchange(const SpiByte& byte) = 0;
};

// One character frame on a UART line (start bit, data bits, stop bits).
struct UartFrame {
  Picos start = 0;  // falling edge of the start bit
  Picos bit_period = 0;
  unsigned data_bits = 8;
  unsigned stop_bits = 1;
  std::uint16_t value = 0;
};

}  // namespace sim
