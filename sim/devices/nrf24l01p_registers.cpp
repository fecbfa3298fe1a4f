// The register file and the SPI command interface: CSN framing, command decoding, register reads
// and writes, and the payload commands (which hand their bytes to the FIFOs).
#include "devices/nrf24l01p.h"

#include <algorithm>

#include "nrf24l01p_regs.h"

namespace sim {

using namespace nrf24;

namespace {

// Joins the bytes from index from onwards, with a space before each but the first: {0x20, 0x0A,
// 0x0B} from 1 gives "0A 0B". With no bytes there, the string is empty.
std::string hex_bytes(const std::vector<std::uint8_t>& bytes, std::size_t from) {
  std::string s;
  for (std::size_t i = from; i < bytes.size(); ++i) s += strprintf(i == from ? "%02X" : " %02X", bytes[i]);
  return s;
}

}  // namespace

std::string format_spi_frame(const SpiFrameRecord& f, bool with_device) {
  std::string line = log_time(f.start) + "  ";
  if (with_device && !f.device.empty()) line += f.device + "  ";
  line += f.command;
  if (!f.reg.empty()) line += " " + f.reg;
  const bool reads = f.command.rfind("R_", 0) == 0;
  if (f.mosi.size() > 1) {
    line += reads ? " -> " + hex_bytes(f.miso, 1) : " <- " + hex_bytes(f.mosi, 1);
  }
  if (!f.mosi.empty()) line += strprintf("  status %02X", f.status);
  return line;
}

// ---- Register file -----------------------------------------------------------------------------

std::string Nrf24l01p::reg_name(std::uint8_t addr) const {
  if (const RegDef* r = regs_.find(addr)) return r->name;
  return strprintf("reg 0x%02X", addr);
}

void Nrf24l01p::reset_registers() {
  regs_.reset_table();
  s_.rx_addr_p01[0].fill(RxAddrP0::kReset);
  s_.rx_addr_p01[1].fill(RxAddrP1::kReset);
  s_.tx_addr.fill(TxAddr::kReset);
  regs_.reg<Status>() = 0;  // no flag raised (RX_P_NO and TX_FULL come from the FIFOs)
  s_.rpd_live = false;
  s_.rx_period = false;
  s_.tx_reuse = false;
}

std::uint8_t Nrf24l01p::flags() const { return regs_.reg<Status>() & kFlags; }
std::uint8_t& Nrf24l01p::observe_tx() { return regs_.reg<ObserveTx>(); }

std::uint8_t Nrf24l01p::read_register_byte(std::uint8_t addr, std::size_t index) const {
  const RegDef* info = regs_.find(addr);
  if (!info || index >= width_of(*info)) return 0;
  switch (addr) {
    case Status::kOffset: return status();
    case Rpd::kOffset: return rpd() ? 1 : 0;
    case FifoStatus::kOffset: return fifo_status();
    case RxAddrP0::kOffset: return s_.rx_addr_p01[0][index];
    case RxAddrP1::kOffset: return s_.rx_addr_p01[1][index];
    case TxAddr::kOffset: return s_.tx_addr[index];
    default: return regs_.reg(addr);
  }
}

std::uint8_t Nrf24l01p::reg(std::uint8_t addr) const { return read_register_byte(addr & 0x1F, 0); }

std::array<std::uint8_t, 5> Nrf24l01p::addr_reg(std::uint8_t addr) const {
  switch (addr) {
    case RxAddrP0::kOffset: return s_.rx_addr_p01[0];
    case RxAddrP1::kOffset: return s_.rx_addr_p01[1];
    case TxAddr::kOffset: return s_.tx_addr;
    default: break;
  }
  std::array<std::uint8_t, 5> a = s_.rx_addr_p01[1];
  if (addr >= RxAddrP2::kOffset && addr <= RxAddrP5::kOffset) a[0] = regs_.reg(addr);
  return a;
}

unsigned Nrf24l01p::address_width() const {
  const unsigned aw = regs_.field(SetupAw::AW);
  return aw == 0 ? 3 : aw + 2;  // AW = 00 is illegal; taken as 3 bytes
}

RadioTuning Nrf24l01p::tuning() const {
  RadioTuning t;
  t.channel = static_cast<std::uint8_t>(regs_.field(RfCh::CH));
  t.rate = regs_.is_set(RfSetup::RF_DR_LOW)    ? DataRate::k250Kbps
           : regs_.is_set(RfSetup::RF_DR_HIGH) ? DataRate::k2Mbps
                                               : DataRate::k1Mbps;
  t.address_width = address_width();
  // Auto-acknowledge on any pipe forces the CRC on.
  const bool crc = regs_.is_set(Config::EN_CRC) || regs_.is_set(EnAa::ENAA);
  t.crc_bytes = crc ? (regs_.is_set(Config::CRCO) ? 2 : 1) : 0;
  return t;
}

std::vector<std::uint8_t> Nrf24l01p::pipe_address(unsigned pipe) const {
  auto a = addr_reg(static_cast<std::uint8_t>(RxAddrP0::kOffset + pipe));
  return {a.begin(), a.begin() + address_width()};
}

bool Nrf24l01p::dynamic_payload(unsigned pipe) const {
  return regs_.is_set(Feature::EN_DPL) && ((regs_.field(Dynpd::DPL) >> pipe) & 1u);
}

unsigned Nrf24l01p::payload_width(unsigned pipe) const { return RxPwP0::RX_PW.get(regs_.reg(RxPwP0::kOffset + pipe)); }

bool Nrf24l01p::rf_config_locked() const {
  switch (s_.state) {
    case State::TxSettling:
    case State::Tx:
    case State::TxTurnaround:
    case State::TxAckWait:
    case State::ArdWait:
    case State::RxSettling:
    case State::Rx:
    case State::AckSettling:
    case State::AckTx: return true;
    default: return false;
  }
}

void Nrf24l01p::write_register(std::uint8_t addr, const std::vector<std::uint8_t>& data) {
  const RegDef* info = regs_.find(addr);
  if (!info) {
    warn(Warn::UnknownRegister, strprintf("W_REGISTER to undefined register 0x%02X ignored", addr));
    return;
  }
  if (read_only(*info)) {
    warn(Warn::ReservedBits, strprintf("W_REGISTER to read-only register %s ignored", info->name));
    return;
  }
  if (rf_config(*info) && rf_config_locked()) {
    warn(Warn::RegWriteActive, strprintf("%s written in %s; registers may only change in power-down or standby",
                                         info->name, std::string(state_name()).c_str()));
  }
  if (is_address(*info)) {
    std::array<std::uint8_t, 5>* dst =
        addr == TxAddr::kOffset ? &s_.tx_addr : &s_.rx_addr_p01[addr == RxAddrP0::kOffset ? 0 : 1];
    std::copy(data.begin(), data.begin() + std::min<std::size_t>(data.size(), 5), dst->begin());
    if (s_.state == State::Rx) s_.listening_since = clock_.now();
    return;
  }
  const std::uint8_t value = data[0];
  if (const std::uint8_t reserved = value & info->fields.reserved) {
    warn(Warn::ReservedBits, strprintf("%s <- %02X sets reserved bits %02X", info->name, value, reserved));
  }
  const std::uint8_t old = regs_.reg(addr);
  switch (addr) {
    case Status::kOffset: {
      const std::uint8_t cleared = flags() & value & info->fields.clear_on_1;
      regs_.reg<Status>() &= static_cast<std::uint8_t>(~cleared);
      update_irq();
      if (Status::MAX_RT.in(cleared)) evaluate();  // a payload left in the FIFO may go out again
      return;
    }
    case SetupAw::kOffset:
      if (SetupAw::AW.get(value) == 0) warn(Warn::AddressWidth, "SETUP_AW <- AW 00, an illegal address width");
      break;
    case RfCh::kOffset: observe_tx() &= ObserveTx::ARC_CNT.mask(); break;  // writing RF_CH resets PLOS_CNT
    case RfSetup::kOffset:
      if (RfSetup::RF_DR_LOW.in(value) && RfSetup::RF_DR_HIGH.in(value)) {
        warn(Warn::ReservedBits, strprintf("RF_SETUP <- %02X: RF_DR_LOW and RF_DR_HIGH both set (reserved)", value));
      }
      if (value & info->fields.unimplemented) {
        warn(Warn::Unimplemented, strprintf("RF_SETUP <- %02X: carrier test modes are not modelled", value));
      }
      break;
    default:
      if (addr >= RxPwP0::kOffset && addr <= RxPwP5::kOffset && RxPwP0::RX_PW.get(value) > kMaxPayload) {
        warn(Warn::PayloadWidth, strprintf("%s <- %u, above 32 bytes", info->name, RxPwP0::RX_PW.get(value)));
      }
      break;
  }
  regs_.reg(addr) = static_cast<std::uint8_t>(value & info->writable);
  if (rf_config(*info) && s_.state == State::Rx && regs_.reg(addr) != old) s_.listening_since = clock_.now();
  if (addr == Config::kOffset) {
    const bool was_up = Config::PWR_UP.in(old), up = regs_.is_set(Config::PWR_UP);
    if (!was_up && up) {
      enter(State::Startup);
      timer_after(kTpd2stby, Timer::Started);
    } else if (was_up && !up) {
      power_down();
    }
    update_irq();
    evaluate();
  }
}

// ---- Pins and SPI ------------------------------------------------------------------------------

bool Nrf24l01p::selected() const { return !s_.csn && s_.in_frame; }

void Nrf24l01p::connect_csn(bool level) {
  s_.csn = level;
  s_.in_frame = false;
}

void Nrf24l01p::set_csn(bool level) {
  if (level == s_.csn) return;
  s_.csn = level;
  if (!level) {
    s_.csn_fell_since_power = true;
    s_.in_frame = true;
    s_.cmd = Cmd::None;
    s_.data_index = 0;
    s_.write_data.clear();
    s_.payload_read_started = false;
    s_.discard_payload = false;
    s_.frame = SpiFrameRecord{};
    s_.frame.start = clock_.now();
    s_.frame.device = name_;
    return;
  }
  if (s_.in_frame) end_frame();
  s_.in_frame = false;
}

std::uint8_t Nrf24l01p::exchange(const SpiByte& byte) {
  if (!selected()) return 0xFF;  // not driving MISO
  if (byte.sck_hz > kMaxSckHz) {
    warn_with(Warn::SckFast,
              [&] { return strprintf("SCK at %.3f MHz, above the 10 MHz maximum", double(byte.sck_hz) / 1e6); });
  }
  if (byte.cpol || byte.cpha || byte.lsb_first) {
    warn_with(Warn::SpiMode, [&] {
      return strprintf("SPI with CPOL %d CPHA %d %s; the device takes mode 0, MSB first", byte.cpol, byte.cpha,
                       byte.lsb_first ? "LSB first" : "MSB first");
    });
  }
  auto reverse = [](std::uint8_t v) {
    std::uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r = static_cast<std::uint8_t>(r | (((v >> i) & 1u) << (7 - i)));
    return r;
  };
  // The device shifts MSB first whatever the master believes.
  const std::uint8_t in = byte.lsb_first ? reverse(byte.mosi) : byte.mosi;
  std::uint8_t out;
  if (s_.frame.mosi.empty()) {
    out = status();  // clocked out while the command byte comes in
    s_.frame.status = out;
    begin_command(in);
  } else {
    out = data_byte(in);
  }
  s_.frame.mosi.push_back(in);
  s_.frame.miso.push_back(out);
  return byte.lsb_first ? reverse(out) : out;
}

void Nrf24l01p::begin_command(std::uint8_t c) {
  s_.cmd_byte = c;
  if ((c & 0xE0) == 0x00)
    s_.cmd = Cmd::R_REGISTER;
  else if ((c & 0xE0) == 0x20)
    s_.cmd = Cmd::W_REGISTER;
  else if (c == 0x61)
    s_.cmd = Cmd::R_RX_PAYLOAD;
  else if (c == 0xA0)
    s_.cmd = Cmd::W_TX_PAYLOAD;
  else if (c == 0xE1)
    s_.cmd = Cmd::FLUSH_TX;
  else if (c == 0xE2)
    s_.cmd = Cmd::FLUSH_RX;
  else if (c == 0xE3)
    s_.cmd = Cmd::REUSE_TX_PL;
  else if (c == 0x60)
    s_.cmd = Cmd::R_RX_PL_WID;
  else if ((c & 0xF8) == 0xA8)
    s_.cmd = Cmd::W_ACK_PAYLOAD;
  else if (c == 0xB0)
    s_.cmd = Cmd::W_TX_PAYLOAD_NOACK;
  else if (c == 0xFF)
    s_.cmd = Cmd::NOP;
  else
    s_.cmd = Cmd::Unknown;
  s_.frame.command = std::string(cmd_name(s_.cmd));
  if (s_.cmd == Cmd::R_REGISTER || s_.cmd == Cmd::W_REGISTER) s_.frame.reg = reg_name(c & 0x1F);
  if (s_.cmd == Cmd::W_ACK_PAYLOAD) s_.frame.reg = strprintf("pipe %u", c & 0x7);

  switch (s_.cmd) {
    case Cmd::Unknown:
      s_.frame.command = strprintf("unknown %02X", c);
      warn(Warn::UnknownCommand, strprintf("unknown command byte %02X ignored", c));
      break;
    case Cmd::R_RX_PAYLOAD:
      if (s_.rx_fifo.empty()) warn(Warn::RxEmpty, "R_RX_PAYLOAD with the RX FIFO empty");
      break;
    case Cmd::W_TX_PAYLOAD_NOACK:
      if (!regs_.is_set(Feature::EN_DYN_ACK)) {
        warn(Warn::Feature, "W_TX_PAYLOAD_NOACK without FEATURE.EN_DYN_ACK: ignored");
        s_.discard_payload = true;
      }
      [[fallthrough]];
    case Cmd::W_TX_PAYLOAD:
      if (tx_full()) {
        warn(Warn::TxFull, strprintf("%s with the TX FIFO full: payload lost", std::string(cmd_name(s_.cmd)).c_str()));
        s_.discard_payload = true;
      }
      break;
    case Cmd::W_ACK_PAYLOAD:
      if (!regs_.is_set(Feature::EN_ACK_PAY)) {
        warn(Warn::Feature, "W_ACK_PAYLOAD without FEATURE.EN_ACK_PAY: ignored");
        s_.discard_payload = true;
      } else if ((c & 0x7) > 5) {
        warn(Warn::Feature, strprintf("W_ACK_PAYLOAD for pipe %u, which does not exist: ignored", c & 0x7));
        s_.discard_payload = true;
      } else if (tx_full()) {
        warn(Warn::TxFull, "W_ACK_PAYLOAD with the TX FIFO full: payload lost");
        s_.discard_payload = true;
      }
      break;
    case Cmd::FLUSH_TX:
      if (s_.state == State::Tx || s_.state == State::TxTurnaround || s_.state == State::TxAckWait ||
          s_.state == State::ArdWait) {
        warn(Warn::RegWriteActive, "FLUSH_TX while a packet is being sent");
      }
      flush_tx();
      break;
    case Cmd::FLUSH_RX:
      if (s_.state == State::AckSettling || s_.state == State::AckTx) {
        warn(Warn::RegWriteActive, "FLUSH_RX while an acknowledgement is being sent");
      }
      flush_rx();
      break;
    case Cmd::REUSE_TX_PL:
      if (s_.tx_fifo.empty()) warn(Warn::ReuseEmpty, "REUSE_TX_PL with no payload to reuse");
      if (s_.state == State::Tx || s_.state == State::TxSettling || s_.state == State::TxTurnaround ||
          s_.state == State::TxAckWait || s_.state == State::ArdWait) {
        warn(Warn::RegWriteActive, "REUSE_TX_PL during a transmission");
      }
      s_.tx_reuse = true;
      break;
    default: break;
  }
}

std::uint8_t Nrf24l01p::data_byte(std::uint8_t mosi) {
  const std::size_t i = s_.data_index++;
  switch (s_.cmd) {
    case Cmd::R_REGISTER: {
      const std::uint8_t addr = s_.cmd_byte & 0x1F;
      const RegDef* info = regs_.find(addr);
      if (!info && i == 0) warn(Warn::UnknownRegister, strprintf("R_REGISTER of undefined register 0x%02X", addr));
      if (info && i == width_of(*info)) {
        warn(Warn::RegisterLength, strprintf("R_REGISTER %s read past its %zu byte(s)", info->name, width_of(*info)));
      }
      return read_register_byte(addr, i);
    }
    case Cmd::W_REGISTER: {
      const RegDef* info = regs_.find(s_.cmd_byte & 0x1F);
      const std::size_t width = info ? width_of(*info) : 1;
      if (i < width) {
        s_.write_data.push_back(mosi);
      } else if (i == width) {
        warn(Warn::RegisterLength, strprintf("W_REGISTER %s with more than %zu byte(s): the rest ignored",
                                             reg_name(s_.cmd_byte & 0x1F).c_str(), width));
      }
      return 0x00;
    }
    case Cmd::R_RX_PAYLOAD: {
      if (i == kMaxPayload) warn(Warn::PayloadLength, "R_RX_PAYLOAD of more than 32 bytes");
      if (s_.rx_fifo.empty()) return 0x00;
      s_.payload_read_started = true;
      const auto& pl = s_.rx_fifo.front().payload;
      return i < pl.size() ? pl[i] : 0x00;
    }
    case Cmd::W_TX_PAYLOAD:
    case Cmd::W_TX_PAYLOAD_NOACK:
    case Cmd::W_ACK_PAYLOAD:
      if (i < kMaxPayload) {
        s_.write_data.push_back(mosi);
      } else if (i == kMaxPayload) {
        warn(Warn::PayloadLength, strprintf("%s of more than 32 bytes: the rest ignored", s_.frame.command.c_str()));
      }
      return 0x00;
    case Cmd::R_RX_PL_WID: {
      if (i != 0) return 0x00;
      const std::size_t w = s_.rx_fifo.empty() ? 0 : s_.rx_fifo.front().payload.size();
      if (w > kMaxPayload) warn(Warn::PayloadLength, strprintf("R_RX_PL_WID reads %zu: flush the RX FIFO", w));
      return static_cast<std::uint8_t>(w);
    }
    default:
      if (i == 0) {
        warn(Warn::RegisterLength, strprintf("data bytes after %s ignored", s_.frame.command.c_str()));
      }
      return 0x00;
  }
}

void Nrf24l01p::end_frame() {
  switch (s_.cmd) {
    case Cmd::W_REGISTER: {
      const std::uint8_t addr = s_.cmd_byte & 0x1F;
      const RegDef* info = regs_.find(addr);
      if (s_.write_data.empty()) {
        warn(Warn::PartialWrite, strprintf("W_REGISTER %s without data", reg_name(addr).c_str()));
        break;
      }
      if (info && is_address(*info) && s_.write_data.size() < address_width()) {
        warn(Warn::PartialWrite, strprintf("CSN rose after %zu of the %u bytes of %s: only those bytes written",
                                           s_.write_data.size(), address_width(), info->name));
      }
      write_register(addr, s_.write_data);
      break;
    }
    case Cmd::R_RX_PAYLOAD:
      if (s_.payload_read_started && !s_.rx_fifo.empty()) {
        const std::size_t len = s_.rx_fifo.front().payload.size();
        if (s_.data_index < len) {
          warn(Warn::ShortRead, strprintf("R_RX_PAYLOAD read %zu of %zu bytes; the rest is lost", s_.data_index, len));
        }
        pop_rx_payload();
      }
      break;
    case Cmd::W_TX_PAYLOAD:
    case Cmd::W_TX_PAYLOAD_NOACK:
      if (s_.discard_payload || s_.write_data.empty()) break;
      push_tx_payload(s_.write_data, s_.cmd == Cmd::W_TX_PAYLOAD_NOACK);
      evaluate();
      break;
    case Cmd::W_ACK_PAYLOAD:
      if (s_.discard_payload || s_.write_data.empty()) break;
      push_ack_payload(s_.write_data, static_cast<unsigned>(s_.cmd_byte & 0x7));
      break;
    default: break;
  }
  s_.frame.end = clock_.now();
  frame_ended(s_.frame);
}

}  // namespace sim
