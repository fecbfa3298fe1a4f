// The radio model's common part: names, construction, power-on reset and the warnings. The rest
// of the class is in nrf24l01p_registers.cpp (register file and SPI commands), nrf24l01p_esb.cpp
// (states and Enhanced ShockBurst), nrf24l01p_fifo.cpp and nrf24l01p_irq.cpp.
#include "devices/nrf24l01p.h"

#include "nrf24l01p_regs.h"

namespace sim {

std::string_view Nrf24l01p::state_name(State s) {
  switch (s) {
    case State::PowerDown: return "PowerDown";
    case State::Startup: return "Startup";
    case State::StandbyI: return "StandbyI";
    case State::StandbyII: return "StandbyII";
    case State::TxSettling: return "TxSettling";
    case State::Tx: return "Tx";
    case State::TxTurnaround: return "TxTurnaround";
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
    : clock_(clock),
      diag_(diag),
      air_(air),
      name_(std::move(name)),
      regs_(name_, diag, nrf24::kRegs),
      flag_events_(clock, s_.flags_due, [this](std::uint8_t flags) { set_flags(flags); }) {
  air_.attach(*this);
  power_on_reset();
}

Nrf24l01p::~Nrf24l01p() {
  air_.detach(*this);
  cancel_timer();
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

// Made on the first warning of its kind, so that the end-of-run summary lists the sources in the
// order they first repeated.
RepeatedReport& Nrf24l01p::limiter(Warn kind) {
  RepeatedReport*& r = limiters_[static_cast<std::size_t>(kind)];
  if (!r) r = &diag_.repeated(name_, strprintf("warn%d", static_cast<int>(kind)), category_of(kind), kWarningsPerKind);
  return *r;
}

std::size_t Nrf24l01p::warnings_of(Warn kind) const {
  const RepeatedReport* r = limiters_[static_cast<std::size_t>(kind)];
  return r ? r->count() : 0;
}

std::size_t Nrf24l01p::warnings_suppressed() const {
  std::size_t n = 0;
  for (const RepeatedReport* r : limiters_) n += r && r->count() > kWarningsPerKind ? r->count() - kWarningsPerKind : 0;
  return n;
}

void Nrf24l01p::power_on_reset() {
  cancel_timer();
  flag_events_.clear();
  if (s_.on_air) air_.abort(*s_.on_air);
  s_.on_air.reset();
  reset_registers();
  s_.tx_fifo.clear();
  s_.rx_fifo.clear();
  s_.last_rx = {};
  s_.last_ack_payload = {};
  s_.ack_payload_unconfirmed = {};
  s_.pid = 0;
  s_.pid_fresh = true;
  s_.ack_received = false;
  enter(State::PowerDown);
  s_.csn_fell_since_power = false;
  s_.in_frame = false;
  s_.cmd = Cmd::None;
  update_irq();
}

void state_io(StateIo& io, SpiFrameRecord& f) {
  SIM_STATE_FIELDS(io, f, start, end, device, command, reg, status, mosi, miso);
  io.stamps(f.start, f.end);
}

void Nrf24l01p::snapshot(StateIo& io) {
  state_io_registers(io, regs_);
  SIM_STATE_FIELDS(io, s_, csn, ce, irq_level, csn_fell_since_power, in_frame, cmd, cmd_byte, data_index, write_data,
                   payload_read_started, discard_payload, frame, rx_addr_p01, tx_addr, rpd_live, rx_period, tx_reuse,
                   tx_fifo, rx_fifo, state, listening_since, timer, timer_at, ack_pipe, ack_pid, ack_resend_last,
                   flags_due, on_air, ce_rise, tx_end, air_end, tx_mode_since, tx_time_reported, pid, pid_fresh,
                   current_no_ack, ack_received, tx_tuning, last_rx, last_ack_payload, ack_payload_unconfirmed,
                   settings_noted);
  io.stamps(s_.listening_since, s_.timer_at, s_.ce_rise, s_.tx_end, s_.air_end, s_.tx_mode_since);
  io.event(clock_, timer_event_, [this] { timer_ran(); });
  io.events(flag_events_);
}

}  // namespace sim
