// The base station: a second nRF24L01+ on the air, with a tiny host of its own instead of a CPU.
// It uses the node's link (channel 85, 2 Mbit/s, address 55 55 55 55 55, CRC-16, dynamic payload
// on pipe 0 with auto-acknowledge), listens all the time and reports every packet it reads out of
// its radio. It can be told not to acknowledge, and to send packets to the node at given times
// (it turns to PTX for each, then back to PRX). Everything goes through the radio model's SPI
// command interface, so the behaviour on the air is the model's.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/air.h"
#include "devices/nrf24l01p.h"
#include "kernel/diagnostics.h"
#include "kernel/due_events.h"
#include "kernel/scheduler.h"
#include "kernel/signal.h"

namespace sim {

struct ReceivedPacket {
  Picos time = 0;  // when the host read it out of the radio
  std::vector<std::uint8_t> payload;
  unsigned pipe = 0;
};
// "[    1.234567 s] base station: 8 bytes "    23.4" 20 20 20 20 32 33 2E 34"
std::string format_received_packet(const ReceivedPacket& p, const std::string& who = "base station");

struct SentPacket {
  Picos time = 0;  // when the radio reported the outcome
  std::vector<std::uint8_t> payload;
  bool acknowledged = false;
};
// "[   1.502345 s] base station: sent 5 bytes "hello" 68 65 6C 6C 6F, acknowledged"
std::string format_sent_packet(const SentPacket& p, const std::string& who = "base station");

struct BaseStationSend {
  Picos time = 0;
  std::vector<std::uint8_t> payload;  // 1 to 32 bytes
};

struct BaseStationOptions {
  bool acknowledge = true;
  std::vector<BaseStationSend> sends;
  Picos power_up_at = 0;
  Picos reaction = 5 * kPicosPerUs;  // host latency from IRQ to its first SPI frame
  std::uint8_t channel = 85;
  std::uint8_t retransmit_count = 3;  // for its own sends
  std::uint8_t retransmit_delay = 3;  // (n + 1) x 250 us
  std::string name = "base station";
};

class BaseStation {
 public:
  using Send = BaseStationSend;
  using Options = BaseStationOptions;

  BaseStation(Scheduler& clock, Diagnostics& diag, Air& air, Options options = {});
  ~BaseStation();

  Signal<const ReceivedPacket&> packet_received;
  // The newest packets received and sent (bounded; total() counts all).
  const History<ReceivedPacket>& packets() const { return packets_; }
  Signal<const SentPacket&> packet_sent;
  const History<SentPacket>& sent() const { return sent_; }
  // Counts of every packet received and sent, kept even when the records above are not.
  std::size_t received_count() const { return s_.received_count; }
  std::size_t sent_count() const { return s_.sent_count; }
  // The records keep the newest `n` entries.
  void set_history_limit(std::size_t n) {
    packets_.set_limit(n);
    sent_.set_limit(n);
  }
  // Off: packets() and sent() stay empty (listeners still hear all).
  void keep_history(bool keep) { keep_history_ = keep; }
  // Turns acknowledgement on or off from now (the radio's EN_AA for pipe 0).
  void set_acknowledge(bool ack);

  // Queues a packet for the node, sent as soon as the radio is free.
  void send(std::vector<std::uint8_t> payload);

  Nrf24l01p& radio() { return radio_; }
  const Options& options() const { return options_; }

  static constexpr std::uint8_t kAddress[5] = {0x55, 0x55, 0x55, 0x55, 0x55};

  // What a timed step of the host does.
  enum class Step { Configure, Send, Acknowledge, NextSend };
  struct Pending {
    Step step = Step::Configure;
    std::size_t send = 0;  // Send: which of the options' sends
    friend void state_io(StateIo& io, Pending& p) { SIM_STATE_FIELDS(io, p, step, send); }
  };
  // The host's state besides its radio's (radio().model_state()): acknowledging or not, the
  // packets queued and the one being sent, when it services the radio next and its other timed
  // steps (power-up, the scripted sends, retries while the radio is busy). The records of
  // packets() and sent() are output.
  struct ModelState {
    bool acknowledge = true;
    bool sending = false;
    std::deque<std::vector<std::uint8_t>> queue;
    std::vector<std::uint8_t> in_flight;
    std::optional<Picos> service_due;
    std::vector<Due<Pending>> pending;
    std::size_t received_count = 0, sent_count = 0;
  };
  const ModelState& model_state() const { return s_; }
  // Saves or restores the host's state, its radio's and their events.
  void snapshot(StateIo& io);

 private:
  void run_step(const Pending& p);
  std::vector<std::uint8_t> frame(std::vector<std::uint8_t> bytes);
  std::uint8_t read(std::uint8_t reg);
  void write(std::uint8_t reg, std::uint8_t value);
  void configure();
  void service();
  void service_now();
  void schedule_service(Picos delay);
  void start_next_send();
  void apply_acknowledge();

  Scheduler& clock_;
  Options options_;
  Nrf24l01p radio_;
  ModelState s_;
  // Bookkeeping rebuilt from the state: the scheduler's events of the service and of the steps.
  std::optional<Scheduler::EventId> service_event_;
  DueEvents<Pending> events_;
  History<ReceivedPacket> packets_;
  History<SentPacket> sent_;
  bool keep_history_ = true;
};

}  // namespace sim
