// The register file and the SPI command interface: CSN framing, command decoding, register reads
// and writes, and the payload commands (which hand their bytes to the FIFOs).
#include "devices/nrf24l01p.h"

#include <algorithm>

#include "nrf24l01p_regs.h"

namespace sim {

using namespace nrf24;

namespace {

// Turns the bytes of an SPI frame into register accesses and FIFO operations. A falling CSN clears
// the frame state, the first byte selects the command while the status byte goes out, and later
// bytes are answered or buffered according to that command. Register writes and payloads take
// effect when CSN rises, whereas flushes and reuse act at the command byte. Five-byte addresses
// live in their own arrays and the other stored registers in one byte each, while the status
// registers are computed on reading. Misuse by the host is reported through warnings.
std::string reg_name(std::uint8_t addr) {
  if (const RegInfo* r = reg_info(addr)) return r->name;
  return strprintf("reg 0x%02X", addr);
}

// Joins the bytes from index from onwards, with a space before each but the first: {0x20, 0x0A,
// 0x0B} from 1 gives "0A 0B". With no bytes there, the string is empty.
std::string hex_bytes(const std::vector<std::uint8_t>& bytes, std::size_t from) {
  std::string s;
  for (std::size_t i = from; i < bytes.size(); ++i) s += strprintf(i == from ? "%02X" : " %02X", bytes[i]);
  return s;
}

}  // namespace

std::string format_spi_frame(const SpiFrameRecord& f, bool with_device) {
  std::string line = strprintf("%12.6f ms  ", to_ms(f.start));
  if (with_device && !f.device.empty()) line += f.device + "  ";
  line += f.command;
  if (!f.reg.empty()) line += " " + f.reg;
  // Commands that begin with R_ carry their data on MISO. REUSE_TX_PL does not match, as the
  // prefix must stand at position 0 with its underscore.
  const bool reads = f.command.rfind("R_", 0) == 0;
  if (f.mosi.size() > 1) {
    line += reads ? " -> " + hex_bytes(f.miso, 1) : " <- " + hex_bytes(f.mosi, 1);
  }
  if (!f.mosi.empty()) line += strprintf("  status %02X", f.status);
  return line;
}

// ---- Register file -----------------------------------------------------------------------------

void Nrf24l01p::reset_registers() {
  regs_.fill(0);
  // The table overrides the zero fill. For a five-byte register it sets just one byte in regs_, so
  // the full addresses are filled separately below.
  for (const auto& r : kRegs) regs_[r.addr] = r.reset;
  rx_addr_p01_[0].fill(0xE7);
  rx_addr_p01_[1].fill(0xC2);
  tx_addr_.fill(0xE7);
  status_flags_ = 0;
  observe_tx_ = 0;
  rpd_ = false;
  rpd_live_ = false;
  rx_period_ = false;
  tx_reuse_ = false;
}

std::uint8_t Nrf24l01p::read_register_byte(std::uint8_t addr, std::size_t index) const {
  const RegInfo* info = reg_info(addr);
  const std::size_t width = info ? info->width : 1;
  // Bytes past the register's width read as zero, which also keeps index inside the five-byte
  // arrays.
  if (index >= width) return 0;
  switch (addr) {
    // These values come from live state: regs_ holds just the reset values of STATUS and
    // FIFO_STATUS, as register writes do not store there.
    case STATUS: return status();
    case OBSERVE_TX: return observe_tx_;
    case RPD: return rpd() ? 1 : 0;
    case FIFO_STATUS: return fifo_status();
    case RX_ADDR_P0: return rx_addr_p01_[0][index];
    case RX_ADDR_P1: return rx_addr_p01_[1][index];
    case TX_ADDR: return tx_addr_[index];
    default: return info ? regs_[addr] : 0;
  }
}

std::uint8_t Nrf24l01p::reg(std::uint8_t addr) const { return read_register_byte(addr & 0x1F, 0); }

std::array<std::uint8_t, 5> Nrf24l01p::addr_reg(std::uint8_t addr) const {
  switch (addr) {
    case RX_ADDR_P0: return rx_addr_p01_[0];
    case RX_ADDR_P1: return rx_addr_p01_[1];
    case TX_ADDR: return tx_addr_;
    default: break;
  }
  std::array<std::uint8_t, 5> a = rx_addr_p01_[1];
  // Pipes 2 to 5 replace just the least significant byte of pipe 1's address: after reset, pipe 2
  // gives C3 C2 C2 C2 C2.
  if (addr >= RX_ADDR_P2 && addr <= RX_ADDR_P5) a[0] = regs_[addr];
  return a;
}

unsigned Nrf24l01p::address_width() const {
  const unsigned aw = regs_[SETUP_AW] & 0x3u;
  return aw == 0 ? 3 : aw + 2;  // AW = 00 is illegal; taken as 3 bytes
}

RadioTuning Nrf24l01p::tuning() const {
  RadioTuning t;
  t.channel = regs_[RF_CH] & 0x7F;
  const std::uint8_t rf = regs_[RF_SETUP];
  // RF_DR_LOW is tested first, so it wins when both bits are set. Of the two, the reset value 0x0E
  // has RF_DR_HIGH and gives 2 Mbit/s.
  t.rate = (rf & RF_DR_LOW) ? DataRate::k250Kbps : (rf & RF_DR_HIGH) ? DataRate::k2Mbps : DataRate::k1Mbps;
  t.address_width = address_width();
  // Auto-acknowledge on any pipe forces the CRC on.
  const bool crc = (regs_[CONFIG] & EN_CRC) || (regs_[EN_AA] & 0x3F);
  // CRCO still picks the length when auto-acknowledge forces the CRC: EN_CRC and CRCO clear with
  // EN_AA 0x3F gives 1 byte.
  t.crc_bytes = crc ? ((regs_[CONFIG] & CRCO) ? 2 : 1) : 0;
  return t;
}

std::vector<std::uint8_t> Nrf24l01p::pipe_address(unsigned pipe) const {
  auto a = addr_reg(static_cast<std::uint8_t>(RX_ADDR_P0 + pipe));
  // Addresses are stored least significant byte first, so a shorter width drops the most
  // significant bytes. The pipe must be 0 to 5.
  return {a.begin(), a.begin() + address_width()};
}

bool Nrf24l01p::dynamic_payload(unsigned pipe) const {
  return (regs_[FEATURE] & EN_DPL) && (regs_[DYNPD] & (1u << pipe));
}

bool Nrf24l01p::rf_config_locked() const {
  switch (state_) {
    case State::TxSettling:
    case State::Tx:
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
  const RegInfo* info = reg_info(addr);
  if (!info) {
    warn(Warn::UnknownRegister, strprintf("W_REGISTER to undefined register 0x%02X ignored", addr));
    return;
  }
  if (info->writable == 0 && info->w1c == 0) {
    warn(Warn::ReservedBits, strprintf("W_REGISTER to read-only register %s ignored", info->name));
    return;
  }
  if (info->rf_config && rf_config_locked()) {
    // This only warns; the write still takes effect below.
    warn(Warn::RegWriteActive, strprintf("%s written in %s; registers may only change in power-down or standby",
                                         info->name, std::string(state_name()).c_str()));
  }
  if (info->width == 5) {
    std::array<std::uint8_t, 5>* dst =
        addr == TX_ADDR ? &tx_addr_ : &rx_addr_p01_[addr == RX_ADDR_P0 ? 0 : 1];
    // A short write replaces the leading, least significant bytes and leaves the others as they
    // were: two bytes change elements 0 and 1.
    std::copy(data.begin(), data.begin() + std::min<std::size_t>(data.size(), 5), dst->begin());
    // Unlike the one-byte registers below, an address write restarts the listening time even if
    // the value stays the same.
    if (state_ == State::Rx) listening_since_ = clock_.now();
    return;
  }
  // The data must not be empty; end_frame() turns away a write without data before calling here.
  const std::uint8_t value = data[0];
  if (value & info->reserved) {
    warn(Warn::ReservedBits, strprintf("%s <- %02X sets reserved bits %02X", info->name, value, value & info->reserved));
  }
  const std::uint8_t old = regs_[addr];
  switch (addr) {
    case STATUS: {
      // Flags that are both set and written as 1 are cleared: flags 0x30 with 0x10 written leaves
      // 0x20. Writing back a value read from STATUS therefore clears each flag it showed.
      const std::uint8_t cleared = status_flags_ & value & kFlags;
      status_flags_ &= static_cast<std::uint8_t>(~cleared);
      update_irq();
      if (cleared & MAX_RT) evaluate();  // a payload left in the FIFO may go out again
      return;
    }
    case SETUP_AW:
      if ((value & 0x3) == 0) warn(Warn::AddressWidth, "SETUP_AW <- AW 00, an illegal address width");
      break;
    case RF_CH: observe_tx_ &= 0x0F; break;  // writing RF_CH resets PLOS_CNT
    case RF_SETUP:
      if ((value & RF_DR_LOW) && (value & RF_DR_HIGH)) {
        warn(Warn::ReservedBits, strprintf("RF_SETUP <- %02X: RF_DR_LOW and RF_DR_HIGH both set (reserved)", value));
      }
      if (value & (CONT_WAVE | PLL_LOCK)) {
        warn(Warn::Unimplemented, strprintf("RF_SETUP <- %02X: carrier test modes are not modelled", value));
      }
      break;
    default:
      if (addr >= RX_PW_P0 && addr <= RX_PW_P5 && (value & 0x3F) > kMaxPayload) {
        warn(Warn::PayloadWidth, strprintf("%s <- %u, above 32 bytes", info->name, value & 0x3F));
      }
      break;
  }
  // Reserved and read-only bits are dropped here: RF_CH <- 0xFF stores 0x7F.
  regs_[addr] = value & info->writable;
  if (info->rf_config && state_ == State::Rx && regs_[addr] != old) listening_since_ = clock_.now();
  if (addr == CONFIG) {
    // The old value is needed to see an edge of PWR_UP; a CONFIG write that leaves the bit set
    // must not restart the start-up timer.
    const bool was_up = old & PWR_UP, up = regs_[CONFIG] & PWR_UP;
    if (!was_up && up) {
      enter(State::Startup);
      timer_after(kTpd2stby, [this] {
        enter(State::StandbyI);
        evaluate();
      });
    } else if (was_up && !up) {
      power_down();
    }
    // CONFIG holds the interrupt masks, so unmasking a flag that is already set must pull the IRQ
    // pin low at once, and masking it must release the pin.
    update_irq();
    evaluate();
  }
}

// ---- Pins and SPI ------------------------------------------------------------------------------

bool Nrf24l01p::selected() const { return !csn_ && in_frame_; }

// Sets the level without opening a frame, so if CSN is already low, bytes are refused until it
// rises and falls again.
void Nrf24l01p::connect_csn(bool level) {
  csn_ = level;
  in_frame_ = false;
}

void Nrf24l01p::set_csn(bool level) {
  if (level == csn_) return;
  csn_ = level;
  if (!level) {
    csn_fell_since_power_ = true;
    in_frame_ = true;
    // Without this reset, buffered bytes or a discard from the last frame would carry over to the
    // next command.
    cmd_ = Cmd::None;
    data_index_ = 0;
    write_data_.clear();
    payload_read_started_ = false;
    discard_payload_ = false;
    frame_ = SpiFrameRecord{};
    frame_.start = clock_.now();
    frame_.device = name_;
    return;
  }
  if (in_frame_) end_frame();
  in_frame_ = false;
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
  if (frame_.mosi.empty()) {
    // The status is read before begin_command() acts, so FLUSH_TX on a full FIFO still returns
    // TX_FULL set.
    out = status();  // clocked out while the command byte comes in
    frame_.status = out;
    begin_command(in);
  } else {
    out = data_byte(in);
  }
  // The bytes are recorded last, because the test for an empty mosi above marks the command byte.
  frame_.mosi.push_back(in);
  frame_.miso.push_back(out);
  return byte.lsb_first ? reverse(out) : out;
}

void Nrf24l01p::begin_command(std::uint8_t c) {
  cmd_byte_ = c;
  // The top three bits pick a register access and the low five give the address: 0x27 writes
  // register 0x07, STATUS.
  if ((c & 0xE0) == 0x00) cmd_ = Cmd::R_REGISTER;
  else if ((c & 0xE0) == 0x20) cmd_ = Cmd::W_REGISTER;
  else if (c == 0x61) cmd_ = Cmd::R_RX_PAYLOAD;
  else if (c == 0xA0) cmd_ = Cmd::W_TX_PAYLOAD;
  else if (c == 0xE1) cmd_ = Cmd::FLUSH_TX;
  else if (c == 0xE2) cmd_ = Cmd::FLUSH_RX;
  else if (c == 0xE3) cmd_ = Cmd::REUSE_TX_PL;
  else if (c == 0x60) cmd_ = Cmd::R_RX_PL_WID;
  else if ((c & 0xF8) == 0xA8) cmd_ = Cmd::W_ACK_PAYLOAD;
  else if (c == 0xB0) cmd_ = Cmd::W_TX_PAYLOAD_NOACK;
  else if (c == 0xFF) cmd_ = Cmd::NOP;
  else cmd_ = Cmd::Unknown;
  frame_.command = std::string(cmd_name(cmd_));
  if (cmd_ == Cmd::R_REGISTER || cmd_ == Cmd::W_REGISTER) frame_.reg = reg_name(c & 0x1F);
  if (cmd_ == Cmd::W_ACK_PAYLOAD) frame_.reg = strprintf("pipe %u", c & 0x7);

  switch (cmd_) {
    case Cmd::Unknown:
      frame_.command = strprintf("unknown %02X", c);
      warn(Warn::UnknownCommand, strprintf("unknown command byte %02X ignored", c));
      break;
    case Cmd::R_RX_PAYLOAD:
      if (rx_fifo_.empty()) warn(Warn::RxEmpty, "R_RX_PAYLOAD with the RX FIFO empty");
      break;
    case Cmd::W_TX_PAYLOAD_NOACK:
      if (!(regs_[FEATURE] & EN_DYN_ACK)) {
        warn(Warn::Feature, "W_TX_PAYLOAD_NOACK without FEATURE.EN_DYN_ACK: ignored");
        // The bytes are still clocked in and buffered; end_frame() drops them when it sees this
        // flag.
        discard_payload_ = true;
      }
      [[fallthrough]];
    case Cmd::W_TX_PAYLOAD:
      // Room is judged at the command byte, so a slot freed later in the frame does not save the
      // payload.
      if (tx_full()) {
        warn(Warn::TxFull, strprintf("%s with the TX FIFO full: payload lost", std::string(cmd_name(cmd_)).c_str()));
        discard_payload_ = true;
      }
      break;
    case Cmd::W_ACK_PAYLOAD:
      if (!(regs_[FEATURE] & EN_ACK_PAY)) {
        warn(Warn::Feature, "W_ACK_PAYLOAD without FEATURE.EN_ACK_PAY: ignored");
        discard_payload_ = true;
      } else if ((c & 0x7) > 5) {
        warn(Warn::Feature, strprintf("W_ACK_PAYLOAD for pipe %u, which does not exist: ignored", c & 0x7));
        discard_payload_ = true;
      } else if (tx_full()) {
        warn(Warn::TxFull, "W_ACK_PAYLOAD with the TX FIFO full: payload lost");
        discard_payload_ = true;
      }
      break;
    case Cmd::FLUSH_TX:
      if (state_ == State::Tx || state_ == State::TxAckWait || state_ == State::ArdWait) {
        warn(Warn::RegWriteActive, "FLUSH_TX while a packet is being sent");
      }
      flush_tx();
      break;
    case Cmd::FLUSH_RX:
      if (state_ == State::AckSettling || state_ == State::AckTx) {
        warn(Warn::RegWriteActive, "FLUSH_RX while an acknowledgement is being sent");
      }
      flush_rx();
      break;
    case Cmd::REUSE_TX_PL:
      if (tx_fifo_.empty()) warn(Warn::ReuseEmpty, "REUSE_TX_PL with no payload to reuse");
      if (state_ == State::Tx || state_ == State::TxSettling || state_ == State::TxAckWait || state_ == State::ArdWait) {
        warn(Warn::RegWriteActive, "REUSE_TX_PL during a transmission");
      }
      // From now on pop_sent_payload() keeps the front entry; flush_tx() or the next
      // push_tx_payload() ends this.
      tx_reuse_ = true;
      break;
    default: break;
  }
}

std::uint8_t Nrf24l01p::data_byte(std::uint8_t mosi) {
  // Data bytes past the limits are counted too, so the equality tests below warn once per frame
  // rather than at each extra byte.
  const std::size_t i = data_index_++;
  switch (cmd_) {
    case Cmd::R_REGISTER: {
      const std::uint8_t addr = cmd_byte_ & 0x1F;
      const RegInfo* info = reg_info(addr);
      if (!info && i == 0) warn(Warn::UnknownRegister, strprintf("R_REGISTER of undefined register 0x%02X", addr));
      if (info && i == info->width) {
        warn(Warn::RegisterLength, strprintf("R_REGISTER %s read past its %u byte(s)", info->name, info->width));
      }
      return read_register_byte(addr, i);
    }
    case Cmd::W_REGISTER: {
      const RegInfo* info = reg_info(cmd_byte_ & 0x1F);
      const std::size_t width = info ? info->width : 1;
      if (i < width) {
        // Bytes wait in write_data_ until CSN rises, so the register changes once, with all its
        // bytes together.
        write_data_.push_back(mosi);
      } else if (i == width) {
        warn(Warn::RegisterLength, strprintf("W_REGISTER %s with more than %zu byte(s): the rest ignored",
                                             reg_name(cmd_byte_ & 0x1F).c_str(), width));
      }
      return 0x00;
    }
    case Cmd::R_RX_PAYLOAD: {
      if (i == kMaxPayload) warn(Warn::PayloadLength, "R_RX_PAYLOAD of more than 32 bytes");
      if (rx_fifo_.empty()) return 0x00;
      // Set once a data byte is read, so a frame with just the command byte leaves the payload in
      // the FIFO.
      payload_read_started_ = true;
      const auto& pl = rx_fifo_.front().payload;
      return i < pl.size() ? pl[i] : 0x00;
    }
    case Cmd::W_TX_PAYLOAD:
    case Cmd::W_TX_PAYLOAD_NOACK:
    case Cmd::W_ACK_PAYLOAD:
      if (i < kMaxPayload) {
        write_data_.push_back(mosi);
      } else if (i == kMaxPayload) {
        warn(Warn::PayloadLength, strprintf("%s of more than 32 bytes: the rest ignored", frame_.command.c_str()));
      }
      return 0x00;
    case Cmd::R_RX_PL_WID: {
      if (i != 0) return 0x00;
      const std::size_t w = rx_fifo_.empty() ? 0 : rx_fifo_.front().payload.size();
      if (w > kMaxPayload) warn(Warn::PayloadLength, strprintf("R_RX_PL_WID reads %zu: flush the RX FIFO", w));
      return static_cast<std::uint8_t>(w);
    }
    default:
      if (i == 0) {
        warn(Warn::RegisterLength, strprintf("data bytes after %s ignored", frame_.command.c_str()));
      }
      return 0x00;
  }
}

void Nrf24l01p::end_frame() {
  switch (cmd_) {
    case Cmd::W_REGISTER: {
      const std::uint8_t addr = cmd_byte_ & 0x1F;
      const RegInfo* info = reg_info(addr);
      if (write_data_.empty()) {
        warn(Warn::PartialWrite, strprintf("W_REGISTER %s without data", reg_name(addr).c_str()));
        break;
      }
      // The limit is address_width(), not five: with a 3-byte width, three bytes are a full write.
      if (info && info->width == 5 && write_data_.size() < address_width()) {
        warn(Warn::PartialWrite, strprintf("CSN rose after %zu of the %u bytes of %s: only those bytes written",
                                           write_data_.size(), address_width(), info->name));
      }
      write_register(addr, write_data_);
      break;
    }
    case Cmd::R_RX_PAYLOAD:
      if (payload_read_started_ && !rx_fifo_.empty()) {
        const std::size_t len = rx_fifo_.front().payload.size();
        // data_index_ counts the data bytes clocked, not the command byte: 10 read of 32 gives the
        // warning, and the whole payload is removed all the same.
        if (data_index_ < len) {
          warn(Warn::ShortRead, strprintf("R_RX_PAYLOAD read %zu of %zu bytes; the rest is lost", data_index_, len));
        }
        pop_rx_payload();
      }
      break;
    case Cmd::W_TX_PAYLOAD:
    case Cmd::W_TX_PAYLOAD_NOACK:
      if (discard_payload_ || write_data_.empty()) break;
      push_tx_payload(write_data_, cmd_ == Cmd::W_TX_PAYLOAD_NOACK);
      evaluate();
      break;
    case Cmd::W_ACK_PAYLOAD:
      if (discard_payload_ || write_data_.empty()) break;
      push_ack_payload(write_data_, static_cast<unsigned>(cmd_byte_ & 0x7));
      break;
    default: break;
  }
  // Listeners run last, so they get the finished frame after the command has taken effect.
  frame_.end = clock_.now();
  for (auto& fn : frame_listeners_) fn(frame_);
}

}  // namespace sim
