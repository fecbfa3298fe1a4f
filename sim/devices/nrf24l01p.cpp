#include "devices/nrf24l01p.h"

#include <algorithm>

namespace sim {

namespace {

// ---- Register map ---------------------------------------------------------------------------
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

constexpr RegInfo kRegs[] = {
    {0x00, "CONFIG", 0x08, 0x7F, 0x00, 0x80, 1, true},      // MASK_RX_DR 6, MASK_TX_DS 5, MASK_MAX_RT 4, EN_CRC 3, CRCO 2, PWR_UP 1, PRIM_RX 0
    {0x01, "EN_AA", 0x3F, 0x3F, 0x00, 0xC0, 1, true},       // ENAA_P5..P0
    {0x02, "EN_RXADDR", 0x03, 0x3F, 0x00, 0xC0, 1, true},   // ERX_P5..P0
    {0x03, "SETUP_AW", 0x03, 0x03, 0x00, 0xFC, 1, true},    // AW 1:0
    {0x04, "SETUP_RETR", 0x03, 0xFF, 0x00, 0x00, 1, true},  // ARD 7:4, ARC 3:0
    {0x05, "RF_CH", 0x02, 0x7F, 0x00, 0x80, 1, true},       // RF_CH 6:0
    {0x06, "RF_SETUP", 0x0E, 0xBF, 0x00, 0x40, 1, true},    // CONT_WAVE 7, RF_DR_LOW 5, PLL_LOCK 4, RF_DR_HIGH 3, RF_PWR 2:1
    {0x07, "STATUS", 0x0E, 0x00, 0x70, 0x80, 1, false},     // RX_DR 6, TX_DS 5, MAX_RT 4, RX_P_NO 3:1, TX_FULL 0 (read-only)
    {0x08, "OBSERVE_TX", 0x00, 0x00, 0x00, 0x00, 1, false}, // PLOS_CNT 7:4, ARC_CNT 3:0 (read-only)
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

const RegInfo* reg_info(std::uint8_t addr) {
  for (const auto& r : kRegs) {
    if (r.addr == addr) return &r;
  }
  return nullptr;
}

constexpr std::uint8_t CONFIG = 0x00, EN_AA = 0x01, EN_RXADDR = 0x02, SETUP_AW = 0x03, SETUP_RETR = 0x04,
                       RF_CH = 0x05, RF_SETUP = 0x06, STATUS = 0x07, OBSERVE_TX = 0x08, RPD = 0x09,
                       RX_ADDR_P0 = 0x0A, RX_ADDR_P1 = 0x0B, RX_ADDR_P2 = 0x0C, RX_ADDR_P5 = 0x0F, TX_ADDR = 0x10,
                       RX_PW_P0 = 0x11, RX_PW_P5 = 0x16, FIFO_STATUS = 0x17, DYNPD = 0x1C, FEATURE = 0x1D;

// CONFIG
constexpr std::uint8_t PRIM_RX = 1u << 0, PWR_UP = 1u << 1, CRCO = 1u << 2, EN_CRC = 1u << 3;
// STATUS (the CONFIG masks sit on the same bits)
constexpr std::uint8_t RX_DR = 1u << 6, TX_DS = 1u << 5, MAX_RT = 1u << 4, kFlags = RX_DR | TX_DS | MAX_RT;
constexpr unsigned RX_P_NO_SHIFT = 1;
constexpr std::uint8_t STATUS_TX_FULL = 1u << 0;
// RF_SETUP
constexpr std::uint8_t CONT_WAVE = 1u << 7, RF_DR_LOW = 1u << 5, PLL_LOCK = 1u << 4, RF_DR_HIGH = 1u << 3;
// FIFO_STATUS
constexpr std::uint8_t TX_REUSE = 1u << 6, FIFO_TX_FULL = 1u << 5, TX_EMPTY = 1u << 4, RX_FULL = 1u << 1,
                       RX_EMPTY = 1u << 0;
// FEATURE
constexpr std::uint8_t EN_DPL = 1u << 2, EN_ACK_PAY = 1u << 1, EN_DYN_ACK = 1u << 0;

std::string reg_name(std::uint8_t addr) {
  if (const RegInfo* r = reg_info(addr)) return r->name;
  return strprintf("reg 0x%02X", addr);
}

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
  const bool reads = f.command.rfind("R_", 0) == 0;
  if (f.mosi.size() > 1) {
    line += reads ? " -> " + hex_bytes(f.miso, 1) : " <- " + hex_bytes(f.mosi, 1);
  }
  if (!f.mosi.empty()) line += strprintf("  status %02X", f.status);
  return line;
}

std::string_view Nrf24l01p::state_name(State s) {
  switch (s) {
    case State::PowerDown: return "PowerDown";
    case State::Startup: return "Startup";
    case State::StandbyI: return "StandbyI";
    case State::StandbyII: return "StandbyII";
    case State::TxSettling: return "TxSettling";
    case State::Tx: return "Tx";
    case State::TxAckWait: return "TxAckWait";
    case State::RxSettling: return "RxSettling";
    case State::Rx: return "Rx";
    case State::AckSettling: return "AckSettling";
    case State::AckTx: return "AckTx";
  }
  return "?";
}

std::string_view Nrf24l01p::cmd_name(Cmd c) {
  switch (c) {
    case Cmd::None: return "(empty)";
    case Cmd::R_REGISTER: return "R_REGISTER";
    case Cmd::W_REGISTER: return "W_REGISTER";
    case Cmd::R_RX_PAYLOAD: return "R_RX_PAYLOAD";
    case Cmd::W_TX_PAYLOAD: return "W_TX_PAYLOAD";
    case Cmd::FLUSH_TX: return "FLUSH_TX";
    case Cmd::FLUSH_RX: return "FLUSH_RX";
    case Cmd::REUSE_TX_PL: return "REUSE_TX_PL";
    case Cmd::R_RX_PL_WID: return "R_RX_PL_WID";
    case Cmd::W_ACK_PAYLOAD: return "W_ACK_PAYLOAD";
    case Cmd::W_TX_PAYLOAD_NOACK: return "W_TX_PAYLOAD_NOACK";
    case Cmd::NOP: return "NOP";
    case Cmd::Unknown: return "unknown";
  }
  return "?";
}

// t_IRQ of the device: 6.0 us at 2 Mbit/s, 8.2 us at 1 Mbit/s (the slower figure at 250 kbit/s).
Picos Nrf24l01p::irq_delay(DataRate r) {
  return r == DataRate::k2Mbps ? 6'000 * kPicosPerNs : 8'200 * kPicosPerNs;
}

Nrf24l01p::Nrf24l01p(Scheduler& clock, Diagnostics& diag, Air& air, std::string name)
    : clock_(clock), diag_(diag), air_(air), name_(std::move(name)) {
  air_.attach(*this);
  power_on_reset();
}

Nrf24l01p::~Nrf24l01p() {
  air_.detach(*this);
  cancel_timer();
  for (auto id : flag_events_) clock_.cancel(id);
}

// A radio used outside its ratings is a data sheet matter; a mode not modelled is ours; the rest
// is the firmware driving the chip in a way it ignores or forbids.
Category Nrf24l01p::category_of(Warn kind) {
  switch (kind) {
    case Nrf24l01p::Warn::SckFast:
    case Nrf24l01p::Warn::SpiMode:
    case Nrf24l01p::Warn::CePulse: return Category::OutOfDatasheet;
    case Nrf24l01p::Warn::Unimplemented: return Category::Unimplemented;
    default: return Category::GuestError;
  }
}

void Nrf24l01p::warn(Warn kind, std::string message) {
  unsigned& n = warn_counts_[static_cast<std::size_t>(kind)];
  ++n;
  if (n <= kWarningsPerKind) {
    diag_.report(category_of(kind), name_, std::move(message));
  } else if (n == kWarningsPerKind + 1) {
    diag_.report(category_of(kind), name_, "further warnings like this are counted, not reported: " + message);
  }
}

std::size_t Nrf24l01p::warnings_suppressed() const {
  std::size_t n = 0;
  for (unsigned c : warn_counts_) n += c > kWarningsPerKind ? c - kWarningsPerKind : 0;
  return n;
}

void Nrf24l01p::report_suppressed() {
  if (const std::size_t n = warnings_suppressed()) {
    diag_.info(name_, strprintf("%zu further warnings were not reported one by one", n));
  }
}

// ---- Reset and register file ------------------------------------------------------------------

void Nrf24l01p::reset_registers() {
  regs_.fill(0);
  for (const auto& r : kRegs) regs_[r.addr] = r.reset;
  rx_addr_p01_[0].fill(0xE7);
  rx_addr_p01_[1].fill(0xC2);
  tx_addr_.fill(0xE7);
  status_flags_ = 0;
  observe_tx_ = 0;
  rpd_ = false;
  tx_reuse_ = false;
}

void Nrf24l01p::power_on_reset() {
  cancel_timer();
  for (auto id : flag_events_) clock_.cancel(id);
  flag_events_.clear();
  if (on_air_) air_.abort(*on_air_);
  on_air_.reset();
  reset_registers();
  tx_fifo_.clear();
  rx_fifo_.clear();
  last_rx_ = {};
  last_ack_payload_ = {};
  pid_ = 0;
  pid_fresh_ = true;
  ack_received_ = false;
  enter(State::PowerDown);
  csn_fell_since_power_ = false;
  in_frame_ = false;
  cmd_ = Cmd::None;
  update_irq();
}

std::uint8_t Nrf24l01p::status() const {
  const unsigned pipe = rx_fifo_.empty() ? 7u : rx_fifo_.front().pipe;
  return static_cast<std::uint8_t>(status_flags_ | (pipe << RX_P_NO_SHIFT) |
                                   (tx_fifo_.size() >= kFifoDepth ? STATUS_TX_FULL : 0));
}

std::uint8_t Nrf24l01p::fifo_status() const {
  std::uint8_t v = 0;
  if (tx_reuse_) v |= TX_REUSE;
  if (tx_fifo_.size() >= kFifoDepth) v |= FIFO_TX_FULL;
  if (tx_fifo_.empty()) v |= TX_EMPTY;
  if (rx_fifo_.size() >= kFifoDepth) v |= RX_FULL;
  if (rx_fifo_.empty()) v |= RX_EMPTY;
  return v;
}

std::uint8_t Nrf24l01p::read_register_byte(std::uint8_t addr, std::size_t index) const {
  const RegInfo* info = reg_info(addr);
  const std::size_t width = info ? info->width : 1;
  if (index >= width) return 0;
  switch (addr) {
    case STATUS: return status();
    case OBSERVE_TX: return observe_tx_;
    case RPD: return rpd_ ? 1 : 0;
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
  t.rate = (rf & RF_DR_LOW) ? DataRate::k250Kbps : (rf & RF_DR_HIGH) ? DataRate::k2Mbps : DataRate::k1Mbps;
  t.address_width = address_width();
  // Auto-acknowledge on any pipe forces the CRC on.
  const bool crc = (regs_[CONFIG] & EN_CRC) || (regs_[EN_AA] & 0x3F);
  t.crc_bytes = crc ? ((regs_[CONFIG] & CRCO) ? 2 : 1) : 0;
  return t;
}

std::vector<std::uint8_t> Nrf24l01p::pipe_address(unsigned pipe) const {
  auto a = addr_reg(static_cast<std::uint8_t>(RX_ADDR_P0 + pipe));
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
    warn(Warn::RegWriteActive, strprintf("%s written in %s; registers may only change in power-down or standby",
                                         info->name, std::string(state_name()).c_str()));
  }
  if (info->width == 5) {
    std::array<std::uint8_t, 5>* dst =
        addr == TX_ADDR ? &tx_addr_ : &rx_addr_p01_[addr == RX_ADDR_P0 ? 0 : 1];
    std::copy(data.begin(), data.begin() + std::min<std::size_t>(data.size(), 5), dst->begin());
    if (state_ == State::Rx) listening_since_ = clock_.now();
    return;
  }
  const std::uint8_t value = data[0];
  if (value & info->reserved) {
    warn(Warn::ReservedBits, strprintf("%s <- %02X sets reserved bits %02X", info->name, value, value & info->reserved));
  }
  const std::uint8_t old = regs_[addr];
  switch (addr) {
    case STATUS: {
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
  regs_[addr] = value & info->writable;
  if (info->rf_config && state_ == State::Rx && regs_[addr] != old) listening_since_ = clock_.now();
  if (addr == CONFIG) {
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
    update_irq();
    evaluate();
  }
}

// ---- IRQ and state machine --------------------------------------------------------------------

void Nrf24l01p::update_irq() {
  const bool asserted = (status_flags_ & ~regs_[CONFIG] & kFlags) != 0;
  const bool level = !asserted;
  if (level == irq_level_) return;
  irq_level_ = level;
  for (auto& fn : irq_listeners_) fn(level);
}

void Nrf24l01p::set_flags(std::uint8_t flags) {
  status_flags_ |= flags & kFlags;
  update_irq();
}

void Nrf24l01p::set_flags_after(std::uint8_t flags, Picos delay) {
  auto holder = std::make_shared<Scheduler::EventId>(0);
  *holder = clock_.after(delay, [this, flags, holder] {
    std::erase(flag_events_, *holder);
    set_flags(flags);
  });
  flag_events_.push_back(*holder);
}

void Nrf24l01p::cancel_timer() {
  if (timer_) clock_.cancel(*timer_);
  timer_.reset();
}

void Nrf24l01p::timer_after(Picos delay, std::function<void()> fn) {
  cancel_timer();
  timer_ = clock_.after(delay, [this, fn = std::move(fn)] {
    timer_.reset();
    fn();
  });
}

void Nrf24l01p::enter(State s) {
  if (s == State::Rx) {
    listening_since_ = clock_.now();
    rpd_ = false;
  }
  const bool changed = s != state_;
  state_ = s;
  if (changed && state_listener_) state_listener_(s);
}

void Nrf24l01p::power_down() {
  cancel_timer();
  if (on_air_) air_.abort(*on_air_);
  on_air_.reset();
  enter(State::PowerDown);
}

// Settles the stable states (standby, RX) on what PWR_UP, PRIM_RX, CE and the FIFOs say now. A
// transaction under way (TX, waiting for an acknowledgement, sending one) runs to its end first
// and calls this again then.
void Nrf24l01p::evaluate() {
  switch (state_) {
    case State::StandbyI:
    case State::StandbyII:
    case State::RxSettling:
    case State::Rx: break;
    default: return;
  }
  const bool rx_mode = state_ == State::RxSettling || state_ == State::Rx;
  if (!ce_) {
    if (rx_mode) cancel_timer();
    enter(State::StandbyI);
    return;
  }
  if (regs_[CONFIG] & PRIM_RX) {
    if (!rx_mode) {
      enter(State::RxSettling);
      timer_after(kTstby2a, [this] { enter(State::Rx); });
    }
    return;
  }
  if (rx_mode) cancel_timer();
  if (!tx_fifo_.empty() && !(status_flags_ & MAX_RT)) {
    start_transaction();
  } else {
    enter(State::StandbyII);
  }
}

void Nrf24l01p::start_transaction() {
  if (pid_fresh_) {
    pid_ = static_cast<std::uint8_t>((pid_ + 1) & 0x3);
    pid_fresh_ = false;
  }
  observe_tx_ &= 0xF0;  // ARC_CNT counts the retransmissions of this packet
  current_no_ack_ = tx_fifo_.front().no_ack;
  enter(State::TxSettling);
  timer_after(kTstby2a, [this] { send_packet(); });
}

void Nrf24l01p::send_packet() {
  if (tx_fifo_.empty()) {  // flushed while settling
    enter(State::StandbyI);
    evaluate();
    return;
  }
  AirPacket p;
  p.tuning = tx_tuning_ = tuning();
  p.address.assign(tx_addr_.begin(), tx_addr_.begin() + p.tuning.address_width);
  p.pid = pid_;
  p.no_ack = current_no_ack_;
  p.payload = tx_fifo_.front().payload;
  const auto tx = air_.transmit(*this, std::move(p));
  on_air_ = tx.id;
  enter(State::Tx);
  timer_after(tx.end - clock_.now(), [this] { on_tx_end(); });
}

void Nrf24l01p::on_tx_end() {
  on_air_.reset();
  const bool wants_ack = (regs_[EN_AA] & 0x01) && !current_no_ack_;
  if (!wants_ack) {
    finish_transaction(true, 0);
    return;
  }
  // Turn round and listen on pipe 0 for the acknowledgement until the retransmit delay is over.
  const Picos ard = (((regs_[SETUP_RETR] >> 4) & 0xF) + 1) * 250 * kPicosPerUs;
  enter(State::TxAckWait);
  ack_received_ = false;
  listening_since_ = clock_.now() + kTstby2a;
  timer_after(ard, [this] { on_ack_deadline(); });
}

void Nrf24l01p::on_ack_deadline() {
  const unsigned arc = regs_[SETUP_RETR] & 0xF;
  const unsigned arc_cnt = observe_tx_ & 0xF;
  if (arc_cnt < arc) {
    observe_tx_ = static_cast<std::uint8_t>((observe_tx_ & 0xF0) | (arc_cnt + 1));
    enter(State::TxSettling);
    timer_after(kTstby2a, [this] { send_packet(); });
    return;
  }
  const unsigned plos = std::min(15u, (observe_tx_ >> 4) + 1u);
  observe_tx_ = static_cast<std::uint8_t>((plos << 4) | (observe_tx_ & 0xF));
  set_flags(MAX_RT);  // the payload stays in the TX FIFO
  enter(State::StandbyI);
  evaluate();
}

// The packet is through: out of the FIFO (unless it is to be reused) and TX_DS after t_IRQ.
void Nrf24l01p::finish_transaction(bool sent, std::uint8_t more_flags) {
  if (sent) {
    if (!tx_reuse_ && !tx_fifo_.empty()) tx_fifo_.pop_front();
    pid_fresh_ = true;
    set_flags_after(TX_DS | more_flags, irq_delay(tx_tuning_.rate));
  }
  enter(State::StandbyI);
  evaluate();
}

void Nrf24l01p::on_ack_turnaround(unsigned pipe, std::uint8_t pid, bool resend_last) {
  AirPacket ack;
  ack.tuning = tx_tuning_ = tuning();
  ack.address = pipe_address(pipe);
  ack.pid = pid;
  ack.is_ack = true;
  bool carries_new = false;
  if (!dynamic_payload(pipe)) {
    const bool queued = std::any_of(tx_fifo_.begin(), tx_fifo_.end(),
                                    [pipe](const TxEntry& e) { return e.ack_payload && e.pipe == pipe; });
    if (queued) {
      warn(Warn::Feature, strprintf("ACK payload for pipe %u not sent: the pipe has no dynamic payload length", pipe));
    }
  } else if (regs_[FEATURE] & EN_ACK_PAY) {
    if (resend_last) {
      ack.payload = last_ack_payload_[pipe];
    } else {
      auto it = std::find_if(tx_fifo_.begin(), tx_fifo_.end(),
                             [pipe](const TxEntry& e) { return e.ack_payload && e.pipe == pipe; });
      if (it != tx_fifo_.end()) {
        ack.payload = it->payload;
        tx_fifo_.erase(it);
        carries_new = true;
      }
      last_ack_payload_[pipe] = ack.payload;
    }
  }
  const auto tx = air_.transmit(*this, std::move(ack));
  on_air_ = tx.id;
  enter(State::AckTx);
  timer_after(tx.end - clock_.now(), [this, carries_new] {
    on_air_.reset();
    // An ACK payload sent counts as data sent.
    if (carries_new) set_flags_after(TX_DS, irq_delay(tx_tuning_.rate));
    enter(State::StandbyI);
    evaluate();
  });
}

// ---- Air ---------------------------------------------------------------------------------------

std::optional<AirNode::Listening> Nrf24l01p::air_listening() const {
  if (state_ == State::Rx) return Listening{tuning(), listening_since_};
  if (state_ == State::TxAckWait && !ack_received_ && clock_.now() >= listening_since_) {
    return Listening{tx_tuning_, listening_since_};
  }
  return std::nullopt;
}

std::optional<unsigned> Nrf24l01p::air_pipe_for(std::span<const std::uint8_t> address) const {
  auto same = [&](unsigned pipe) {
    const auto a = pipe_address(pipe);
    return std::equal(a.begin(), a.end(), address.begin(), address.end());
  };
  if (state_ == State::TxAckWait) return same(0) ? std::optional<unsigned>(0) : std::nullopt;
  for (unsigned pipe = 0; pipe < 6; ++pipe) {
    if (!(regs_[EN_RXADDR] & (1u << pipe))) continue;
    if (!dynamic_payload(pipe) && (regs_[RX_PW_P0 + pipe] & 0x3F) == 0) continue;  // width 0: pipe not used
    if (same(pipe)) return pipe;
  }
  return std::nullopt;
}

unsigned Nrf24l01p::air_expected_length(unsigned pipe, unsigned length_field) const {
  if (state_ == State::TxAckWait) return dynamic_payload(0) ? length_field : 0;
  return dynamic_payload(pipe) ? length_field : (regs_[RX_PW_P0 + pipe] & 0x3F);
}

void Nrf24l01p::air_carrier() {
  if (state_ == State::Rx) rpd_ = true;
}

RxOutcome Nrf24l01p::air_deliver(const AirPacket& p, unsigned pipe, std::uint16_t crc) {
  if (state_ == State::TxAckWait) {
    ack_received_ = true;
    cancel_timer();
    std::uint8_t more = 0;
    RxOutcome outcome = RxOutcome::Stored;
    if (!p.payload.empty()) {
      if (rx_fifo_.size() < kFifoDepth) {
        rx_fifo_.push_back({p.payload, 0});
        more = RX_DR;
      } else {
        outcome = RxOutcome::FifoFull;
      }
    }
    finish_transaction(true, more);
    return outcome;
  }
  if (state_ != State::Rx) return RxOutcome::Ignored;

  const bool wants_ack = (regs_[EN_AA] & (1u << pipe)) && !p.no_ack;
  LastRx& last = last_rx_[pipe];
  const bool duplicate = last.valid && last.pid == p.pid && last.crc == crc;
  RxOutcome outcome = RxOutcome::Duplicate;
  if (!duplicate) {
    if (rx_fifo_.size() >= kFifoDepth) return RxOutcome::FifoFull;  // dropped, and not acknowledged
    if (p.payload.size() > kMaxPayload) {
      warn(Warn::PayloadLength, strprintf("received a %zu-byte payload on pipe %u", p.payload.size(), pipe));
    }
    rx_fifo_.push_back({p.payload, pipe});
    last = {true, p.pid, crc};
    set_flags_after(RX_DR, irq_delay(p.tuning.rate));
    outcome = RxOutcome::Stored;
  }
  if (wants_ack) {
    enter(State::AckSettling);
    timer_after(kTstby2a, [this, pipe, pid = p.pid, duplicate] { on_ack_turnaround(pipe, pid, duplicate); });
  }
  return outcome;
}

// ---- Pins and SPI ------------------------------------------------------------------------------

void Nrf24l01p::set_ce(bool level) {
  if (level == ce_) return;
  ce_ = level;
  const Picos now = clock_.now();
  if (level) {
    ce_rise_ = now;
  } else if (!(regs_[CONFIG] & PRIM_RX) && now - ce_rise_ < kCeMinPulse && state_ == State::TxSettling) {
    warn(Warn::CePulse, strprintf("CE high for %.3f us; a transmission needs at least 10 us",
                                  double(now - ce_rise_) / double(kPicosPerUs)));
  }
  evaluate();
}

bool Nrf24l01p::selected() const { return !csn_ && in_frame_; }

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
    warn(Warn::SckFast, strprintf("SCK at %.3f MHz, above the 10 MHz maximum", double(byte.sck_hz) / 1e6));
  }
  if (byte.cpol || byte.cpha || byte.lsb_first) {
    warn(Warn::SpiMode, strprintf("SPI with CPOL %d CPHA %d %s; the device takes mode 0, MSB first", byte.cpol,
                                  byte.cpha, byte.lsb_first ? "LSB first" : "MSB first"));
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
    out = status();  // clocked out while the command byte comes in
    frame_.status = out;
    begin_command(in);
  } else {
    out = data_byte(in);
  }
  frame_.mosi.push_back(in);
  frame_.miso.push_back(out);
  return byte.lsb_first ? reverse(out) : out;
}

void Nrf24l01p::begin_command(std::uint8_t c) {
  cmd_byte_ = c;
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
        discard_payload_ = true;
      }
      [[fallthrough]];
    case Cmd::W_TX_PAYLOAD:
      if (tx_fifo_.size() >= kFifoDepth) {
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
      } else if (tx_fifo_.size() >= kFifoDepth) {
        warn(Warn::TxFull, "W_ACK_PAYLOAD with the TX FIFO full: payload lost");
        discard_payload_ = true;
      }
      break;
    case Cmd::FLUSH_TX:
      if (state_ == State::Tx || state_ == State::TxAckWait) {
        warn(Warn::RegWriteActive, "FLUSH_TX while a packet is being sent");
      }
      tx_fifo_.clear();
      tx_reuse_ = false;
      pid_fresh_ = true;
      break;
    case Cmd::FLUSH_RX:
      if (state_ == State::AckSettling || state_ == State::AckTx) {
        warn(Warn::RegWriteActive, "FLUSH_RX while an acknowledgement is being sent");
      }
      rx_fifo_.clear();
      break;
    case Cmd::REUSE_TX_PL:
      if (tx_fifo_.empty()) warn(Warn::ReuseEmpty, "REUSE_TX_PL with no payload to reuse");
      if (state_ == State::Tx || state_ == State::TxSettling || state_ == State::TxAckWait) {
        warn(Warn::RegWriteActive, "REUSE_TX_PL during a transmission");
      }
      tx_reuse_ = true;
      break;
    default: break;
  }
}

std::uint8_t Nrf24l01p::data_byte(std::uint8_t mosi) {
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
        if (data_index_ < len) {
          warn(Warn::ShortRead, strprintf("R_RX_PAYLOAD read %zu of %zu bytes; the rest is lost", data_index_, len));
        }
        rx_fifo_.pop_front();
      }
      break;
    case Cmd::W_TX_PAYLOAD:
    case Cmd::W_TX_PAYLOAD_NOACK:
      if (discard_payload_ || write_data_.empty()) break;
      if (tx_reuse_) {  // a new payload ends reuse; the reused one is dropped
        tx_reuse_ = false;
        if (!tx_fifo_.empty()) tx_fifo_.pop_front();
      }
      if (tx_fifo_.empty()) pid_fresh_ = true;
      tx_fifo_.push_back({write_data_, cmd_ == Cmd::W_TX_PAYLOAD_NOACK, false, 0});
      evaluate();
      break;
    case Cmd::W_ACK_PAYLOAD:
      if (discard_payload_ || write_data_.empty()) break;
      tx_fifo_.push_back({write_data_, false, true, static_cast<unsigned>(cmd_byte_ & 0x7)});
      break;
    default: break;
  }
  frame_.end = clock_.now();
  for (auto& fn : frame_listeners_) fn(frame_);
}

}  // namespace sim
