#include "fleet/fleet.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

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

struct Fleet::Outgoing {
  Air::TxId id = 0;
  AirEvent event;
};

// A packet on the air, known to every copy of the air; its end is delivered where it was
// injected once every node has reached that end.
struct Fleet::Pending {
  unsigned origin = 0;
  Air::TxId origin_id = 0;
  Picos end = 0;
  std::vector<Air::TxId> ids;  // per participant (nodes, then the base station); 0: not there
  bool delivered = false;      // its end is scheduled in every copy
};

struct Fleet::News {
  std::size_t origin = 0;
  Outgoing out;
  std::size_t pending = 0;
};

struct Fleet::Node {
  unsigned index = 0;
  FleetNodeSetup setup;
  std::unique_ptr<Board> board;
  bool started = false;
  bool halted = false;
  // Filled on the node's own thread, emptied at synchronisation points.
  std::vector<Outgoing> outbox;
  std::vector<Air::TxId> aborts;
  std::vector<FleetConsoleLine> lines;
  std::string partial;
  std::vector<Report> reports;
  std::uint64_t acked = 0;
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
  base_air_->on_transmit([this](Air::TxId id, const AirEvent& e) { base_outbox_.push_back({id, e}); });
  base_air_->on_abort([this](Air::TxId id) { base_aborts_.push_back(id); });
  base_diag_.set_sink([this](const Report& r) { base_reports_.push_back(r); });
  if (config_.base_station) {
    BaseStationOptions options;
    options.acknowledge = config_.acknowledge;
    base_ = std::make_unique<BaseStation>(base_clock_, base_diag_, *base_air_, options);
    base_->on_packet([this](const ReceivedPacket& p) { base_packets_.push_back(p); });
    // The base station's view of every node's data packet decides its fate.
    auto by_name = std::make_shared<std::unordered_map<std::string, unsigned>>();
    for (const auto& n : nodes_) by_name->emplace(node_name(n->index), n->index);
    const std::string me = base_->options().name;
    base_air_->on_event([this, by_name, me](const AirEvent& e) {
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
  pool_ = std::make_unique<StepPool>(std::clamp(config_.threads, 1u, participants));
}

Fleet::~Fleet() = default;

void Fleet::build_nodes() {
  std::uint64_t draws = config_.seed;
  for (std::size_t i = 0; i < config_.nodes.size(); ++i) {
    const FleetNodeSpec& spec = config_.nodes[i];
    // Every node takes its draws whether it uses them or not, so setting one node leaves the
    // others as they were.
    const std::uint64_t ppm_draw = mix(draws), boot_draw = mix(draws), air_seed = mix(draws);
    auto n = std::make_unique<Node>();
    n->index = static_cast<unsigned>(i);
    FleetNodeSetup& s = n->setup;
    s.image = spec.image.empty() ? config_.image : spec.image;
    if (spec.sensor) {
      s.sensor = *spec.sensor;
      s.degrees = spec.degrees.value_or(std::numeric_limits<double>::quiet_NaN());
    } else {
      s.degrees = 15.0 + 0.2 * double(i % 100);
      s.sensor = TemperatureSensor::degrees(s.degrees);
    }
    const std::uint64_t span = 2 * static_cast<std::uint64_t>(std::max(0, config_.drift_ppm)) + 1;
    s.msi_error_ppm = spec.msi_error_ppm ? *spec.msi_error_ppm
                                         : static_cast<std::int32_t>(ppm_draw % span) - std::max(0, config_.drift_ppm);
    s.boot_delay = spec.boot_delay ? *spec.boot_delay : (config_.boot_spread ? boot_draw % config_.boot_spread : 0);

    BoardConfig bc;
    bc.sensor = s.sensor;
    bc.base_station = false;
    bc.loss_rate = config_.loss_rate;
    bc.seed = air_seed;
    bc.radio_name = node_name(i);
    bc.msi_error_ppm = s.msi_error_ppm;
    bc.radio_air_timed = true;
    bc.power_on = s.boot_delay;
    n->board = std::make_unique<Board>(bc);
    Node* np = n.get();
    Air& air = n->board->air();
    air.keep_history(false);
    air.on_transmit([np](Air::TxId id, const AirEvent& e) { np->outbox.push_back({id, e}); });
    air.on_abort([np](Air::TxId id) { np->aborts.push_back(id); });
    air.on_event([np, name = bc.radio_name](const AirEvent& e) {
      if (!e.packet.is_ack) return;
      for (const auto& r : e.receivers) {
        if (r.receiver == name && r.outcome == RxOutcome::Stored) ++np->acked;
      }
    });
    n->board->on_console([np](Picos t, char c) {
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

bool Fleet::load(std::string* error) {
  for (auto& n : nodes_) {
    std::string why;
    if (!n->board->load(n->setup.image, &why)) {
      if (error) *error = node_name(n->index) + ": " + why;
      return false;
    }
  }
  return true;
}

Board& Fleet::node(std::size_t i) { return *nodes_.at(i)->board; }
const FleetNodeSetup& Fleet::setup(std::size_t i) const { return nodes_.at(i)->setup; }
bool Fleet::halted(std::size_t i) const { return nodes_.at(i)->halted; }

// The next synchronisation point: no packet that is not known yet can have its address on the
// air before it, and no known packet ends before it.
Picos Fleet::horizon() const {
  Picos earliest = std::numeric_limits<Picos>::max();
  for (const auto& n : nodes_) {
    if (n->halted) continue;
    if (!n->started) {
      earliest = std::min(earliest, std::max(n->setup.boot_delay, now_) + Nrf24l01p::kTstby2a);
    } else if (const Nrf24l01p* radio = n->board->radio()) {
      earliest = std::min(earliest, radio->earliest_transmission());
    }
  }
  if (base_) earliest = std::min(earliest, base_->radio().earliest_transmission());
  Picos h = earliest == std::numeric_limits<Picos>::max() ? earliest : std::max(earliest, now_) + kAddressTime;
  for (const auto& p : pending_) {
    if (!p.delivered) h = std::min(h, p.end);
  }
  return h;
}

void Fleet::step_node(Node& n, Picos until) {
  if (n.halted) return;
  if (!n.started) {
    if (n.setup.boot_delay >= until) return;
    n.started = true;
  }
  if (n.board->run_until(until) == Cpu::StopReason::Halted) n.halted = true;
}

// The base station has no core: its clock runs its events up to the point, those at the point
// included (a packet ending there comes in after the exchange, at the same instant).
void Fleet::step_base(Picos until) {
  for (auto t = base_clock_.next_time(); t && *t <= until; t = base_clock_.next_time()) base_clock_.run_next();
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
void Fleet::step(Picos until) {
  pool_->run(nodes_.size() + 1, [this, until](std::size_t q) {
    if (Air* air = air_of(q)) {
      for (const auto& n : plan_news_) {
        if (n.origin != q) pending_[n.pending].ids[q] = air->inject(n.out.event);
      }
      for (std::size_t i : plan_aborts_) {
        if (pending_[i].ids[q]) air->abort(pending_[i].ids[q]);
      }
      for (std::size_t i : plan_due_) {
        const Pending& p = pending_[i];
        if (p.ids[q]) clock_of(q).at(p.end, [air, id = p.ids[q]] { air->complete(id); });
      }
    }
    if (q < nodes_.size())
      step_node(*nodes_[q], until);
    else
      step_base(until);
  });
}

void Fleet::run_until(Picos t) {
  while (now_ < t) {
    const Picos next = std::min(t, horizon());
    step(next);
    std::erase_if(pending_, [](const Pending& p) { return p.delivered; });
    plan_news_.clear();
    plan_aborts_.clear();
    plan_due_.clear();
    now_ = next;
    exchange(now_);
    ++windows_;
  }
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
    pending_.push_back({static_cast<unsigned>(a.origin), out.id, out.event.end,
                        std::vector<Air::TxId>(base_index + 1, 0), false});
    plan_news_.push_back({a.origin, std::move(out), pending_.size() - 1});
  }
  for (std::size_t q = 0; q <= base_index; ++q) {
    auto& aborts = q == base_index ? base_aborts_ : nodes_[q]->aborts;
    for (Air::TxId id : aborts) {
      for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (pending_[i].origin == q && pending_[i].origin_id == id) plan_aborts_.push_back(i);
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

void Fleet::deliver_output() {
  struct Item {
    Picos time;
    unsigned who;  // node index; the base station after the nodes
    unsigned kind;  // 0 report, 1 base station packet, 2 console line
    const void* what;
  };
  std::vector<Item> items;
  const unsigned base_who = static_cast<unsigned>(nodes_.size());
  for (const auto& n : nodes_) {
    for (const auto& r : n->reports) items.push_back({r.time, n->index, 0, &r});
    for (const auto& l : n->lines) items.push_back({l.time, n->index, 2, &l});
  }
  for (const auto& r : base_reports_) items.push_back({r.time, base_who, 0, &r});
  for (const auto& p : base_packets_) items.push_back({p.time, base_who, 1, &p});
  if (!items.empty()) {
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
      return a.time != b.time ? a.time < b.time : a.who < b.who;
    });
    for (const auto& it : items) {
      if (it.kind == 0 && report_fn_) report_fn_(it.who == base_who ? kBase : it.who, *static_cast<const Report*>(it.what));
      if (it.kind == 1 && base_packet_fn_) base_packet_fn_(*static_cast<const ReceivedPacket*>(it.what));
      if (it.kind == 2 && console_fn_) console_fn_(*static_cast<const FleetConsoleLine*>(it.what));
    }
  }
  for (auto& n : nodes_) {
    n->reports.clear();
    n->lines.clear();
  }
  base_reports_.clear();
  base_packets_.clear();
}

}  // namespace sim
