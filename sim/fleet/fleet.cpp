#include "fleet/fleet.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <variant>

#include "step_pool.h"

namespace sim {

namespace {

// splitmix64: the same draws on every host and library.
std::uint64_t mix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::string node_name(std::size_t i) { return "node " + std::to_string(i); }

}  // namespace

void state_io(StateIo& io, Report& r);
void state_io(StateIo& io, ReceivedPacket& p);
void state_io(StateIo& io, FleetConsoleLine& l);

struct Fleet::Outgoing {
  Air::TxId id = 0;
  AirEvent event;
  friend void state_io(StateIo& io, Outgoing& o) { io(o.id, o.event); }
};

// A packet on the air, known to every copy of the air; its end is delivered where it was
// injected once every node has reached that end.
struct Fleet::Pending {
  unsigned origin = 0;
  Air::TxId origin_id = 0;
  Picos end = 0;
  std::vector<Air::TxId> ids;  // per participant (nodes, then the base station); 0: not there
  bool delivered = false;      // its end is scheduled in every copy
  Picos aborted_at = 0;        // when its sender stopped it, if it did
  friend void state_io(StateIo& io, Pending& p) {
    SIM_STATE_FIELDS(io, p, origin, origin_id, end, ids, delivered, aborted_at);
  }
};

struct Fleet::Abort {
  Air::TxId id = 0;
  Picos at = 0;
  friend void state_io(StateIo& io, Abort& a) { io(a.id, a.at); }
};

// Output held until every participant has passed its time, so that it comes out in time order.
struct Fleet::Held {
  Picos time = 0;
  unsigned who = 0;  // node index; the base station after the nodes
  std::variant<Report, ReceivedPacket, FleetConsoleLine> what;
  friend void state_io(StateIo& io, Held& h) {
    std::uint8_t kind = static_cast<std::uint8_t>(h.what.index());
    io(h.time, h.who, kind);
    if (io.loading()) {
      if (kind == 0) h.what.emplace<Report>();
      if (kind == 1) h.what.emplace<ReceivedPacket>();
      if (kind == 2) h.what.emplace<FleetConsoleLine>();
      if (kind > 2) io.fail("held output of an unknown kind");
    }
    std::visit([&io](auto& v) { state_io(io, v); }, h.what);
  }
};

struct Fleet::News {
  std::size_t origin = 0;
  Outgoing out;
  std::size_t pending = 0;
  friend void state_io(StateIo& io, News& n) { io(n.origin, n.out, n.pending); }
};

// An end or abort of a packet the fleet scheduled on a participant's clock: kept so that a
// snapshot saves it with the participant's own events.
struct Fleet::Armed {
  Scheduler::EventId id = 0;
  bool abort = false;
  Air::TxId tx = 0;
};

struct Fleet::Node {
  unsigned index = 0;
  FleetNodeSetup setup;
  std::unique_ptr<Board> board;
  bool started = false;
  bool halted = false;
  // Filled on the node's own thread, emptied at synchronisation points.
  std::vector<Outgoing> outbox;
  std::vector<Abort> aborts;
  Picos reached = 0;       // how far it has run
  Picos acts = 0;          // when its core may next act, as it stopped
  bool committed = false;  // its radio went to send in this round: the round ends for it there
  std::vector<FleetConsoleLine> lines;
  std::string partial;
  std::vector<Report> reports;
  std::uint64_t acked = 0;
  std::vector<Armed> armed;
};

Fleet::Fleet(FleetConfig config) : config_(std::move(config)) {
  build_nodes();
  stats_.resize(nodes_.size(), config_.ratio_interval > 0 ? config_.ratio_interval : 10 * kPicosPerSecond);
  stats_.set_acknowledging(config_.acknowledge);
  stats_.set_loss_rate(config_.loss_rate);

  std::uint64_t state = config_.seed ^ 0xA11CE5EEDull;
  base_air_ = std::make_unique<Air>(base_clock_);
  base_air_->set_impairments(config_.loss_rate, 0.0, mix(state));
  base_air_->keep_history(false);
  base_air_->transmitted.connect_forever([this](Air::TxId id, const AirEvent& e) { base_outbox_.push_back({id, e}); });
  base_air_->aborted.connect_forever([this](Air::TxId id) { base_aborts_.push_back({id, base_clock_.now()}); });
  base_diag_.set_sink([this](const Report& r) { base_reports_.push_back(r); });
  if (config_.base_station) {
    BaseStationOptions options;
    options.acknowledge = config_.acknowledge;
    base_ = std::make_unique<BaseStation>(base_clock_, base_diag_, *base_air_, options);
    base_->radio().state_changed.connect_forever([this](Nrf24l01p::State st) {
      if (Nrf24l01p::transmitting(st)) base_committed_ = true;
    });
    base_->packet_received.connect_forever([this](const ReceivedPacket& p) { base_packets_.push_back(p); });
    // The base station's view of every node's data packet decides its fate.
    auto by_name = std::make_shared<std::unordered_map<std::string, unsigned>>();
    for (const auto& n : nodes_) by_name->emplace(node_name(n->index), n->index);
    const std::string me = base_->options().name;
    base_air_->packet_ended.connect_forever([this, by_name, me](const AirEvent& e) {
      if (e.packet.is_ack) return;
      const auto it = by_name->find(e.sender);
      if (it == by_name->end()) return;
      FleetStats::Fate f{it->second, e.start, FleetStats::Outcome::Busy};
      for (const auto& r : e.receivers) {
        if (r.receiver != me) continue;
        switch (r.outcome) {
          case RxOutcome::Stored: f.outcome = FleetStats::Outcome::Delivered; break;
          case RxOutcome::Duplicate: f.outcome = FleetStats::Outcome::Duplicate; break;
          case RxOutcome::Collided: f.outcome = FleetStats::Outcome::Collided; break;
          case RxOutcome::Lost:
          case RxOutcome::CrcError: f.outcome = FleetStats::Outcome::Channel; break;
          default: f.outcome = FleetStats::Outcome::Busy; break;
        }
      }
      base_fates_.push_back(f);
    });
  }
  // More threads than participants would only wait.
  const auto participants = static_cast<unsigned>(nodes_.size() + 1);
  const unsigned threads = config_.threads != 0 ? config_.threads : host_cores();
  pool_ = std::make_unique<StepPool>(std::clamp(threads, 1u, participants));
}

Fleet::~Fleet() = default;

unsigned Fleet::threads() const { return pool_->threads(); }

void Fleet::build_nodes() {
  std::uint64_t draws = config_.seed;
  for (std::size_t i = 0; i < config_.nodes.size(); ++i) {
    const FleetNodeRequest& request = config_.nodes[i];
    // Every node takes its draws whether it uses them or not, so setting one node leaves the
    // others as they were.
    const std::uint64_t ppm_draw = mix(draws), boot_draw = mix(draws), air_seed = mix(draws);
    auto n = std::make_unique<Node>();
    n->index = static_cast<unsigned>(i);
    FleetNodeSetup& s = n->setup;
    s.image = request.image.empty() ? config_.image : request.image;
    if (request.sensor) {
      s.sensor = *request.sensor;
      s.degrees = request.degrees.value_or(std::numeric_limits<double>::quiet_NaN());
    } else {
      s.degrees = 15.0 + 0.2 * double(i % 100);
      s.sensor = TemperatureSensor::degrees(s.degrees);
    }
    const std::uint64_t span = 2 * static_cast<std::uint64_t>(std::max(0, config_.drift_ppm)) + 1;
    s.msi_error_ppm = request.msi_error_ppm
                          ? *request.msi_error_ppm
                          : static_cast<std::int32_t>(ppm_draw % span) - std::max(0, config_.drift_ppm);
    s.boot_delay =
        request.boot_delay ? *request.boot_delay : (config_.boot_spread ? boot_draw % config_.boot_spread : 0);
    s.start = s.boot_delay + (config_.from_snapshot ? config_.from_snapshot->header.time : 0);

    BoardConfig bc;
    bc.sensor = s.sensor;
    bc.base_station = false;
    bc.loss_rate = config_.loss_rate;
    bc.seed = air_seed;
    bc.radio_name = node_name(i);
    bc.msi_error_ppm = s.msi_error_ppm;
    bc.radio_air_timed = true;
    bc.power_on = s.boot_delay;
    bc.timing = config_.timing;
    n->board = std::make_unique<Board>(bc);
    Node* np = n.get();
    Air& air = n->board->air();
    air.keep_history(false);
    air.transmitted.connect_forever([np](Air::TxId id, const AirEvent& e) { np->outbox.push_back({id, e}); });
    air.aborted.connect_forever([np](Air::TxId id) { np->aborts.push_back({id, np->board->clock().now()}); });
    // A node whose radio goes to send stops there: what it sends must reach the others before
    // anything they do in answer, and a look-ahead that let it run on could pass their answer.
    if (Nrf24l01p* radio = n->board->radio()) {
      radio->state_changed.connect_forever([np](Nrf24l01p::State st) {
        if (!Nrf24l01p::transmitting(st) || np->committed) return;
        np->committed = true;
        np->board->end_run();
      });
    }
    air.packet_ended.connect_forever([np, name = bc.radio_name](const AirEvent& e) {
      if (!e.packet.is_ack) return;
      for (const auto& r : e.receivers) {
        if (r.receiver == name && r.outcome == RxOutcome::Stored) ++np->acked;
      }
    });
    n->board->console_written.connect_forever([np](Picos t, char c) {
      np->partial.push_back(c);
      if (c == '\n') {
        np->lines.push_back({t, np->index, std::move(np->partial)});
        np->partial.clear();
      }
    });
    n->board->diagnostics().set_sink([np](const Report& r) { np->reports.push_back(r); });
    nodes_.push_back(std::move(n));
  }
}

// The boards load on the pool's threads; the first node that fails (by index) is the one told.
bool Fleet::load(std::string* error) {
  std::vector<std::string> why(nodes_.size());
  std::vector<char> ok(nodes_.size(), 0);
  pool_->run(nodes_.size(), [&](std::size_t i) {
    Node& n = *nodes_[i];
    ok[i] = n.board->load(n.setup.image, &why[i]) &&
            (!config_.from_snapshot || n.board->adopt(*config_.from_snapshot, n.setup.boot_delay, &why[i]));
  });
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (ok[i]) continue;
    if (error) *error = node_name(i) + ": " + why[i];
    return false;
  }
  return true;
}

Board& Fleet::node(std::size_t i) { return *nodes_.at(i)->board; }
const FleetNodeSetup& Fleet::setup(std::size_t i) const { return nodes_.at(i)->setup; }
bool Fleet::halted(std::size_t i) const { return nodes_.at(i)->halted; }

namespace {
constexpr Picos kNever = std::numeric_limits<Picos>::max();
// Beyond any run, and far enough from the largest value that settling times can be added.
constexpr Picos kFar = kNever / 4;
}  // namespace

// The earliest a packet not yet known can start from a participant. A radio not already sending
// needs its microcontroller first (or, for the base station, its own next event), unless the
// round hands it the end of a packet, which radio and core may answer at once.
Picos Fleet::earliest_start(std::size_t q, bool woken) {
  if (q == nodes_.size()) {
    if (!base_) return kNever;
    Picos driven = base_clock_.now();
    if (!woken) {
      const auto next = base_clock_.next_time();
      driven = next ? std::min(std::max(driven, *next), kFar) : kFar;
    }
    return base_->radio().earliest_transmission(driven);
  }
  Node& n = *nodes_[q];
  if (n.halted) return kNever;
  // A node that boots needs its radio's settling first; one taken from a snapshot may be sending.
  if (!n.started) return std::max(n.setup.start, n.reached) + (config_.from_snapshot ? 0 : Nrf24l01p::kTstby2a);
  const Nrf24l01p* radio = n.board->radio();
  if (!radio) return kNever;
  // A node left behind while quiet is, for the others, where it was left.
  const Picos driven = woken ? std::max(n.board->clock().now(), n.reached) : n.acts;
  return radio->earliest_transmission(driven);
}

// How far each participant may run in the next round: up to the end of every packet on the
// air that is not yet delivered, and to where the earliest packet of any other participant
// could have its address on the air. A participant whose radio goes to send stops there
// (the round ends for it), so its own packets need no bound.
void Fleet::plan_limits(Picos t) {
  const std::size_t count = nodes_.size() + 1;
  const bool woken = !plan_due_.empty();
  Picos first = kNever, second = kNever;
  std::size_t first_at = count;
  for (std::size_t q = 0; q < count; ++q) {
    const Picos e = earliest_start(q, woken);
    if (e < first) {
      second = first;
      first = e;
      first_at = q;
    } else if (e < second) {
      second = e;
    }
  }
  Picos cap = t;
  for (const auto& p : pending_) {
    if (!p.delivered) cap = std::min(cap, p.end);
  }
  limits_.resize(count);
  for (std::size_t q = 0; q < count; ++q) {
    const Picos other = q == first_at ? second : first;
    limits_[q] = other >= kFar ? cap : std::min(cap, other + kAddressTime);
  }
}

// The time every participant has reached: what happened before it is known everywhere.
Picos Fleet::floor() const {
  Picos f = kNever;
  for (const auto& n : nodes_) {
    if (!n->halted) f = std::min(f, n->reached);
  }
  if (base_) f = std::min(f, base_clock_.now());
  if (f == kNever) f = *std::min_element(limits_.begin(), limits_.end());  // nobody left to run
  return f;
}

void Fleet::step_node(Node& n, Picos until) {
  n.committed = false;
  if (n.halted) return;
  if (!n.started) {
    if (n.setup.start >= until) {
      n.reached = std::max(n.reached, until);
      return;
    }
    n.started = true;
  }
  // Asleep with nothing but proven SysTick wakes before `until`: the node is left where it is
  // and takes those wakes with its next run. What the round hands it meanwhile goes into its
  // air as usual; a packet end scheduled there ends the quiet.
  if (n.board->cpu().quiet_through(until)) {
    n.reached = std::max(n.reached, until);
    return;
  }
  run_node(n, until);
}

void Fleet::run_node(Node& n, Picos until) {
  if (n.board->run_until(until) == Cpu::StopReason::Halted) n.halted = true;
  n.reached = n.board->clock().now();
  // Worked out here, on the node's own thread: nothing before the next round changes it (what
  // the exchange hands over only reaches the core through the packet ends, which wake it).
  n.acts = std::min(n.board->cpu().acts_no_sooner_than(), kFar);
}

// Nodes left behind while quiet are brought to where the fleet says they are, so that a board
// looked at between runs is at the fleet's time.
void Fleet::catch_up() {
  pool_->run(nodes_.size(), [this](std::size_t i) {
    Node& n = *nodes_[i];
    if (n.started && !n.halted && n.board->clock().now() < n.reached) run_node(n, n.reached);
  });
}

// The base station has no core: its clock runs its events up to the point, those at the point
// included (a packet ending there comes in after the exchange, at the same instant).
void Fleet::step_base(Picos until) {
  base_committed_ = false;
  for (auto t = base_clock_.next_time(); t && *t <= until; t = base_clock_.next_time()) {
    base_clock_.run_next();
    if (base_committed_) return;  // its radio goes to send: the round ends for it here
  }
  base_clock_.advance_to(until);
}

Air* Fleet::air_of(std::size_t q) {
  if (q == nodes_.size()) return base_air_.get();
  const Node& n = *nodes_[q];
  return n.started && !n.halted ? &n.board->air() : nullptr;
}

Scheduler& Fleet::clock_of(std::size_t q) { return q == nodes_.size() ? base_clock_ : nodes_[q]->board->clock(); }

// One round: every participant takes what the last point brought (new packets, aborts, ends due
// there, in the same order everywhere) and runs on to `until`; all in parallel.
void Fleet::step() {
  pool_->run(nodes_.size() + 1, [this](std::size_t q) {
    if (Air* air = air_of(q)) {
      for (const auto& n : plan_news_) {
        if (n.origin != q) pending_[n.pending].ids[q] = air->inject(n.out.event);
      }
      for (std::size_t i : plan_aborts_) {
        const Pending& p = pending_[i];
        if (!p.ids[q]) continue;
        if (p.aborted_at > clock_of(q).now())
          arm(q, clock_of(q).at(p.aborted_at, [air, id = p.ids[q]] { air->abort(id); }), true, p.ids[q]);
        else
          air->abort(p.ids[q]);
      }
      for (std::size_t i : plan_due_) {
        const Pending& p = pending_[i];
        if (p.ids[q]) arm(q, clock_of(q).at(p.end, [air, id = p.ids[q]] { air->complete(id); }), false, p.ids[q]);
      }
    }
    const auto started =
        config_.time_steps ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    if (q < nodes_.size())
      step_node(*nodes_[q], limits_[q]);
    else
      step_base(limits_[q]);
    if (config_.time_steps) {
      const std::int64_t ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
      round_work_ns_.fetch_add(ns, std::memory_order_relaxed);
      std::int64_t longest = round_longest_ns_.load(std::memory_order_relaxed);
      while (ns > longest && !round_longest_ns_.compare_exchange_weak(longest, ns, std::memory_order_relaxed)) {}
    }
  });
}

void Fleet::run_until(Picos t) {
  const StepPool::Burst burst(*pool_);
  while (now_ < t) {
    plan_limits(t);
    if (config_.time_steps) {
      round_work_ns_ = 0;
      round_longest_ns_ = 0;
      const auto started = std::chrono::steady_clock::now();
      step();
      step_times_.rounds_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      step_times_.work_s += 1e-9 * double(round_work_ns_.load());
      step_times_.longest_s += 1e-9 * double(round_longest_ns_.load());
    } else {
      step();
    }
    std::erase_if(pending_, [](const Pending& p) { return p.delivered; });
    plan_news_.clear();
    plan_aborts_.clear();
    plan_due_.clear();
    now_ = floor();
    exchange(now_);
    ++windows_;
  }
  catch_up();
  stats_.finish(now_);
}

// What went on the air since the last point, in time order, then by participant; handed to every
// copy of the air in the next round.
void Fleet::exchange(Picos at) {
  const std::size_t base_index = nodes_.size();
  struct Announcement {
    Picos start;
    std::size_t origin;
    std::size_t seq;
  };
  std::vector<Announcement> order;
  for (std::size_t q = 0; q <= base_index; ++q) {
    const auto& box = q == base_index ? base_outbox_ : nodes_[q]->outbox;
    for (std::size_t k = 0; k < box.size(); ++k) order.push_back({box[k].event.start, q, k});
  }
  std::sort(order.begin(), order.end(), [](const Announcement& a, const Announcement& b) {
    return a.start != b.start ? a.start < b.start : a.origin != b.origin ? a.origin < b.origin : a.seq < b.seq;
  });
  for (const auto& a : order) {
    auto& box = a.origin == base_index ? base_outbox_ : nodes_[a.origin]->outbox;
    Outgoing& out = box[a.seq];
    if (a.origin < base_index && !out.event.packet.is_ack) stats_.sent(static_cast<unsigned>(a.origin), a.start);
    pending_.push_back(
        {static_cast<unsigned>(a.origin), out.id, out.event.end, std::vector<Air::TxId>(base_index + 1, 0), false});
    plan_news_.push_back({a.origin, std::move(out), pending_.size() - 1});
  }
  for (std::size_t q = 0; q <= base_index; ++q) {
    auto& aborts = q == base_index ? base_aborts_ : nodes_[q]->aborts;
    for (const Abort& a : aborts) {
      for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (pending_[i].origin == q && pending_[i].origin_id == a.id) {
          pending_[i].aborted_at = a.at;
          plan_aborts_.push_back(i);
        }
      }
    }
    aborts.clear();
    (q == base_index ? base_outbox_ : nodes_[q]->outbox).clear();
  }
  // Packets that end now reach every copy of the air at this very instant.
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].end <= at) {
      pending_[i].delivered = true;
      plan_due_.push_back(i);
    }
  }

  for (const auto& f : base_fates_) stats_.fate(f);
  base_fates_.clear();
  for (const auto& n : nodes_) stats_.set_acked(n->index, n->acked);
  deliver_output();
}

void Fleet::report_repeats() {
  for (auto& n : nodes_) n->board->diagnostics().report_repeats();
  base_diag_.report_repeats();
  deliver_output();
}

void Fleet::deliver_output() {
  const unsigned base_who = static_cast<unsigned>(nodes_.size());
  const std::size_t before = held_.size();
  for (auto& n : nodes_) {
    for (auto& r : n->reports) held_.push_back({r.time, n->index, std::move(r)});
    for (auto& l : n->lines) held_.push_back({l.time, n->index, std::move(l)});
    n->reports.clear();
    n->lines.clear();
  }
  for (auto& r : base_reports_) held_.push_back({r.time, base_who, std::move(r)});
  for (auto& p : base_packets_) held_.push_back({p.time, base_who, std::move(p)});
  base_reports_.clear();
  base_packets_.clear();
  if (held_.size() != before) {
    // Each participant's items come in its own order; the sort keeps it at equal times.
    std::stable_sort(held_.begin(), held_.end(),
                     [](const Held& a, const Held& b) { return a.time != b.time ? a.time < b.time : a.who < b.who; });
  }
  std::size_t out = 0;
  for (; out < held_.size() && held_[out].time <= now_; ++out) {
    const Held& h = held_[out];
    if (const auto* r = std::get_if<Report>(&h.what)) {
      report_made(h.who == base_who ? kBase : h.who, *r);
    } else if (const auto* p = std::get_if<ReceivedPacket>(&h.what)) {
      base_packet(*p);
    } else if (const auto* l = std::get_if<FleetConsoleLine>(&h.what)) {
      console_line(*l);
    }
  }
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(out));
}

// Snapshots. The fleet is saved between two rounds: every participant has run its round, what
// went on the air is exchanged and the output up to the point is out. A node's section is its
// board's snapshot with what the fleet keeps of it; the packet ends and aborts the fleet put on
// a clock are saved with that clock's events, so that each board's restore finds them.

// What the fleet keeps of a node besides its board: where it stands, what it sent and printed
// since the point (a node brought up to the fleet's time may have), its scheduled packet ends.
void Fleet::node_io(StateIo& io, std::size_t i) {
  Node& n = *nodes_[i];
  io(n.started, n.halted, n.reached, n.acts, n.outbox, n.aborts, n.lines, n.partial, n.reports, n.acked);
  armed_io(io, i);
}

void Fleet::arm(std::size_t q, Scheduler::EventId id, bool abort, Air::TxId tx) {
  std::vector<Armed>& armed = armed_of(q);
  // Those that ran go now and then: a long run keeps only the few still due.
  if (armed.size() >= 32) {
    Scheduler& clock = clock_of(q);
    std::erase_if(armed, [&clock](const Armed& a) { return clock.order_of(a.id) == 0; });
  }
  armed.push_back({id, abort, tx});
}

std::vector<Fleet::Armed>& Fleet::armed_of(std::size_t q) {
  return q == nodes_.size() ? base_armed_ : nodes_[q]->armed;
}

void Fleet::armed_io(StateIo& io, std::size_t q) {
  std::vector<Armed>& armed = armed_of(q);
  Scheduler& clock = clock_of(q);
  if (io.saving()) std::erase_if(armed, [&clock](const Armed& a) { return clock.order_of(a.id) == 0; });
  const std::size_t n = io.count(armed.size(), 8);
  if (io.loading()) armed.assign(n, {});
  Air& air = q == nodes_.size() ? *base_air_ : nodes_[q]->board->air();
  for (Armed& a : armed) {
    io(a.abort, a.tx);
    io.event(clock, a.id, [&air, abort = a.abort, tx = a.tx] {
      if (abort)
        air.abort(tx);
      else
        air.complete(tx);
    });
  }
}

void state_io(StateIo& io, Report& r) { SIM_STATE_FIELDS(io, r, time, pc, category, source, message); }
void state_io(StateIo& io, ReceivedPacket& p) { SIM_STATE_FIELDS(io, p, time, payload, pipe); }
void state_io(StateIo& io, FleetConsoleLine& l) { SIM_STATE_FIELDS(io, l, time, node, text); }
void state_io(StateIo& io, FleetNodeCounts& c) {
  SIM_STATE_FIELDS(io, c, sent, acked, delivered, duplicate, collided, busy, channel);
}
void state_io(StateIo& io, FleetBin& b) { SIM_STATE_FIELDS(io, b, from, to, sent, delivered); }

void FleetStats::snapshot(StateIo& io) { io(nodes_, bins_, end_); }

namespace {

template <class T>
void hash_value(std::uint64_t& h, const T& v) {
  h = fnv1a(std::span(reinterpret_cast<const std::uint8_t*>(&v), sizeof v), h);
}

std::string node_section(std::size_t i) { return "node " + std::to_string(i); }

constexpr const char* kBaseSection = "base station";

}  // namespace

// What the saved fleet depends on besides each board's own configuration.
std::uint64_t Fleet::fleet_hash() const {
  std::uint64_t h = fnv1a(std::string_view("fleet"));
  const std::size_t count = nodes_.size();
  hash_value(h, count);
  hash_value(h, config_.seed);
  hash_value(h, config_.base_station);
  hash_value(h, config_.acknowledge);
  hash_value(h, config_.loss_rate);
  hash_value(h, config_.ratio_interval);
  for (const auto& n : nodes_) {
    hash_value(h, n->setup.boot_delay);
    hash_value(h, n->setup.start);
    hash_value(h, n->setup.msi_error_ppm);
    h = fnv1a(n->setup.image, h);
  }
  return h;
}

Snapshot Fleet::save() {
  Snapshot s;
  s.header.layout = "fleet of " + Board::state_layout();
  s.header.image_hash = nodes_.empty() ? 0 : nodes_[0]->board->image_hash();
  s.header.config_hash = fleet_hash();
  s.header.time = now_;
  {
    StateIo io;
    io(now_, windows_, pending_, plan_news_, plan_aborts_, plan_due_, held_);
    stats_.snapshot(io);
    s.put(kSnapshotSection, std::move(io.bytes()));
  }
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const Board::Section fleet{kSnapshotSection, [this, i](StateIo& io) { node_io(io, i); }};
    s.put(node_section(i), nodes_[i]->board->save({fleet}).encode());
  }
  StateIo io;
  Scheduler::Clock c = base_clock_.clock_state();
  io(c.now, c.next_order, c.ran);
  if (base_) base_->snapshot(io);
  base_air_->snapshot(io);
  base_diag_.snapshot(io);
  armed_io(io, nodes_.size());
  auto queued = base_clock_.queued();
  io(queued);
  s.put(kBaseSection, std::move(io.bytes()));
  return s;
}

bool Fleet::restore(const Snapshot& s, std::string* error) {
  const auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  if (!s.get(kSnapshotSection)) return fail("it is not a fleet's snapshot (a lone board's goes with --nodes 1)");
  if (s.header.layout != "fleet of " + Board::state_layout())
    return fail("it was saved by a simulator that keeps its state differently (" + s.header.layout + ")");
  if (s.header.config_hash != fleet_hash())
    return fail(
        "it was saved by a fleet of other nodes or options (--nodes, --fleet, --seed, --drift-ppm, --boot-spread, "
        "--loss, the base station, --ratio-every or --from-snapshot)");
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const auto* bytes = s.get(node_section(i));
    if (!bytes) return fail("it has no section '" + node_section(i) + "'");
    std::string why;
    auto board = Snapshot::decode(*bytes, &why);
    const Board::Section fleet{kSnapshotSection, [this, i](StateIo& io) { node_io(io, i); }};
    if (!board || !nodes_[i]->board->restore(*board, &why, {fleet})) return fail(node_section(i) + ": " + why);
  }
  {
    StateIo io(*s.get(kSnapshotSection));
    io(now_, windows_, pending_, plan_news_, plan_aborts_, plan_due_, held_);
    stats_.snapshot(io);
    if (!io.ok() || !io.at_end()) return fail("its section 'fleet' does not read");
  }
  const auto* base = s.get(kBaseSection);
  if (!base) return fail("it has no section 'base station'");
  StateIo io(*base);
  Scheduler::Clock c;
  io(c.now, c.next_order, c.ran);
  base_clock_.restore_clock(c);
  if (base_) base_->snapshot(io);
  base_air_->snapshot(io);
  base_diag_.snapshot(io);
  armed_io(io, nodes_.size());
  std::vector<std::pair<Picos, std::uint64_t>> saved;
  io(saved);
  if (!io.ok() || !io.at_end()) return fail("its section 'base station' does not read");
  if (saved != base_clock_.queued()) return fail("the base station's events do not match the saved ones");
  stats_.finish(now_);
  return true;
}

}  // namespace sim
