// Test bench for the radio model: a virtual clock, the air, and an SPI master that frames
// commands the way a microcontroller does (CSN low, bytes at a set SCK rate, CSN high), with the
// clock advancing between bytes so that timed events run where they fall.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "devices/air.h"
#include "devices/nrf24l01p.h"
#include "kernel/diagnostics.h"
#include "kernel/scheduler.h"

#include <ostream>

namespace sim {
inline void PrintTo(Nrf24l01p::State s, std::ostream* os) { *os << Nrf24l01p::state_name(s); }
inline void PrintTo(RxOutcome o, std::ostream* os) { *os << rx_outcome_name(o); }
}  // namespace sim

namespace radio_test {

using sim::kPicosPerMs;
using sim::kPicosPerUs;
using sim::Picos;
constexpr Picos us(double v) { return static_cast<Picos>(v * double(kPicosPerUs)); }
constexpr Picos ms(double v) { return static_cast<Picos>(v * double(kPicosPerMs)); }

// Runs every event up to and including `t`, then leaves the clock at `t`.
inline void run_until(sim::Scheduler& clock, Picos t) {
  while (auto next = clock.next_time()) {
    if (*next > t) break;
    clock.run_next();
  }
  clock.advance_to(t);
  clock.run_due();
}
inline void run_for(sim::Scheduler& clock, Picos d) { run_until(clock, clock.now() + d); }

namespace reg {
constexpr std::uint8_t CONFIG = 0x00, EN_AA = 0x01, EN_RXADDR = 0x02, SETUP_AW = 0x03, SETUP_RETR = 0x04, RF_CH = 0x05,
                       RF_SETUP = 0x06, STATUS = 0x07, OBSERVE_TX = 0x08, RPD = 0x09, RX_ADDR_P0 = 0x0A,
                       RX_ADDR_P1 = 0x0B, RX_ADDR_P2 = 0x0C, TX_ADDR = 0x10, RX_PW_P0 = 0x11, FIFO_STATUS = 0x17,
                       DYNPD = 0x1C, FEATURE = 0x1D;
}
namespace cmd {
constexpr std::uint8_t R_REGISTER = 0x00, W_REGISTER = 0x20, R_RX_PAYLOAD = 0x61, W_TX_PAYLOAD = 0xA0, FLUSH_TX = 0xE1,
                       FLUSH_RX = 0xE2, REUSE_TX_PL = 0xE3, R_RX_PL_WID = 0x60, W_ACK_PAYLOAD = 0xA8,
                       W_TX_PAYLOAD_NOACK = 0xB0, NOP = 0xFF;
}
constexpr std::uint8_t RX_DR = 0x40, TX_DS = 0x20, MAX_RT = 0x10;

class SpiMaster {
 public:
  SpiMaster(sim::Scheduler& clock, sim::Nrf24l01p& radio, std::uint64_t sck_hz = 8'000'000)
      : clock_(clock), radio_(radio), sck_hz_(sck_hz) {}

  bool cpol = false, cpha = false;
  // Observers, for trace tests: CSN edges and every byte after the exchange (MISO filled in).
  std::function<void(bool level)> on_csn;
  std::function<void(const sim::SpiByte&)> on_byte;

  // One frame; returns the bytes clocked back (STATUS first).
  std::vector<std::uint8_t> frame(const std::vector<std::uint8_t>& bytes) {
    set_csn(false);
    run_for(clock_, 100 * sim::kPicosPerNs);
    std::vector<std::uint8_t> in;
    in.reserve(bytes.size());
    for (auto b : bytes) in.push_back(byte(b));
    run_for(clock_, 100 * sim::kPicosPerNs);
    set_csn(true);
    run_for(clock_, 100 * sim::kPicosPerNs);
    return in;
  }
  std::uint8_t byte(std::uint8_t mosi) {
    sim::SpiByte b;
    b.start = clock_.now();
    b.sck_hz = sck_hz_;
    b.bit_period = sim::cycles_to_picos(1, sck_hz_);
    b.cpol = cpol;
    b.cpha = cpha;
    b.mosi = mosi;
    run_for(clock_, 8 * b.bit_period);
    // Like the bus: only a selected device drives MISO; the line idles high.
    b.miso = radio_.selected() ? radio_.exchange(b) : 0xFF;
    if (on_byte) on_byte(b);
    return b.miso;
  }
  void set_csn(bool level) {
    radio_.set_csn(level);
    if (on_csn) on_csn(level);
  }

  std::uint8_t read(std::uint8_t r) { return frame({static_cast<std::uint8_t>(cmd::R_REGISTER | r), 0})[1]; }
  std::vector<std::uint8_t> read(std::uint8_t r, std::size_t n) {
    std::vector<std::uint8_t> out(n + 1, 0);
    out[0] = static_cast<std::uint8_t>(cmd::R_REGISTER | r);
    out = frame(out);
    return {out.begin() + 1, out.end()};
  }
  std::uint8_t write(std::uint8_t r, std::uint8_t v) {
    return frame({static_cast<std::uint8_t>(cmd::W_REGISTER | r), v})[0];
  }
  void write(std::uint8_t r, const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(cmd::W_REGISTER | r)};
    out.insert(out.end(), bytes.begin(), bytes.end());
    frame(out);
  }
  std::uint8_t command(std::uint8_t c) { return frame({c})[0]; }
  std::uint8_t status() { return command(cmd::NOP); }
  void payload(std::uint8_t c, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> out{c};
    out.insert(out.end(), data.begin(), data.end());
    frame(out);
  }
  std::vector<std::uint8_t> read_payload(std::size_t n) {
    std::vector<std::uint8_t> out(n + 1, 0);
    out[0] = cmd::R_RX_PAYLOAD;
    out = frame(out);
    return {out.begin() + 1, out.end()};
  }

 private:
  sim::Scheduler& clock_;
  sim::Nrf24l01p& radio_;
  std::uint64_t sck_hz_;
};

// The node's link: channel 85, 2 Mbit/s, 5-byte address 55.., CRC-16, dynamic payload and
// auto-acknowledge on pipe 0, all FEATURE bits; ARD/ARC as given. Leaves the radio powered up
// (standby once Tpd2stby has passed) with CE low.
struct Link {
  std::uint8_t channel = 85;
  std::uint8_t rf_setup = 0x0E;
  std::uint8_t aw = 3;
  bool crc16 = true;
  bool auto_ack = true;
  bool dynamic = true;
  std::uint8_t retr = 0x30;  // ARD 3 (1000 us), ARC 0
  std::vector<std::uint8_t> address{0x55, 0x55, 0x55, 0x55, 0x55};
};
inline void configure(SpiMaster& m, const Link& l, bool prx) {
  m.write(reg::EN_AA, l.auto_ack ? 0x01 : 0x00);
  m.write(reg::EN_RXADDR, 0x01);
  m.write(reg::SETUP_AW, l.aw);
  m.write(reg::SETUP_RETR, l.retr);
  m.write(reg::RF_CH, l.channel);
  m.write(reg::RF_SETUP, l.rf_setup);
  m.write(reg::RX_ADDR_P0, l.address);
  m.write(reg::TX_ADDR, l.address);
  m.write(reg::RX_PW_P0, 8);
  m.write(reg::DYNPD, l.dynamic ? 0x01 : 0x00);
  m.write(reg::FEATURE, l.dynamic ? 0x07 : 0x01);
  m.write(reg::CONFIG, static_cast<std::uint8_t>(0x0A | (l.crc16 ? 0x04 : 0) | (prx ? 0x01 : 0)));
}

}  // namespace radio_test
