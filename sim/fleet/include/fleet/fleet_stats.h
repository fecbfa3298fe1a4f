// What became of a fleet's packets: per node, at the base station and over time, beside the
// figure unslotted random access (pure ALOHA) predicts for the same send rates.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "devices/air.h"
#include "kernel/sim_time.h"
#include "kernel/state_io.h"

namespace sim {

struct FleetNodeCounts {
  std::uint64_t sent = 0;       // data packets put on the air
  std::uint64_t acked = 0;      // acknowledgements the node's radio took (TX_DS)
  std::uint64_t delivered = 0;  // stored by the base station
  std::uint64_t duplicate = 0;  // heard, taken by the base station as a repeat (same PID and CRC)
  std::uint64_t collided = 0;   // overlapped another packet at the base station
  std::uint64_t busy = 0;       // the base station was not listening (turned round for an ACK)
  std::uint64_t channel = 0;    // lost on the air (loss rate, bit errors)
  std::uint64_t lost_to_collision() const { return collided + busy; }
};

struct FleetBin {
  Picos from = 0, to = 0;
  std::uint64_t sent = 0, delivered = 0;
};

// The pure ALOHA figure for these nodes: a data packet reaches the base station when no other
// packet starts within its air time either side, and none starts while the base station is
// turned round for another node's acknowledgement (settling, the ACK, settling back to RX).
struct AlohaModel {
  Picos data_air = 0;
  Picos ack_air = 0;     // 0: the base station does not acknowledge, never turns round
  Picos turnaround = 0;  // Tstby2a
  double loss = 0;       // the channel's own loss rate at the receiver
  // Expected share of node i's packets delivered, for per-node send rates in packets a second.
  std::vector<double> per_node(const std::vector<double>& rates) const;
  // The fleet's expected delivery ratio, weighted by `weights` (packets sent).
  double overall(const std::vector<double>& rates, const std::vector<double>& weights) const;
};

class FleetStats {
 public:
  enum class Outcome : std::uint8_t { Delivered, Duplicate, Collided, Busy, Channel };
  struct Fate {
    unsigned node = 0;
    Picos start = 0;  // of the data packet
    Outcome outcome = Outcome::Busy;
  };

  void resize(std::size_t nodes, Picos bin) {
    nodes_.assign(nodes, {});
    bin_ = bin;
  }
  void sent(unsigned node, Picos start);
  void set_acked(unsigned node, std::uint64_t count) { nodes_[node].acked = count; }
  void fate(const Fate& f);
  void finish(Picos end) { end_ = end; }
  // Whether the base station acknowledges (and so turns round after each packet it gets).
  void set_acknowledging(bool on) { acknowledging_ = on; }
  void set_loss_rate(double rate) { loss_ = rate; }

  const std::vector<FleetNodeCounts>& nodes() const { return nodes_; }
  FleetNodeCounts total() const;
  const std::vector<FleetBin>& bins() const { return bins_; }
  double delivery_ratio() const;
  // Standard error of the delivery ratio: binomial, widened by the spread of the nodes' own
  // ratios when that is larger than chance (two nodes with nearly the same clock collide period
  // after period, so losses come in runs).
  double standard_error() const;
  // That spread against a binomial one (1: as chance would have it).
  double overdispersion() const;
  // Pure ALOHA for the measured send rates (over the time the nodes ran, from boot).
  double analytic_ratio(const std::vector<Picos>& boot) const;
  Picos end() const { return end_; }

  static AlohaModel model(bool acknowledging = true);
  // The counts and bins so far (the settings are the fleet's configuration).
  void snapshot(StateIo& io);

 private:
  FleetBin& bin_at(Picos t);
  std::vector<FleetNodeCounts> nodes_;
  std::vector<FleetBin> bins_;
  Picos bin_ = 10 * kPicosPerSecond;
  Picos end_ = 0;
  bool acknowledging_ = true;
  double loss_ = 0;
};

// "fleet" object of the JSON figures (its own key so it sits beside other tools' objects).
struct FleetJsonNode {
  unsigned index = 0;
  std::string image;
  double degrees = 0;
  double boot_s = 0;
  std::int32_t ppm = 0;
  FleetNodeCounts counts;
};
// The run the figures are of.
struct FleetJsonRun {
  std::uint64_t seed = 1;
  std::uint64_t base_received = 0;  // every packet the base station received
  std::string result = "passed";    // what the run came to and its exit status, as boardsim says them
  int exit_code = 0;
  std::vector<std::string> output_errors;  // the outputs that could not be written, and why
};
std::string fleet_json(const FleetStats& stats, const std::vector<FleetJsonNode>& nodes, double analytic,
                       const FleetJsonRun& run);

}  // namespace sim
