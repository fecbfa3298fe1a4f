// A fleet: many complete sensor nodes (each its own core, MCU and radio running an image) and one
// base station on one air. Each node runs on its own clock with its own copy of the air; what a
// radio sends is handed to every other copy at synchronisation points. Those come as late as the
// radios allow: a packet can start no sooner than its PLL has settled (or its settling timer says)
// and nobody can tell it from noise before its address is on the air, so between two points every
// node (and the base station) runs alone, in parallel when there are threads. A run depends on the
// seed only, never on the number of threads.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/temperature_sensor.h"
#include "devices/base_station.h"
#include "fleet/fleet_stats.h"
#include "kernel/diagnostics.h"
#include "kernel/signal.h"

namespace sim {

class StepPool;

// The cores this process may run on (its affinity mask), at least 1.
unsigned host_cores();

// What one node is; what is left out comes from the fleet's defaults and its seeded draws.
struct FleetNodeRequest {
  std::string image;                          // empty: the fleet's image
  std::optional<TemperatureSensor> sensor;    // default: 15.0 + 0.2 x (index mod 100) degrees
  std::optional<double> degrees;              // what `sensor` reads, when it is a constant temperature
  std::string profile;                        // the file `sensor` was read from, when it was
  std::optional<Picos> boot_delay;            // default: uniform in [0, boot_spread)
  std::optional<std::int32_t> msi_error_ppm;  // default: uniform in [-drift_ppm, +drift_ppm]
};

struct FleetConfig {
  std::string image;
  std::vector<FleetNodeRequest> nodes;
  std::uint64_t seed = 1;
  // The MSI without LSE trimming is within +-0.5 % of its nominal frequency at its calibration
  // point; a fleet at room temperature draws its errors from there.
  std::int32_t drift_ppm = 5000;
  Picos boot_spread = kPicosPerSecond;  // one loop period: random phases
  bool base_station = true;
  bool acknowledge = true;
  double loss_rate = 0.0;
  unsigned threads = 0;                         // 0: every core this process may run on
  Picos ratio_interval = 10 * kPicosPerSecond;  // bins of the delivery ratio over time
  // Time every participant's step on the host (for the benchmark; costs two clock reads a step).
  bool time_steps = false;
  Cpu::Timing timing = Cpu::Timing::Cycles;  // every node's core (Cpu::set_timing)
  // Every node starts from this lone board's state instead of booting: node i takes it on
  // (Board::adopt) moved by its boot delay, so it starts at its boot delay plus the
  // snapshot's time, its own clock error and settings applied from there.
  std::shared_ptr<const Snapshot> from_snapshot;
};

// Host time of the rounds, with FleetConfig::time_steps: the work of every participant, and the
// longest participant of each round summed over the rounds, which no number of threads can beat.
struct FleetStepTimes {
  double rounds_s = 0;   // wall time of the rounds
  double work_s = 0;     // every participant's steps
  double longest_s = 0;  // the longest step of each round, summed
};

// A node's settings once the defaults are drawn.
struct FleetNodeSetup {
  std::string image;
  TemperatureSensor sensor = TemperatureSensor::degrees(23.4);
  double degrees = 23.4;  // NaN when the sensor is given otherwise
  Picos boot_delay = 0;
  std::int32_t msi_error_ppm = 0;
  Picos start = 0;  // when it runs first: the boot delay, or with a snapshot to start from that much later
};

struct FleetConsoleLine {
  Picos time = 0;
  unsigned node = 0;
  std::string text;  // the line, its line feed included
};

class Fleet {
 public:
  static constexpr unsigned kBase = ~0u;  // the base station in report callbacks

  explicit Fleet(FleetConfig config);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Loads every node's image. False, with `error` naming the node, on a bad file.
  bool load(std::string* error);

  void run_until(Picos t);
  // The end-of-run summary of every node's and the base station's repeated reports, handed out
  // through report_made like the others.
  void report_repeats();
  Picos now() const { return now_; }

  std::size_t size() const { return nodes_.size(); }
  Board& node(std::size_t i);
  const FleetNodeSetup& setup(std::size_t i) const;
  bool halted(std::size_t i) const;
  BaseStation* base_station() { return base_.get(); }
  Diagnostics& base_diagnostics() { return base_diag_; }
  const FleetStats& stats() const { return stats_; }
  std::uint64_t synchronisations() const { return windows_; }
  unsigned threads() const;  // host threads the run uses (FleetConfig::threads 0 resolved)
  const FleetStepTimes& step_times() const { return step_times_; }

  // The whole fleet at a synchronisation point (after run_until): each node's board with what
  // the fleet keeps of it, the base station with its air and clock, the packets under way,
  // the output held and the figures (fleet_snapshot.cpp). A restore on a fleet built and
  // loaded alike goes on exactly as the saved one; one of other nodes or options is refused.
  static constexpr const char* kSnapshotSection = "fleet";
  Snapshot save();
  bool restore(const Snapshot& s, std::string* error);

  // Output, called on the caller's thread at synchronisation points, in time order and, at the
  // same time, in node order; so the same for any number of threads.
  Signal<const FleetConsoleLine&> console_line;
  Signal<unsigned, const Report&> report_made;  // the node (kBase: the base station) and its report
  Signal<const ReceivedPacket&> base_packet;

  // The shortest time from the start of a packet to the end of its address (3-byte address at
  // 2 Mbit/s): before it nobody can react to the packet.
  static constexpr Picos kAddressTime = 16 * kPicosPerUs;

 private:
  struct Node;
  struct Pending;
  struct Outgoing;
  struct News;
  struct Abort;
  struct Held;
  struct Armed;
  std::vector<Armed>& armed_of(std::size_t participant);
  void arm(std::size_t participant, Scheduler::EventId id, bool abort, Air::TxId tx);
  void armed_io(StateIo& io, std::size_t participant);
  void node_io(StateIo& io, std::size_t node);
  std::uint64_t fleet_hash() const;
  void build_nodes();
  Air* air_of(std::size_t participant);
  Scheduler& clock_of(std::size_t participant);
  Picos earliest_start(std::size_t participant, bool woken);
  void plan_limits(Picos t);
  Picos floor() const;
  void step();
  void step_node(Node& n, Picos until);
  void run_node(Node& n, Picos until);
  void step_base(Picos until);
  void catch_up();
  void exchange(Picos at);
  void deliver_output();

  FleetConfig config_;
  std::vector<std::unique_ptr<Node>> nodes_;
  Scheduler base_clock_;
  Diagnostics base_diag_{base_clock_};
  std::unique_ptr<Air> base_air_;
  std::unique_ptr<BaseStation> base_;
  std::vector<Outgoing> base_outbox_;
  std::vector<Abort> base_aborts_;
  bool base_committed_ = false;
  std::vector<Picos> limits_;  // per participant, for the round under way
  std::vector<Held> held_;
  std::vector<Report> base_reports_;
  std::vector<ReceivedPacket> base_packets_;
  std::vector<FleetStats::Fate> base_fates_;
  std::vector<Pending> pending_;
  std::vector<News> plan_news_;  // for the next round
  std::vector<std::size_t> plan_aborts_, plan_due_;
  FleetStats stats_;
  Picos now_ = 0;
  std::uint64_t windows_ = 0;
  FleetStepTimes step_times_;
  std::atomic<std::int64_t> round_work_ns_{0}, round_longest_ns_{0};
  std::unique_ptr<StepPool> pool_;
  std::vector<Armed> base_armed_;
};

}  // namespace sim
