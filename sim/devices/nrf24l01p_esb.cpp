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

bool Nrf24l01p::selected() const { return !csn_ && in_frame_; }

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
  state_ = s;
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
    pop_sent_payload();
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
    if (ack_payload_queued(pipe)) {
      warn(Warn::Feature, strprintf("ACK payload for pipe %u not sent: the pipe has no dynamic payload length", pipe));
    }
  } else if (regs_[FEATURE] & EN_ACK_PAY) {
    if (resend_last) {
      ack.payload = last_ack_payload_[pipe];
    } else {
      if (auto payload = take_ack_payload(pipe)) {
        ack.payload = std::move(*payload);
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

  const bool wants_ack = (regs_[EN_AA] & (1u << pipe)) && !p.no_ack;
  LastRx& last = last_rx_[pipe];
  const bool duplicate = last.valid && last.pid == p.pid && last.crc == crc;
  RxOutcome outcome = RxOutcome::Duplicate;
  if (!duplicate) {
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
    timer_after(kTstby2a, [this, pipe, pid = p.pid, duplicate] { on_ack_turnaround(pipe, pid, duplicate); });
  }
  return outcome;
}

}  // namespace sim
