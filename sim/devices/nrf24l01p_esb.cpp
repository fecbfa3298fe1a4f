// The states of the radio and Enhanced ShockBurst: power-up, standby, TX with auto-acknowledge and
// retransmission, RX with acknowledgements and duplicate suppression, and the radio as the air sees it.
#include "devices/nrf24l01p.h"

#include <algorithm>

#include "devices/radio_settings.h"
#include "nrf24l01p_regs.h"

namespace sim {

using namespace nrf24;

void Nrf24l01p::set_ce(bool level) {
  if (level == s_.ce) return;
  s_.ce = level;
  const Picos now = clock_.now();
  if (level) {
    s_.ce_rise = now;
  } else if (!regs_.is_set(Config::PRIM_RX) && now - s_.ce_rise < kCeMinPulse && s_.state == State::TxSettling) {
    warn(Warn::CePulse, strprintf("CE high for %.3f us; a transmission needs at least 10 us",
                                  double(now - s_.ce_rise) / double(kPicosPerUs)));
  }
  evaluate();
}

void Nrf24l01p::cancel_timer() {
  if (timer_event_) clock_.cancel(*timer_event_);
  timer_event_.reset();
  s_.timer = Timer::None;
}

void Nrf24l01p::timer_after(Picos delay, Timer what) {
  cancel_timer();
  s_.timer = what;
  s_.timer_at = clock_.now() + delay;
  timer_event_ = clock_.after(delay, [this] { timer_ran(); });
}

void Nrf24l01p::timer_ran() {
  const Timer what = s_.timer;
  timer_event_.reset();
  s_.timer = Timer::None;
  switch (what) {
    case Timer::None: break;
    case Timer::Started:
      enter(State::StandbyI);
      evaluate();
      break;
    case Timer::RxSettled: enter(State::Rx); break;
    case Timer::Send: send_packet(); break;
    case Timer::TxEnd: on_tx_end(); break;
    case Timer::Listening: listen_for_ack(); break;
    case Timer::AckWindowEnd: on_ack_window_end(); break;
    case Timer::AckWaitEnd: end_ack_wait(); break;
    case Timer::Retransmit: retransmit(); break;
    case Timer::GiveUp: give_up(); break;
    case Timer::AckTurnaround: on_ack_turnaround(s_.ack_pipe, s_.ack_pid, s_.ack_resend_last); break;
    case Timer::AckTxEnd:
      s_.on_air.reset();
      enter(State::StandbyI);
      evaluate();
      break;
  }
}

void Nrf24l01p::enter(State s) {
  if (s == State::Rx) s_.listening_since = clock_.now();
  const bool changed = s != s_.state;
  s_.state = s;
  if (changed) state_changed(s);
}

void Nrf24l01p::power_down() {
  cancel_timer();
  if (s_.on_air) air_.abort(*s_.on_air);
  s_.on_air.reset();
  end_rx_period();
  enter(State::PowerDown);
}

// Settles the stable states (standby, RX) on what PWR_UP, PRIM_RX, CE and the FIFOs say now. A
// transaction under way (TX, waiting for an acknowledgement, sending one) runs to its end first
// and calls this again then.
void Nrf24l01p::evaluate() {
  switch (s_.state) {
    case State::StandbyI:
    case State::StandbyII:
    case State::RxSettling:
    case State::Rx: break;
    default: return;
  }
  const bool rx_mode = s_.state == State::RxSettling || s_.state == State::Rx;
  if (!s_.ce) {
    if (rx_mode) cancel_timer();
    end_rx_period();
    enter(State::StandbyI);
    return;
  }
  if (regs_.is_set(Config::PRIM_RX)) {
    if (!rx_mode) {
      if (!s_.rx_period) {
        s_.rx_period = true;
        s_.rpd_live = true;
      }
      enter(State::RxSettling);
      timer_after(kTstby2a, Timer::RxSettled);
      say_settings(false);
    }
    return;
  }
  if (rx_mode) cancel_timer();
  end_rx_period();
  if (!s_.tx_fifo.empty() && !Status::MAX_RT.in(flags())) {
    start_transaction();
  } else {
    enter(State::StandbyII);
  }
}

// RPD keeps what it reads when the RX period ends, unless a packet has latched it already.
void Nrf24l01p::end_rx_period() {
  if (s_.rpd_live) regs_.reg<Rpd>() = Rpd::RPD.put(air_.carrier(tuning().channel, *this));
  s_.rpd_live = false;
  s_.rx_period = false;
}

bool Nrf24l01p::rpd() const { return s_.rpd_live ? air_.carrier(tuning().channel, *this) : regs_.is_set(Rpd::RPD); }

void Nrf24l01p::say_settings(bool sending) {
  if (!note_settings_ || s_.settings_noted) return;
  s_.settings_noted = true;
  const auto address =
      sending ? std::vector<std::uint8_t>(s_.tx_addr.begin(), s_.tx_addr.begin() + address_width()) : pipe_address(0);
  for (const auto& note : deployment_notes(tuning(), address)) diag_.info(name_, note);
}

void Nrf24l01p::start_transaction() {
  say_settings(true);
  s_.tx_mode_since = clock_.now();
  s_.tx_time_reported = false;
  next_packet();
  enter(State::TxSettling);
  timer_after(kTstby2a, Timer::Send);
}

// The FIFO head becomes the packet to send: a new PID unless it was sent (or reused) before.
void Nrf24l01p::next_packet() {
  if (s_.pid_fresh) {
    s_.pid = static_cast<std::uint8_t>((s_.pid + 1) & 0x3);
    s_.pid_fresh = false;
  }
  observe_tx() &= ObserveTx::PLOS_CNT.mask();  // ARC_CNT counts the retransmissions of this packet
  s_.current_no_ack = s_.tx_fifo.front().no_ack;
}

void Nrf24l01p::send_packet() {
  if (s_.tx_fifo.empty()) {  // flushed while settling
    enter(State::StandbyI);
    evaluate();
    return;
  }
  AirPacket p;
  p.tuning = s_.tx_tuning = tuning();
  p.address.assign(s_.tx_addr.begin(), s_.tx_addr.begin() + p.tuning.address_width);
  p.pid = s_.pid;
  p.no_ack = s_.current_no_ack;
  p.payload = s_.tx_fifo.front().payload;
  const auto tx = air_.transmit(*this, std::move(p), air_timed_ ? s_.timer_at : clock_.now());
  s_.on_air = tx.id;
  s_.air_end = tx.end;
  enter(State::Tx);
  timer_after(tx.end - clock_.now(), Timer::TxEnd);
}

void Nrf24l01p::check_tx_time() {
  const Picos in_tx = clock_.now() - s_.tx_mode_since;
  if (in_tx > kMaxTxMode && !s_.tx_time_reported) {
    s_.tx_time_reported = true;
    warn(Warn::TxTooLong, strprintf("in TX mode for %.3f ms without a break; at most 4 ms at a time", to_ms(in_tx)));
  }
}

// ARD: from the end of a packet to the start of its retransmission, settling included.
Picos Nrf24l01p::retransmit_delay() const { return (regs_.field(SetupRetr::ARD) + 1) * 250 * kPicosPerUs; }

// How long after the end of its packet the PTX waits for an address to match.
Picos Nrf24l01p::ack_window() const { return (s_.tx_tuning.rate == DataRate::k250Kbps ? 500 : 250) * kPicosPerUs; }

// The longest ACK payload the device's table allows for the ARD at the rate of the packet; -1
// where not even an empty ACK fits.
int Nrf24l01p::max_ack_payload() const {
  const Picos ard = retransmit_delay();
  if (s_.tx_tuning.rate != DataRate::k250Kbps) {
    return ard >= 500 * kPicosPerUs ? 32 : s_.tx_tuning.rate == DataRate::k2Mbps ? 15 : 5;
  }
  // 250 kbit/s, ARD 250 us to 1500 us.
  constexpr int kSlow[] = {-1, 0, 7, 15, 23, 32};
  const auto step = static_cast<std::size_t>(ard / (250 * kPicosPerUs)) - 1;
  return kSlow[std::min<std::size_t>(step, 5)];
}

void Nrf24l01p::on_tx_end() {
  s_.on_air.reset();
  s_.tx_end = clock_.now();
  check_tx_time();
  const bool wants_ack = (regs_.field(EnAa::ENAA) & 1u) && !s_.current_no_ack;
  if (!wants_ack) {
    finish_transaction(true, 0);
    return;
  }
  if (max_ack_payload() < 0) {
    warn(Warn::AckTiming, "ARD of 250 us at 250 kbit/s: no acknowledgement fits; at least 500 us");
  }
  // Turn round (Tstby2a, at the RX settling current), then listen on pipe 0 for the
  // acknowledgement.
  enter(State::TxTurnaround);
  s_.ack_received = false;
  // Timed by the air: from the packet's end on the air, not from when the event was served, as
  // an acknowledgement timed on another clock starts exactly then.
  s_.listening_since = (air_timed_ ? s_.air_end : s_.tx_end) + kTstby2a;
  const Picos now = clock_.now();
  timer_after(s_.listening_since > now ? s_.listening_since - now : 0, Timer::Listening);
}

// The receiver is up; the address window still runs from the packet's end.
void Nrf24l01p::listen_for_ack() {
  enter(State::TxAckWait);
  const Picos window_end = s_.tx_end + std::min(ack_window(), retransmit_delay());
  const Picos now = clock_.now();
  timer_after(window_end > now ? window_end - now : 0, Timer::AckWindowEnd);
}

// No address by now: the PTX stops listening. A packet whose address has matched is heard to its
// end, unless the ARD runs out first.
void Nrf24l01p::on_ack_window_end() {
  const Picos ard_end = s_.tx_end + retransmit_delay();
  if (clock_.now() < ard_end) {
    if (const auto end = air_.address_matched(*this)) {
      timer_after(std::min(*end, ard_end) - clock_.now(), Timer::AckWaitEnd);
      return;
    }
  }
  end_ack_wait();
}

// RX is over without an acknowledgement.
void Nrf24l01p::end_ack_wait() {
  const Picos ard_end = s_.tx_end + retransmit_delay();
  const Picos now = clock_.now();
  enter(State::ArdWait);
  if (ObserveTx::ARC_CNT.get(observe_tx()) >= regs_.field(SetupRetr::ARC)) {
    timer_after(ard_end - now, Timer::GiveUp);
    return;
  }
  // The retransmission starts when the ARD is over, its settling inside the ARD; when RX lasted
  // into that settling time (ARD 250 us), the settling follows RX.
  const Picos settle_at = std::max(now, ard_end - kTstby2a);
  timer_after(settle_at - now, Timer::Retransmit);
}

void Nrf24l01p::retransmit() {
  observe_tx() =
      static_cast<std::uint8_t>(ObserveTx::ARC_CNT.with(observe_tx(), ObserveTx::ARC_CNT.get(observe_tx()) + 1));
  s_.tx_mode_since = clock_.now();
  s_.tx_time_reported = false;
  enter(State::TxSettling);
  timer_after(kTstby2a, Timer::Send);
}

// MAX_RT when the last ARD is over; the payload stays in the TX FIFO.
void Nrf24l01p::give_up() {
  const unsigned plos = std::min(15u, ObserveTx::PLOS_CNT.get(observe_tx()) + 1u);
  observe_tx() = static_cast<std::uint8_t>(ObserveTx::PLOS_CNT.with(observe_tx(), plos));
  set_flags(Status::MAX_RT.mask());
  enter(State::StandbyI);
  evaluate();
}

// The packet is through: out of the FIFO (unless it is to be reused) and TX_DS after t_IRQ. A
// reused payload keeps its PID, so a receiver takes it as a duplicate.
void Nrf24l01p::finish_transaction(bool sent, std::uint8_t more_flags) {
  const bool from_tx = s_.state == State::Tx;
  if (sent) {
    pop_sent_payload();
    if (!s_.tx_reuse) s_.pid_fresh = true;
    set_flags_after(Status::TX_DS.mask() | more_flags, irq_delay(s_.tx_tuning.rate));
  }
  // Still in TX with CE high and another payload waiting: it goes out at once, without standby
  // and without settling again.
  const bool stay = from_tx && s_.ce && regs_.is_set(Config::PWR_UP) && !regs_.is_set(Config::PRIM_RX) &&
                    !s_.tx_fifo.empty() && !Status::MAX_RT.in(flags());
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
  ack.tuning = s_.tx_tuning = tuning();
  ack.address = pipe_address(pipe);
  ack.pid = pid;
  ack.is_ack = true;
  if (!dynamic_payload(pipe)) {
    if (ack_payload_queued(pipe)) {
      warn(Warn::Feature, strprintf("ACK payload for pipe %u not sent: the pipe has no dynamic payload length", pipe));
    }
  } else if (regs_.is_set(Feature::EN_ACK_PAY)) {
    if (resend_last) {
      ack.payload = s_.last_ack_payload[pipe];
    } else {
      if (auto payload = take_ack_payload(pipe)) {
        ack.payload = std::move(*payload);
        s_.ack_payload_unconfirmed[pipe] = true;
      }
      s_.last_ack_payload[pipe] = ack.payload;
    }
  }
  const auto tx = air_.transmit(*this, std::move(ack), air_timed_ ? s_.timer_at : clock_.now());
  s_.on_air = tx.id;
  enter(State::AckTx);
  timer_after(tx.end - clock_.now(), Timer::AckTxEnd);
}

Picos Nrf24l01p::earliest_transmission(Picos driven_at) const {
  if (transmitting(s_.state) && timer_event_) return s_.timer_at;
  return std::max(driven_at, clock_.now()) + kTstby2a;
}

// ---- Air ---------------------------------------------------------------------------------------

std::optional<AirNode::Listening> Nrf24l01p::air_listening() const {
  if (s_.state == State::Rx) return Listening{tuning(), s_.listening_since};
  if (s_.state == State::TxAckWait && !s_.ack_received && clock_.now() >= s_.listening_since) {
    return Listening{s_.tx_tuning, s_.listening_since};
  }
  return std::nullopt;
}

std::optional<unsigned> Nrf24l01p::air_pipe_for(std::span<const std::uint8_t> address) const {
  auto same = [&](unsigned pipe) {
    const auto a = pipe_address(pipe);
    return std::equal(a.begin(), a.end(), address.begin(), address.end());
  };
  if (s_.state == State::TxAckWait) return same(0) ? std::optional<unsigned>(0) : std::nullopt;
  for (unsigned pipe = 0; pipe < 6; ++pipe) {
    if (!((regs_.field(EnRxaddr::ERX) >> pipe) & 1u)) continue;
    if (!dynamic_payload(pipe) && payload_width(pipe) == 0) continue;  // width 0: pipe not used
    if (same(pipe)) return pipe;
  }
  return std::nullopt;
}

unsigned Nrf24l01p::air_expected_length(unsigned pipe, unsigned length_field) const {
  if (s_.state == State::TxAckWait) return dynamic_payload(0) ? length_field : 0;
  return dynamic_payload(pipe) ? length_field : payload_width(pipe);
}

RxOutcome Nrf24l01p::air_deliver(const AirPacket& p, unsigned pipe, std::uint16_t crc) {
  if (s_.state == State::TxAckWait) {
    s_.ack_received = true;
    cancel_timer();
    std::uint8_t more = 0;
    RxOutcome outcome = RxOutcome::Stored;
    if (static_cast<int>(p.payload.size()) > max_ack_payload()) {
      warn(Warn::AckTiming, strprintf("%zu-byte ACK payload with an ARD of %u us at %s bit/s: at most %d bytes fit",
                                      p.payload.size(), unsigned(retransmit_delay() / kPicosPerUs),
                                      std::string(data_rate_name(s_.tx_tuning.rate)).c_str(), max_ack_payload()));
    }
    if (!p.payload.empty()) {
      if (!rx_full()) {
        push_rx_payload(p.payload, 0);
        more = Status::RX_DR.mask();
      } else {
        outcome = RxOutcome::FifoFull;
      }
    }
    finish_transaction(true, more);
    return outcome;
  }
  if (s_.state != State::Rx) return RxOutcome::Ignored;
  regs_.reg<Rpd>() = Rpd::RPD.mask();  // a valid packet latches RPD
  s_.rpd_live = false;

  const bool wants_ack = ((regs_.field(EnAa::ENAA) >> pipe) & 1u) && !p.no_ack;
  LastRx& last = s_.last_rx[pipe];
  const bool duplicate = last.valid && last.pid == p.pid && last.crc == crc;
  RxOutcome outcome = RxOutcome::Duplicate;
  if (!duplicate) {
    // A new packet shows that the PTX got the ACK payload sent with the previous one.
    if (s_.ack_payload_unconfirmed[pipe]) {
      s_.ack_payload_unconfirmed[pipe] = false;
      set_flags_after(Status::TX_DS.mask(), irq_delay(p.tuning.rate));
    }
    if (rx_full()) return RxOutcome::FifoFull;  // dropped, and not acknowledged
    if (p.payload.size() > kMaxPayload) {
      warn(Warn::PayloadLength, strprintf("received a %zu-byte payload on pipe %u", p.payload.size(), pipe));
    }
    push_rx_payload(p.payload, pipe);
    last = {true, p.pid, crc};
    set_flags_after(Status::RX_DR.mask(), irq_delay(p.tuning.rate));
    outcome = RxOutcome::Stored;
  }
  if (wants_ack) {
    enter(State::AckSettling);
    const Picos late = air_timed_ ? clock_.now() - std::min(clock_.now(), air_.delivering_end()) : 0;
    timer_after(kTstby2a - std::min(late, kTstby2a), Timer::AckTurnaround);
    s_.ack_pipe = pipe;
    s_.ack_pid = p.pid;
    s_.ack_resend_last = duplicate;
  }
  return outcome;
}

}  // namespace sim
