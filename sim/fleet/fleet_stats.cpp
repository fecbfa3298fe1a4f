/*
 * Counts what became of each packet in a fleet run, compares the delivery ratio with an ALOHA
 * model, and writes the result as JSON. Sends and fates update per-node counters and time bins;
 * totals, ratio and error estimate are computed from those counters on request. The analytic ratio
 * takes each node's measured send rate and feeds it to the model, so it is meaningful only once
 * the counts and end time are in place. The JSON writer takes that ratio as an argument and does
 * not compute it.
 */
#include "fleet/fleet_stats.h"

#include <algorithm>
#include <cmath>

#include "devices/nrf24l01p.h"
#include "kernel/diagnostics.h"
#include "kernel/text_out.h"

namespace sim {

namespace {
// The node's link: 5-byte address, 2-byte CRC, 2 Mbit/s, 8-byte payloads, empty ACKs.
RadioTuning node_link() { return RadioTuning{85, DataRate::k2Mbps, 5, 2}; }
constexpr std::size_t kPayload = 8;
}  // namespace

// Gives each node's chance that a packet gets through: no other node may start within its window,
// and the channel must not lose it. Three nodes at 10 packets/s with a 1 ms window each contribute
// 1 - 0.01, so each node sees 0.99 * 0.99 = 0.9801 before channel loss.
std::vector<double> AlohaModel::per_node(const std::vector<double>& rates) const {
  const double td = to_seconds(data_air), ta = to_seconds(ack_air), ts = to_seconds(turnaround);
  std::vector<double> p(rates.size(), 1.0);
  // A packet that got through has the base station deaf for its ACK's turn-round, so the window
  // each node opens depends on its own success: a fixed point, reached in a few rounds.
  for (int round = 0; round < 50; ++round) {
    double sum = 0;
    std::vector<double> term(rates.size());
    for (std::size_t j = 0; j < rates.size(); ++j) {
      // Without ACKs the window no longer depends on p, and the first round already gives the
      // final answer.
      const double window = 2 * td + (ack_air > 0 ? p[j] * (ta + 2 * ts) : 0.0);
      // The clamps keep the logarithm finite when a node's rate fills its window. A term of minus
      // infinity would turn sum - term[i] below into NaN.
      term[j] = std::log(std::max(1e-300, 1.0 - std::min(1.0, rates[j] * window)));
      sum += term[j];
    }
    // Subtracting a node's own term leaves the product over the others, since a node does not
    // compete with itself. p is overwritten only after all terms are computed, so a round uses one
    // consistent set of values.
    for (std::size_t i = 0; i < rates.size(); ++i) p[i] = (1.0 - loss) * std::exp(sum - term[i]);
  }
  return p;
}

// Mean of the per-node chances weighted by the given weights, which must be at least as many as
// the rates. With zero total weight it returns 1.0.
double AlohaModel::overall(const std::vector<double>& rates, const std::vector<double>& weights) const {
  const auto p = per_node(rates);
  double num = 0, den = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    num += p[i] * weights[i];
    den += weights[i];
  }
  return den > 0 ? num / den : 1.0;
}

// An ACK air time of zero is how the model is told that the base station does not acknowledge. The
// loss is left for the caller to set.
AlohaModel FleetStats::model(bool acknowledging) {
  return AlohaModel{air_time(node_link(), kPayload), acknowledging ? air_time(node_link(), 0) : 0, Nrf24l01p::kTstby2a};
}

// Bins are contiguous from time zero and half-open: with a width of 10, t = 25 creates 0-10, 10-20
// and 20-30 as needed and returns the third. Quiet stretches therefore get bins with zero counts.
// The reference is good only until the next growth of the vector.
FleetBin& FleetStats::bin_at(Picos t) {
  const std::size_t i = static_cast<std::size_t>(t / bin_);
  while (bins_.size() <= i) {
    const Picos from = bins_.size() * bin_;
    bins_.push_back({from, from + bin_, 0, 0});
  }
  return bins_[i];
}

void FleetStats::sent(unsigned node, Picos start) {
  ++nodes_[node].sent;
  ++bin_at(start).sent;
}

void FleetStats::fate(const Fate& f) {
  FleetNodeCounts& c = nodes_[f.node];
  switch (f.outcome) {
    case Outcome::Delivered:
      ++c.delivered;
      // Binned by start time, as sends are, so a packet in flight across a boundary is not
      // credited to the later bin.
      ++bin_at(f.start).delivered;
      break;
    case Outcome::Duplicate: ++c.duplicate; break;
    case Outcome::Collided: ++c.collided; break;
    case Outcome::Busy: ++c.busy; break;
    case Outcome::Channel: ++c.channel; break;
  }
}

FleetNodeCounts FleetStats::total() const {
  FleetNodeCounts t;
  for (const auto& c : nodes_) {
    t.sent += c.sent;
    t.acked += c.acked;
    t.delivered += c.delivered;
    t.duplicate += c.duplicate;
    t.collided += c.collided;
    t.busy += c.busy;
    t.channel += c.channel;
  }
  return t;
}

double FleetStats::delivery_ratio() const {
  const auto t = total();
  return t.sent ? double(t.delivered) / double(t.sent) : 0.0;
}

// Pearson chi-square of the nodes' deliveries against one shared ratio, divided by the degrees of
// freedom; about 1 means the spread is plain chance. Two nodes delivering 90 and 70 of 100 give p
// = 0.8, variance 16 and 100/16 twice, so 12.5.
double FleetStats::overdispersion() const {
  const double p = delivery_ratio();
  // At 0 or 1 the binomial variance is zero and the division below would fail.
  if (p <= 0 || p >= 1) return 1.0;
  double chi2 = 0;
  std::size_t used = 0;
  for (const auto& c : nodes_) {
    if (c.sent == 0) continue;
    const double n = double(c.sent), d = double(c.delivered) - n * p;
    chi2 += d * d / (n * p * (1 - p));
    ++used;
  }
  return used > 1 ? chi2 / double(used - 1) : 1.0;
}

double FleetStats::standard_error() const {
  const auto t = total();
  if (t.sent == 0) return 0.0;
  const double p = delivery_ratio();
  // The floor of 1/n keeps the error above zero when everything or nothing arrived: 1000 of 1000
  // gives 0.001.
  const double binomial = std::sqrt(std::max(p * (1 - p), 1.0 / double(t.sent)) / double(t.sent));
  // Widens the error when nodes differ more than chance allows, but never narrows it below the
  // binomial value.
  return binomial * std::sqrt(std::max(1.0, overdispersion()));
}

double FleetStats::analytic_ratio(const std::vector<Picos>& boot) const {
  std::vector<double> rates, weights;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    // A node without a boot entry counts as started at time zero.
    const Picos start = i < boot.size() ? boot[i] : 0;
    const double alive = end_ > start ? to_seconds(end_ - start) : 0.0;
    // Rate over the node's own time alive: 160 packets from boot at 20 s to the end at 100 s is 2
    // per second. Dividing by the whole run would understate late starters.
    rates.push_back(alive > 0 ? double(nodes_[i].sent) / alive : 0.0);
    weights.push_back(double(nodes_[i].sent));
  }
  AlohaModel m = model(acknowledging_);
  m.loss = loss_;
  return m.overall(rates, weights);
}

namespace {
// Returns bare members without braces, so they can follow other fields in a per-node object.
std::string counts_json(const FleetNodeCounts& c) {
  return strprintf(
      "\"sent\": %llu, \"acked\": %llu, \"delivered\": %llu, \"duplicate\": %llu, \"collided\": %llu, "
      "\"base_busy\": %llu, \"lost_to_collision\": %llu, \"lost_to_channel\": %llu",
      (unsigned long long)c.sent, (unsigned long long)c.acked, (unsigned long long)c.delivered,
      (unsigned long long)c.duplicate, (unsigned long long)c.collided, (unsigned long long)c.busy,
      (unsigned long long)c.lost_to_collision(), (unsigned long long)c.channel);
}

// JSON has no NaN or infinity, so those become null.
std::string number(double v) { return std::isfinite(v) ? strprintf("%.6g", v) : "null"; }
}  // namespace

std::string fleet_json(const FleetStats& stats, const std::vector<FleetJsonNode>& nodes, double analytic,
                       const FleetJsonRun& run) {
  std::string j = "{\n  \"fleet\": {\n";
  j += strprintf("    \"nodes\": %zu,\n    \"seed\": %llu,\n    \"simulated_s\": %s,\n", nodes.size(),
                 (unsigned long long)run.seed, number(to_seconds(stats.end())).c_str());
  j += "    \"result\": " + json_string(run.result) + ",\n";
  j += strprintf("    \"exit_code\": %d,\n", run.exit_code);
  j += "    \"output_errors\": [";
  for (std::size_t i = 0; i < run.output_errors.size(); ++i) j += (i ? ", " : "") + json_string(run.output_errors[i]);
  j += "],\n";
  j += "    \"total\": {" + counts_json(stats.total()) + "},\n";
  j += strprintf("    \"base_station_received\": %llu,\n", (unsigned long long)run.base_received);
  j += "    \"delivery_ratio\": " + number(stats.delivery_ratio()) + ",\n";
  j += "    \"delivery_ratio_standard_error\": " + number(stats.standard_error()) + ",\n";
  j += "    \"analytic_delivery_ratio\": " + number(analytic) + ",\n";
  j += "    \"over_time\": [";
  for (std::size_t i = 0; i < stats.bins().size(); ++i) {
    const auto& b = stats.bins()[i];
    // A bin with no sends reports null, keeping "nothing sent" distinct from a ratio of 0.
    j += strprintf("%s\n      {\"from_s\": %s, \"to_s\": %s, \"sent\": %llu, \"delivered\": %llu, \"ratio\": %s}",
                   i ? "," : "", number(to_seconds(b.from)).c_str(), number(to_seconds(b.to)).c_str(),
                   (unsigned long long)b.sent, (unsigned long long)b.delivered,
                   b.sent ? number(double(b.delivered) / double(b.sent)).c_str() : "null");
  }
  j += stats.bins().empty() ? "],\n" : "\n    ],\n";
  j += "    \"per_node\": [";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& n = nodes[i];
    j += strprintf("%s\n      {\"node\": %u, \"image\": %s, \"degrees\": %s, \"boot_s\": %s, \"clock_error_ppm\": %d, ",
                   i ? "," : "", n.index, json_string(n.image).c_str(), number(n.degrees).c_str(),
                   number(n.boot_s).c_str(), n.ppm);
    j += counts_json(n.counts) + "}";
  }
  j += nodes.empty() ? "]\n" : "\n    ]\n";
  j += "  }\n}\n";
  return j;
}

}  // namespace sim
