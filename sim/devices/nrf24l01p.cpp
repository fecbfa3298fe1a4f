// The radio model's common part: names, construction, power-on reset and the warnings. The rest
// of the class is in nrf24l01p_registers.cpp (register file and SPI commands), nrf24l01p_esb.cpp
// (states and Enhanced ShockBurst), nrf24l01p_fifo.cpp and nrf24l01p_irq.cpp.
#include "devices/nrf24l01p.h"

namespace sim {

std::string_view Nrf24l01p::state_name(State s) {
  switch (s) {
    case State::PowerDown: return "PowerDown";
    case State::Startup: return "Startup";
    case State::StandbyI: return "StandbyI";
    case State::StandbyII: return "StandbyII";
    case State::TxSettling: return "TxSettling";
    case State::Tx: return "Tx";
    case State::TxAckWait: return "TxAckWait";
    case State::ArdWait: return "ArdWait";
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
    case Nrf24l01p::Warn::CePulse:
    case Nrf24l01p::Warn::TxTooLong:
    case Nrf24l01p::Warn::AckTiming: return Category::OutOfDatasheet;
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
  ack_payload_unconfirmed_ = {};
  pid_ = 0;
  pid_fresh_ = true;
  ack_received_ = false;
  enter(State::PowerDown);
  csn_fell_since_power_ = false;
  in_frame_ = false;
  cmd_ = Cmd::None;
  update_irq();
}

}  // namespace sim
