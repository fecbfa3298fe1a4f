// The states of the radio and Enhanced ShockBurst: power-up, standby, TX with auto-acknowledge and
// retransmission, RX with acknowledgements and duplicate suppression, and the radio as the air sees it.
#include "devices/nrf24l01p.h"

#include <algorithm>

#include "nrf24l01p_regs.h"

namespace sim {

using namespace nrf24;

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

void Nrf24l01p::cancel_timer() {
  if (timer_) clock_.cancel(*timer_);
  timer_.reset();
}

void Nrf24l01p::timer_after(Picos delay, std::function<void()> fn) {
  cancel_timer();
  timer_at_ = clock_.now() + delay;
  timer_ = clock_.after(delay, [this, fn = std::move(fn)] {
    timer_.reset();
    fn();
  });
}

void Nrf24l01p::enter(State s) {
  if (s == State::Rx) listening_since_ = clock_.now();
  const bool changed = s != state_;
  state_ = s;
  if (changed)
    for (auto& fn : state_listeners_) fn(s);
}

void Nrf24l01p::power_down() {
  cancel_timer();
  if (on_air_) air_.abort(*on_air_);
  on_air_.reset();
  end_rx_period();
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
    end_rx_period();
    enter(State::StandbyI);
    return;
  }
  if (regs_[CONFIG] & PRIM_RX) {
    if (!rx_mode) {
      if (!rx_period_) {
        rx_period_ = true;
        rpd_live_ = true;
      }
      enter(State::RxSettling);
      timer_after(kTstby2a, [this] { enter(State::Rx); });
    }
    return;
  }
  if (rx_mode) cancel_timer();
  end_rx_period();
  if (!tx_fifo_.empty() && !(status_flags_ & MAX_RT)) {
    start_transaction();
  } else {
    enter(State::StandbyII);
  }
}

// RPD keeps what it reads when the RX period ends, unless a packet has latched it already.
void Nrf24l01p::end_rx_period() {
  if (rpd_live_) rpd_ = air_.carrier(tuning().channel, *this);
  rpd_live_ = false;
  rx_period_ = false;
}

bool Nrf24l01p::rpd() const { return rpd_live_ ? air_.carrier(tuning().channel, *this) : rpd_; }

void Nrf24l01p::start_transaction() {
  tx_mode_since_ = clock_.now();
  tx_time_reported_ = false;
  next_packet();
  enter(State::TxSettling);
  timer_after(kTstby2a, [this] { send_packet(); });
}

// The FIFO head becomes the packet to send: a new PID unless it was sent (or reused) before.
void Nrf24l01p::next_packet() {
  if (pid_fresh_) {
    pid_ = static_cast<std::uint8_t>((pid_ + 1) & 0x3);
    pid_fresh_ = false;
  }
  observe_tx_ &= 0xF0;  // ARC_CNT counts the retransmissions of this packet
  current_no_ack_ = tx_fifo_.front().no_ack;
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
  const auto tx = air_.transmit(*this, std::move(p), air_timed_ ? timer_at_ : clock_.now());
  on_air_ = tx.id;
  air_end_ = tx.end;
  enter(State::Tx);
  timer_after(tx.end - clock_.now(), [this] { on_tx_end(); });
}

void Nrf24l01p::check_tx_time() {
  const Picos in_tx = clock_.now() - tx_mode_since_;
  if (in_tx > kMaxTxMode && !tx_time_reported_) {
    tx_time_reported_ = true;
    warn(Warn::TxTooLong, strprintf("in TX mode for %.3f ms without a break; at most 4 ms at a time", to_ms(in_tx)));
  }
}

// ARD: from the end of a packet to the start of its retransmission, settling included.
Picos Nrf24l01p::retransmit_delay() const {
  return (((regs_[SETUP_RETR] >> 4) & 0xF) + 1) * 250 * kPicosPerUs;
}

// How long after the end of its packet the PTX waits for an address to match.
Picos Nrf24l01p::ack_window() const {
  return (tx_tuning_.rate == DataRate::k250Kbps ? 500 : 250) * kPicosPerUs;
}

// The longest ACK payload the device's table allows for the ARD at the rate of the packet; -1
// where not even an empty ACK fits.
int Nrf24l01p::max_ack_payload() const {
  const Picos ard = retransmit_delay();
  if (tx_tuning_.rate != DataRate::k250Kbps) {
    return ard >= 500 * kPicosPerUs ? 32 : tx_tuning_.rate == DataRate::k2Mbps ? 15 : 5;
  }
  // 250 kbit/s, ARD 250 us to 1500 us.
  constexpr int kSlow[] = {-1, 0, 7, 15, 23, 32};
  const auto step = static_cast<std::size_t>(ard / (250 * kPicosPerUs)) - 1;
  return kSlow[std::min<std::size_t>(step, 5)];
}

void Nrf24l01p::on_tx_end() {
  on_air_.reset();
  tx_end_ = clock_.now();
  check_tx_time();
  const bool wants_ack = (regs_[EN_AA] & 0x01) && !current_no_ack_;
  if (!wants_ack) {
    finish_transaction(true, 0);
    return;
  }
  if (max_ack_payload() < 0) {
    warn(Warn::AckTiming, "ARD of 250 us at 250 kbit/s: no acknowledgement fits; at least 500 us");
  }
  // Turn round and listen on pipe 0 for the acknowledgement.
  enter(State::TxAckWait);
  ack_received_ = false;
  // Timed by the air: from the packet's end on the air, not from when the event was served, as
  // an acknowledgement timed on another clock starts exactly then.
  listening_since_ = (air_timed_ ? air_end_ : tx_end_) + kTstby2a;
  timer_after(std::min(ack_window(), retransmit_delay()), [this] { on_ack_window_end(); });
}

// No address by now: the PTX stops listening. A packet whose address has matched is heard to its
// end, unless the ARD runs out first.
void Nrf24l01p::on_ack_window_end() {
  const Picos ard_end = tx_end_ + retransmit_delay();
  if (clock_.now() < ard_end) {
    if (const auto end = air_.address_matched(*this)) {
      timer_after(std::min(*end, ard_end) - clock_.now(), [this] { end_ack_wait(); });
      return;
    }
  }
  end_ack_wait();
}

// RX is over without an acknowledgement.
void Nrf24l01p::end_ack_wait() {
  const Picos ard_end = tx_end_ + retransmit_delay();
  const Picos now = clock_.now();
  enter(State::ArdWait);
  if ((observe_tx_ & 0xF) >= (regs_[SETUP_RETR] & 0xF)) {
    timer_after(ard_end - now, [this] { give_up(); });
    return;
  }
  // The retransmission starts when the ARD is over, its settling inside the ARD; when RX lasted
  // into that settling time (ARD 250 us), the settling follows RX.
  const Picos settle_at = std::max(now, ard_end - kTstby2a);
  timer_after(settle_at - now, [this] { retransmit(); });
}

void Nrf24l01p::retransmit() {
  observe_tx_ = static_cast<std::uint8_t>((observe_tx_ & 0xF0) | ((observe_tx_ & 0xF) + 1));
  tx_mode_since_ = clock_.now();
  tx_time_reported_ = false;
  enter(State::TxSettling);
  timer_after(kTstby2a, [this] { send_packet(); });
}

// MAX_RT when the last ARD is over; the payload stays in the TX FIFO.
void Nrf24l01p::give_up() {
  const unsigned plos = std::min(15u, (observe_tx_ >> 4) + 1u);
  observe_tx_ = static_cast<std::uint8_t>((plos << 4) | (observe_tx_ & 0xF));
  set_flags(MAX_RT);
  enter(State::StandbyI);
  evaluate();
}

// The packet is through: out of the FIFO (unless it is to be reused) and TX_DS after t_IRQ. A
// reused payload keeps its PID, so a receiver takes it as a duplicate.
void Nrf24l01p::finish_transaction(bool sent, std::uint8_t more_flags) {
  const bool from_tx = state_ == State::Tx;
  if (sent) {
    pop_sent_payload();
    if (!tx_reuse_) pid_fresh_ = true;
    set_flags_after(TX_DS | more_flags, irq_delay(tx_tuning_.rate));
  }
  // Still in TX with CE high and another payload waiting: it goes out at once, without standby
  // and without settling again.
  const bool stay = from_tx && ce_ && (regs_[CONFIG] & PWR_UP) && !(regs_[CONFIG] & PRIM_RX) &&
                    !tx_fifo_.empty() && !(status_flags_ & MAX_RT);
  if (stay) {
    next_packet();
    send_packet();
    return;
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
  if (!dynamic_payload(pipe)) {
    if (ack_payload_queued(pipe)) {
      warn(Warn::Feature, strprintf("ACK payload for pipe %u not sent: the pipe has no dynamic payload length", pipe));
    }
  } else if (regs_[FEATURE] & EN_ACK_PAY) {
    if (resend_last) {
      ack.payload = last_ack_payload_[pipe];
    } else {
      if (auto payload = take_ack_payload(pipe)) {
        ack.payload = std::move(*payload);
        ack_payload_unconfirmed_[pipe] = true;
      }
      last_ack_payload_[pipe] = ack.payload;
    }
  }
  const auto tx = air_.transmit(*this, std::move(ack), air_timed_ ? timer_at_ : clock_.now());
  on_air_ = tx.id;
  enter(State::AckTx);
  timer_after(tx.end - clock_.now(), [this] {
    on_air_.reset();
    enter(State::StandbyI);
    evaluate();
  });
}

Picos Nrf24l01p::earliest_transmission(Picos driven_at) const {
  if (transmitting(state_) && timer_) return timer_at_;
  return std::max(driven_at, clock_.now()) + kTstby2a;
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

RxOutcome Nrf24l01p::air_deliver(const AirPacket& p, unsigned pipe, std::uint16_t crc) {
  if (state_ == State::TxAckWait) {
    ack_received_ = true;
    cancel_timer();
    std::uint8_t more = 0;
    RxOutcome outcome = RxOutcome::Stored;
    if (static_cast<int>(p.payload.size()) > max_ack_payload()) {
      warn(Warn::AckTiming, strprintf("%zu-byte ACK payload with an ARD of %u us at %s bit/s: at most %d bytes fit",
                                      p.payload.size(), unsigned(retransmit_delay() / kPicosPerUs),
                                      std::string(data_rate_name(tx_tuning_.rate)).c_str(), max_ack_payload()));
    }
    if (!p.payload.empty()) {
      if (!rx_full()) {
        push_rx_payload(p.payload, 0);
        more = RX_DR;
      } else {
        outcome = RxOutcome::FifoFull;
      }
    }
    finish_transaction(true, more);
    return outcome;
  }
  if (state_ != State::Rx) return RxOutcome::Ignored;
  rpd_ = true;  // a valid packet latches RPD
  rpd_live_ = false;

  const bool wants_ack = (regs_[EN_AA] & (1u << pipe)) && !p.no_ack;
  LastRx& last = last_rx_[pipe];
  const bool duplicate = last.valid && last.pid == p.pid && last.crc == crc;
  RxOutcome outcome = RxOutcome::Duplicate;
  if (!duplicate) {
    // A new packet shows that the PTX got the ACK payload sent with the previous one.
    if (ack_payload_unconfirmed_[pipe]) {
      ack_payload_unconfirmed_[pipe] = false;
      set_flags_after(TX_DS, irq_delay(p.tuning.rate));
    }
    if (rx_full()) return RxOutcome::FifoFull;  // dropped, and not acknowledged
    if (p.payload.size() > kMaxPayload) {
      warn(Warn::PayloadLength, strprintf("received a %zu-byte payload on pipe %u", p.payload.size(), pipe));
    }
    push_rx_payload(p.payload, pipe);
    last = {true, p.pid, crc};
    set_flags_after(RX_DR, irq_delay(p.tuning.rate));
    outcome = RxOutcome::Stored;
  }
  if (wants_ack) {
    enter(State::AckSettling);
    const Picos late = air_timed_ ? clock_.now() - std::min(clock_.now(), air_.delivering_end()) : 0;
    timer_after(kTstby2a - std::min(late, kTstby2a),
                [this, pipe, pid = p.pid, duplicate] { on_ack_turnaround(pipe, pid, duplicate); });
  }
  return outcome;
}

}  // namespace sim
