// The 2.4 GHz medium shared by every simulated radio. A packet goes out as an Enhanced
// ShockBurst frame (preamble, address, 9-bit control field, payload, CRC) whose air time follows
// from its bits and the data rate. It reaches a radio only when that radio is listening for the
// whole packet with the same channel, rate, address width and CRC length, and the address is one
// of its enabled pipes. Packets that overlap on a channel collide and are lost. An optional loss
// rate, a loss rate for acknowledgements alone and a bit-error rate come from a seeded generator,
// so a run is repeatable.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/history.h"
#include "kernel/scheduler.h"
#include "kernel/signal.h"
#include "kernel/state_io.h"

namespace sim {

enum class DataRate { k250Kbps, k1Mbps, k2Mbps };

std::string_view data_rate_name(DataRate r);
Picos bit_time(DataRate r);

// What a receiver must share with a sender to hear it, besides the address.
struct RadioTuning {
  std::uint8_t channel = 2;
  DataRate rate = DataRate::k2Mbps;
  unsigned address_width = 5;  // bytes, 3 to 5
  unsigned crc_bytes = 2;      // 0 (off), 1 or 2
  bool operator==(const RadioTuning&) const = default;
};

struct AirPacket {
  RadioTuning tuning;
  std::vector<std::uint8_t> address;  // `address_width` bytes, least significant first, as in the registers
  std::uint8_t pid = 0;               // 2 bits
  bool no_ack = false;
  bool is_ack = false;                // for the logs and the ACK loss switch; receivers cannot tell
  std::vector<std::uint8_t> payload;  // 0 to 32 bytes
};

// The frame after the preamble as it goes on the air, one bit per element: address (most
// significant byte first), control field (length 6, PID 2, NO_ACK 1), payload, CRC.
std::vector<bool> packet_bits(const AirPacket& p);
// Bit-serial CRC over `bits` (CRC-8 x^8+x^2+x+1 or CRC-16 x^16+x^12+x^5+1, from all ones).
std::uint16_t esb_crc(const std::vector<bool>& bits, std::size_t count, unsigned crc_bytes);
// Preamble through CRC.
Picos air_time(const RadioTuning& t, std::size_t payload_bytes);

// What became of a packet at one receiver.
enum class RxOutcome {
  Stored,        // into the RX FIFO (or taken as the awaited acknowledgement)
  Duplicate,     // same PID and CRC as the previous one: not stored again
  FifoFull,      // dropped, RX FIFO full
  Ignored,       // address matched but the radio had no use for it
  NotListening,  // tuned, but not listening for the whole packet
  NoPipe,        // no enabled pipe has this address
  CrcError,      // bit errors or a length the receiver did not expect
  Collided,
  Lost,  // the loss rate took it
};
std::string_view rx_outcome_name(RxOutcome o);

// A radio as the air sees it.
class AirNode {
 public:
  virtual ~AirNode() = default;
  virtual std::string_view air_name() const = 0;
  // The tuning the radio is listening with and since when; nullopt while it does not listen.
  struct Listening {
    RadioTuning tuning;
    Picos since = 0;
  };
  virtual std::optional<Listening> air_listening() const = 0;
  // The pipe whose address is `address` (width bytes, least significant first).
  virtual std::optional<unsigned> air_pipe_for(std::span<const std::uint8_t> address) const = 0;
  // Payload bytes the radio expects on `pipe` for a control field that says `length_field`.
  virtual unsigned air_expected_length(unsigned pipe, unsigned length_field) const = 0;
  // A valid packet on `pipe`; `crc` is the packet's CRC (for duplicate detection).
  virtual RxOutcome air_deliver(const AirPacket& p, unsigned pipe, std::uint16_t crc) = 0;
};

struct AirDelivery {
  std::string receiver;
  RxOutcome outcome;
  unsigned pipe = 0;
};

struct AirEvent {
  Picos start = 0;
  Picos end = 0;
  std::string sender;
  AirPacket packet;
  bool collided = false;
  bool aborted = false;                // the sender stopped mid-packet (powered down)
  std::vector<AirDelivery> receivers;  // every other radio tuned to the channel
};

std::string format_air_event(const AirEvent& e);

void state_io(StateIo& io, RadioTuning& t);
void state_io(StateIo& io, AirPacket& p);
void state_io(StateIo& io, AirDelivery& d);
void state_io(StateIo& io, AirEvent& e);

class Air {
 public:
  using TxId = std::uint64_t;

  explicit Air(Scheduler& clock) : clock_(clock) {}

  void attach(AirNode& node);
  void detach(AirNode& node);

  // Probability that a receiver loses a packet outright, and probability of each bit being
  // flipped; both drawn from a generator seeded with `seed`.
  void set_impairments(double loss_rate, double bit_error_rate, std::uint64_t seed);
  // Probability that an acknowledgement alone is lost (same generator): the data got through, the
  // sender does not know and retransmits, the receiver takes the copy as a duplicate.
  void set_ack_loss(double rate);

  // Puts `p` on the air from now; the end of the packet is at the returned time.
  struct Transmission {
    TxId id;
    Picos end;
  };
  Transmission transmit(AirNode& sender, AirPacket p) { return transmit(sender, std::move(p), clock_.now()); }
  // The same from `start`, at most a little before now: a radio timed by the air's instants
  // starts when its timer was due, not when the event was served.
  Transmission transmit(AirNode& sender, AirPacket p, Picos start);
  // The sender stopped before the end: nobody receives it (it still collides).
  void abort(TxId id);

  // Whether another radio is sending on `channel` now (the received power detector).
  bool carrier(std::uint8_t channel, const AirNode& except) const;
  // The end of a packet now on the air whose address `node`, as it listens now, has already
  // matched; nullopt when there is none.
  std::optional<Picos> address_matched(const AirNode& node) const;

  // Emitted when a packet has left the air, with what became of it at each receiver.
  Signal<const AirEvent&> packet_ended;

  // Several boards, each on its own clock, share one air through an Air each: what a board's
  // radios put on the air is handed out here as it starts (the event holds start, end, sender
  // and packet) and when it is aborted...
  Signal<TxId, const AirEvent&> transmitted;
  Signal<TxId> aborted;
  // ...and what the other boards' radios sent comes in here, with no local sender. Collisions are
  // marked against everything on the air here; the packet reaches this air's radios only when
  // complete() is called, which the caller schedules at the packet's end (abort() works as for
  // a local packet).
  TxId inject(AirEvent event);
  // While a packet is being delivered: its end on the air.
  Picos delivering_end() const { return s_.delivering_end; }
  void complete(TxId id) { finish(id); }
  // The newest air events (bounded; total() counts all).
  const History<AirEvent>& history() const { return history_; }
  void set_history_limit(std::size_t n) { history_.set_limit(n); }
  void keep_history(bool keep) { keep_history_ = keep; }

 private:
  struct Active {
    TxId id;
    AirNode* sender;  // nullptr: injected from another board's air
    AirEvent event;
  };
  // What the collision test and the search by id need of a packet on the air, packed. An air
  // whose board lags the others' holds every packet they sent since (thousands in a fleet), and
  // each new one is tested against those that may overlap it: the test walks back from the
  // newest and stops where no earlier packet ends after the new one starts (`ends_by`, the
  // latest end of this packet and all before it in its list; an end that left keeps it as an
  // upper bound). In an acknowledgement burst a hundred packets overlap each other: a new one
  // only has to find one of them to know it collided, and only those not yet marked to mark.
  struct Span {
    TxId id;
    Picos start;
    Picos end;
    Picos ends_by;
    std::uint8_t channel;
    std::list<Active>::iterator active;
  };

 public:
  // The packets on the air (each ends at its event's end: a local one's end is a scheduler
  // event rebuilt from it; `sender` is the attached node named in event.sender, null for one
  // injected from another air), the next id, the impairments as faults set them and the
  // generator's state. The span lists are derived: rebuilt from `active`. The history is output.
  struct ModelState {
    std::list<Active> active;  // in the order they went on the air; ends leave from anywhere
    TxId next_id = 1;
    double loss_rate = 0;
    double bit_error_rate = 0;
    double ack_loss_rate = 0;
    std::uint64_t rng_state = 0;
    Picos delivering_end = 0;
  };
  const ModelState& model_state() const { return s_; }
  // Saves or restores the packets on the air (with the ends of the local ones), the ids, the
  // impairments and the generator. Restore after the radios are attached: a packet's sender
  // is found again by its name.
  void snapshot(StateIo& io);

 private:
  void finish(TxId id);
  void mark_collisions(Active& tx);
  void put_on_air(Active tx);
  static void push_span(std::deque<Span>& list, const Active& tx, std::list<Active>::iterator at);
  double draw();
  void deliver_to(AirNode& node, const Active& tx, AirEvent& ev);

  Scheduler& clock_;
  std::vector<AirNode*> nodes_;
  ModelState s_;
  std::deque<Span> spans_;                            // the packets of s_.active in the same order
  std::deque<Span> clean_;                            // those of them that have not collided (yet), in the same order
  std::map<TxId, Scheduler::EventId> finish_events_;  // the ends of the local packets (bookkeeping)
  History<AirEvent> history_;
  bool keep_history_ = true;
};

}  // namespace sim
