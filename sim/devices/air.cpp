/*
 * Carries packets between radios on a shared medium in simulated time. A packet sent here, or
 * handed in from another air, is tested for collisions, joins the list of packets on the air and
 * stays there until its end. Ending it takes it off the lists, then offers it to the attached
 * nodes, where it is turned into bits, perhaps damaged, and decoded again from those bits. The
 * active list owns the packets, and two span lists point into it and must change with it. One
 * generator serves the random losses and bit flips, so the order of draws is part of the result.
 */
#include "devices/air.h"

#include <algorithm>

#include "kernel/diagnostics.h"

namespace sim {

std::string_view data_rate_name(DataRate r) {
  switch (r) {
    case DataRate::k250Kbps: return "250k";
    case DataRate::k1Mbps: return "1M";
    case DataRate::k2Mbps: return "2M";
  }
  return "?";
}

// Time of one bit: 4 us at 250 kbit/s, 1 us at 1 Mbit/s, 0.5 us at 2 Mbit/s.
Picos bit_time(DataRate r) {
  switch (r) {
    case DataRate::k250Kbps: return 4 * kPicosPerUs;
    case DataRate::k1Mbps: return kPicosPerUs;
    case DataRate::k2Mbps: return kPicosPerUs / 2;
  }
  return kPicosPerUs;
}

namespace {
constexpr unsigned kPreambleBits = 8;
constexpr unsigned kControlFieldBits = 9;

// Appends the low `count` bits of `value`, highest first: value 5 with count 3 gives 1, 0, 1.
void push_bits(std::vector<bool>& bits, unsigned value, unsigned count) {
  for (unsigned i = count; i-- > 0;) bits.push_back((value >> i) & 1u);
}
}  // namespace

// Builds the frame in the order deliver_to() reads it back, so the two must change together.
// Address bytes are stored least significant first and therefore go out from the last to the
// first.
std::vector<bool> packet_bits(const AirPacket& p) {
  std::vector<bool> bits;
  bits.reserve(8 * (p.address.size() + p.payload.size() + 2) + kControlFieldBits);
  for (std::size_t i = p.address.size(); i-- > 0;) push_bits(bits, p.address[i], 8);
  push_bits(bits, static_cast<unsigned>(p.payload.size()) & 0x3Fu, 6);
  push_bits(bits, p.pid & 0x3u, 2);
  push_bits(bits, p.no_ack ? 1u : 0u, 1);
  for (auto b : p.payload) push_bits(bits, b, 8);
  // The CRC covers what has been pushed so far, from the address through the payload, so it has to
  // be computed before its own bits are appended.
  const std::uint16_t crc = esb_crc(bits, bits.size(), p.tuning.crc_bytes);
  push_bits(bits, crc, 8 * p.tuning.crc_bytes);
  return bits;
}

// Shifts the bits in one at a time: when the register's top bit differs from the incoming bit, the
// polynomial is folded in after the shift. With the CRC off the result is 0. A `count` beyond the
// end of `bits` stops at the end.
std::uint16_t esb_crc(const std::vector<bool>& bits, std::size_t count, unsigned crc_bytes) {
  if (crc_bytes == 0) return 0;
  const unsigned width = 8 * crc_bytes;
  const std::uint32_t poly = crc_bytes == 1 ? 0x07u : 0x1021u;
  const std::uint32_t top = 1u << (width - 1);
  const std::uint32_t mask = (1u << width) - 1;
  std::uint32_t crc = mask;
  for (std::size_t i = 0; i < count && i < bits.size(); ++i) {
    const bool feedback = ((crc & top) != 0) != bits[i];
    crc = (crc << 1) & mask;
    if (feedback) crc ^= poly;
  }
  return static_cast<std::uint16_t>(crc);
}

// Example: a 5-byte address, 8 payload bytes and a 2-byte CRC make 8 + 40 + 9 + 64 + 16 = 137
// bits, which is 68.5 us at 2 Mbit/s.
Picos air_time(const RadioTuning& t, std::size_t payload_bytes) {
  const std::size_t bits =
      kPreambleBits + 8 * t.address_width + kControlFieldBits + 8 * payload_bytes + 8 * t.crc_bytes;
  return bits * bit_time(t.rate);
}

std::string_view rx_outcome_name(RxOutcome o) {
  switch (o) {
    case RxOutcome::Stored: return "stored";
    case RxOutcome::Duplicate: return "duplicate";
    case RxOutcome::FifoFull: return "RX FIFO full";
    case RxOutcome::Ignored: return "ignored";
    case RxOutcome::NotListening: return "not listening";
    case RxOutcome::NoPipe: return "no pipe";
    case RxOutcome::CrcError: return "CRC error";
    case RxOutcome::Collided: return "collided";
    case RxOutcome::Lost: return "lost";
  }
  return "?";
}

std::string format_air_event(const AirEvent& e) {
  std::string addr;
  // Printed most significant byte first, the reverse of how it is stored.
  for (std::size_t i = e.packet.address.size(); i-- > 0;) {
    addr += strprintf("%02X", e.packet.address[i]);
  }
  std::string line = strprintf("%s  %s %s ch %u %s %s pid %u%s %zu bytes", log_time(e.start).c_str(), e.sender.c_str(),
                               e.packet.is_ack ? "ACK " : "DATA", e.packet.tuning.channel,
                               std::string(data_rate_name(e.packet.tuning.rate)).c_str(), addr.c_str(), e.packet.pid,
                               e.packet.no_ack ? " no-ack" : "", e.packet.payload.size());
  for (auto b : e.packet.payload) line += strprintf(" %02X", b);
  line += strprintf("  (%.1f us)", double(e.end - e.start) / double(kPicosPerUs));
  if (e.aborted) line += "  aborted";
  if (e.collided) line += "  COLLIDED";
  if (e.receivers.empty()) line += "  -> nobody";
  for (const auto& r : e.receivers) {
    line += "  -> " + r.receiver + ": " + std::string(rx_outcome_name(r.outcome));
    if (r.outcome == RxOutcome::Stored || r.outcome == RxOutcome::Duplicate) line += strprintf(" (pipe %u)", r.pipe);
  }
  return line;
}

// Attaching a node twice has no effect. The order of attachment is the order of delivery, and so
// also the order in which receivers use up random numbers.
void Air::attach(AirNode& node) {
  if (std::find(nodes_.begin(), nodes_.end(), &node) == nodes_.end()) nodes_.push_back(&node);
}

void Air::detach(AirNode& node) { std::erase(nodes_, &node); }

// Setting the seed restarts the random sequence; the separate ACK loss rate is left as it was.
void Air::set_impairments(double loss_rate, double bit_error_rate, std::uint64_t seed) {
  s_.loss_rate = std::clamp(loss_rate, 0.0, 1.0);
  s_.bit_error_rate = std::clamp(bit_error_rate, 0.0, 1.0);
  s_.rng_state = seed;
}

void Air::set_ack_loss(double rate) { s_.ack_loss_rate = std::clamp(rate, 0.0, 1.0); }

// splitmix64: small, and the same sequence on every platform and library.
double Air::draw() {
  std::uint64_t z = (s_.rng_state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  // The top 53 bits scaled by 2^-53 give a value from 0 up to but not including 1, so `draw() <
  // rate` always holds at rate 1 and never at rate 0.
  return double(z >> 11) * 0x1.0p-53;
}

Air::Transmission Air::transmit(AirNode& sender, AirPacket p, Picos start) {
  const Picos end = start + air_time(p.tuning, p.payload.size());
  Active tx{s_.next_id++, &sender, {}};
  tx.event.start = start;
  tx.event.end = end;
  tx.event.sender = std::string(sender.air_name());
  tx.event.packet = std::move(p);
  // Must come before put_on_air(), or the packet would find itself in the span list and count as
  // collided.
  mark_collisions(tx);
  const TxId id = tx.id;
  put_on_air(std::move(tx));
  finish_events_[id] = clock_.at(end, [this, id] { finish(id); });
  // put_on_air() appended the packet, so the last active entry is this one, with its collision
  // mark already set.
  if (!transmitted.empty()) transmitted(id, s_.active.back().event);
  return {id, end};
}

// Two packets on a channel collide when their times on the air overlap. Local packets start now,
// injected ones a little earlier or later, so the test is on both ends.
void Air::mark_collisions(Active& tx) {
  const std::uint8_t channel = tx.event.packet.tuning.channel;
  const Picos start = tx.event.start, end = tx.event.end;
  const auto overlaps = [&](const Span& o) { return o.channel == channel && o.end > start && o.start < end; };
  // Example: ends of 100, 300 and 200 give `ends_by` values of 100, 300 and 300. For a packet
  // starting at 250 the walk passes the last two and stops at the first, since nothing at or
  // before it can reach 250.
  for (auto o = spans_.rbegin(); o != spans_.rend() && o->ends_by > start; ++o) {
    if (overlaps(*o)) {
      tx.event.collided = true;
      break;
    }
  }
  // The clean list is a subset of the spans, so without an overlap above there is nothing in it to
  // mark.
  if (!tx.event.collided) return;
  // Walking backwards by index keeps the entries still to be visited in place when one is erased.
  for (std::size_t i = clean_.size(); i-- > 0 && clean_[i].ends_by > start;) {
    if (!overlaps(clean_[i])) continue;
    clean_[i].active->event.collided = true;
    clean_.erase(clean_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

// `ends_by` is the running maximum of the ends in this list, which lets mark_collisions() stop
// early.
void Air::push_span(std::deque<Span>& list, const Active& tx, std::list<Active>::iterator at) {
  const Picos ends_by = list.empty() ? tx.event.end : std::max(list.back().ends_by, tx.event.end);
  list.push_back(Span{tx.id, tx.event.start, tx.event.end, ends_by, tx.event.packet.tuning.channel, at});
}

void Air::put_on_air(Active tx) {
  s_.active.push_back(std::move(tx));
  // List iterators stay valid while other packets come and go, so the spans can hold them until
  // this packet is removed.
  const auto at = std::prev(s_.active.end());
  push_span(spans_, *at, at);
  if (!at->event.collided) push_span(clean_, *at, at);
}

// Collision mark and receivers are reset because they are worked out anew for this air. No end is
// scheduled here.
Air::TxId Air::inject(AirEvent event) {
  Active tx{s_.next_id++, nullptr, std::move(event)};
  tx.event.collided = false;
  tx.event.receivers.clear();
  mark_collisions(tx);
  const TxId id = tx.id;
  put_on_air(std::move(tx));
  return id;
}

void Air::abort(TxId id) {
  for (auto& tx : s_.active) {
    if (tx.id != id) continue;
    // The packet is only marked: it stays on the lists until its end and still collides with
    // others. The signal goes out for local packets alone, so an injected one is not announced
    // again.
    tx.event.aborted = true;
    if (tx.sender) {
      aborted(id);
    }
  }
}

bool Air::carrier(std::uint8_t channel, const AirNode& except) const {
  return std::any_of(s_.active.begin(), s_.active.end(), [&](const Active& tx) {
    // An injected packet has no sender, so it counts as a carrier for every node here.
    return tx.sender != &except && !tx.event.aborted && tx.event.packet.tuning.channel == channel;
  });
}

std::optional<Picos> Air::address_matched(const AirNode& node) const {
  const auto listening = node.air_listening();
  if (!listening) return std::nullopt;
  for (const auto& tx : s_.active) {
    const AirPacket& p = tx.event.packet;
    if (tx.sender == &node || tx.event.aborted || p.tuning != listening->tuning) continue;
    if (tx.event.start < listening->since) continue;
    // With a 5-byte address at 2 Mbit/s, 8 + 40 bits put this point 24 us after the start.
    const Picos address_end = tx.event.start + (kPreambleBits + 8 * p.tuning.address_width) * bit_time(p.tuning.rate);
    if (address_end <= clock_.now() && node.air_pipe_for(p.address)) return tx.event.end;
  }
  return std::nullopt;
}

void Air::deliver_to(AirNode& node, const Active& tx, AirEvent& ev) {
  const AirPacket& p = tx.event.packet;
  auto listening = node.air_listening();
  // A radio that is silent, on another channel or tuned differently leaves no entry in the
  // receivers.
  if (!listening || listening->tuning.channel != p.tuning.channel) return;  // not on this channel
  if (listening->tuning != p.tuning) return;  // on the channel, but cannot demodulate this frame
  auto outcome = [&](RxOutcome o, unsigned pipe = 0) {
    ev.receivers.push_back({std::string(node.air_name()), o, pipe});
  };
  if (listening->since > ev.start) return outcome(RxOutcome::NotListening);
  if (ev.aborted) return outcome(RxOutcome::Lost);
  if (ev.collided) return outcome(RxOutcome::Collided);
  // A rate of 0 takes no number from the generator, so switching one impairment off changes which
  // numbers the others get.
  if (s_.loss_rate > 0 && draw() < s_.loss_rate) return outcome(RxOutcome::Lost);
  if (p.is_ack && s_.ack_loss_rate > 0 && draw() < s_.ack_loss_rate) return outcome(RxOutcome::Lost);

  std::vector<bool> bits = packet_bits(p);
  if (s_.bit_error_rate > 0) {
    for (std::size_t i = 0; i < bits.size(); ++i) {
      // Each receiver damages its own copy of the bits, so one may lose a packet that another gets
      // whole.
      if (draw() < s_.bit_error_rate) bits[i] = !bits[i];
    }
  }
  // The receiver reads the frame with its own idea of the address and length.
  const unsigned aw = p.tuning.address_width;
  std::vector<std::uint8_t> addr(aw, 0);
  for (unsigned i = 0; i < 8 * aw; ++i) {
    // The first bit on the air is the top bit of the last byte: with a width of 5, bit 0 lands in
    // byte 4 as 0x80.
    const unsigned byte = aw - 1 - i / 8;
    if (bits[i]) addr[byte] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
  }
  auto pipe = node.air_pipe_for(addr);
  if (!pipe) return outcome(RxOutcome::NoPipe);
  unsigned length_field = 0;
  for (unsigned i = 0; i < 6; ++i) length_field = (length_field << 1) | (bits[8 * aw + i] ? 1u : 0u);
  const std::size_t expected = node.air_expected_length(*pipe, length_field);
  const std::size_t crc_bits = 8 * p.tuning.crc_bytes;
  const std::size_t covered = 8 * aw + 9 + 8 * expected;
  // An 8-byte payload with a 5-byte address and 2-byte CRC gives 113 + 16 = 129 bits. If a flipped
  // bit makes the node expect 9 bytes, 137 no longer matches. The check also keeps the reads below
  // within `bits`.
  if (covered + crc_bits != bits.size()) return outcome(RxOutcome::CrcError);
  std::uint16_t sent_crc = 0;
  for (std::size_t i = 0; i < crc_bits; ++i) sent_crc = static_cast<std::uint16_t>((sent_crc << 1) | bits[covered + i]);
  const std::uint16_t crc = esb_crc(bits, covered, p.tuning.crc_bytes);
  // With the CRC off both values are 0, so flipped payload bits get through to the node.
  if (crc != sent_crc) return outcome(RxOutcome::CrcError);

  // Only the tuning and the ACK mark are kept from the sent packet; the other fields are replaced
  // by what was decoded.
  AirPacket got = p;
  got.address = addr;
  got.pid = static_cast<std::uint8_t>((bits[8 * aw + 6] ? 2 : 0) | (bits[8 * aw + 7] ? 1 : 0));
  got.no_ack = bits[8 * aw + 8];
  got.payload.assign(expected, 0);
  for (std::size_t i = 0; i < 8 * expected; ++i) {
    if (bits[8 * aw + 9 + i]) got.payload[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
  }
  outcome(node.air_deliver(got, *pipe, crc), *pipe);
}

void Air::finish(TxId id) {
  const auto with_id = [id](const Span& s) { return s.id == id; };
  auto span = std::find_if(spans_.begin(), spans_.end(), with_id);
  // An unknown id, or one that has already ended, is ignored.
  if (span == spans_.end()) return;
  const auto it = span->active;
  finish_events_.erase(id);
  spans_.erase(span);
  // A packet not marked as collided is still in the clean list, so the search finds it; erasing at
  // the list's end would be undefined.
  if (!it->event.collided) clean_.erase(std::find_if(clean_.begin(), clean_.end(), with_id));
  // Taken out of the list before delivery, because a node may transmit in reply and change the
  // lists while this packet is being handed out.
  Active tx = std::move(*it);
  s_.active.erase(it);
  AirEvent& ev = tx.event;
  // Set before the deliveries, so that a node can read it through delivering_end() while it takes
  // the packet.
  s_.delivering_end = ev.end;
  // Those attached now: a delivery may make a radio answer, which does not change who listens now
  // (a radio attached meanwhile comes after them and is not reached).
  for (std::size_t i = 0, n = nodes_.size(); i < n && i < nodes_.size(); ++i) {
    if (nodes_[i] != tx.sender) deliver_to(*nodes_[i], tx, ev);
  }
  if (keep_history_) history_.push_back(ev);
  packet_ended(ev);
}

void state_io(StateIo& io, RadioTuning& t) { SIM_STATE_FIELDS(io, t, channel, rate, address_width, crc_bytes); }

void state_io(StateIo& io, AirPacket& p) { SIM_STATE_FIELDS(io, p, tuning, address, pid, no_ack, is_ack, payload); }

void state_io(StateIo& io, AirDelivery& d) { SIM_STATE_FIELDS(io, d, receiver, outcome, pipe); }

void state_io(StateIo& io, AirEvent& e) {
  SIM_STATE_FIELDS(io, e, start, end, sender, packet, collided, aborted, receivers);
  io.times(e.start, e.end);
}

void Air::snapshot(StateIo& io) {
  // Binding every member makes the build fail when ModelState gains one, a reminder to save it
  // here too.
  auto& [active, next_id, loss_rate, bit_error_rate, ack_loss_rate, rng_state, delivering_end] = s_;
  io(next_id, loss_rate, bit_error_rate, ack_loss_rate, rng_state, delivering_end);
  io.stamps(delivering_end);
  const std::size_t n = io.count(active.size(), 16);
  if (io.loading()) {
    // The old ends are cancelled first, or they would fire for ids that may now belong to restored
    // packets.
    for (const auto& [id, ev] : finish_events_) clock_.cancel(ev);
    finish_events_.clear();
    active.resize(n);
    spans_.clear();
    clean_.clear();
  }
  for (auto it = active.begin(); it != active.end() && io.ok(); ++it) {
    Active& tx = *it;
    bool local = tx.sender != nullptr;
    io(tx.id, local, tx.event);
    Scheduler::EventId end = local && io.saving() ? finish_events_[tx.id] : 0;
    // The id is captured after it has been read above, so a restored end finishes the right
    // packet.
    io.event(clock_, end, [this, id = tx.id] { finish(id); });
    if (!io.loading()) continue;
    tx.sender = nullptr;
    if (local) {
      // Names must be unique among the attached nodes: with two alike, the last one would be taken
      // as the sender.
      for (AirNode* node : nodes_)
        if (node->air_name() == tx.event.sender) tx.sender = node;
      if (!tx.sender) io.fail("a packet on the air from '" + tx.event.sender + "', which is not on this air");
      if (end) finish_events_[tx.id] = end;
    }
    // Done once the event is loaded, since the span copies its times and channel; going in list
    // order keeps the spans in the order of `active`.
    push_span(spans_, tx, it);
    if (!tx.event.collided) push_span(clean_, tx, it);
  }
}

}  // namespace sim
