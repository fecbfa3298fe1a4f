#include "energy/battery.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace sim::energy {

namespace {

constexpr double kHoursPerYear = 8766;

// Linear between the points of the curve; held at its ends.
template <class Get>
double along(const std::vector<CurvePoint>& curve, double delivered, Get get) {
  if (curve.empty()) return 0;
  if (delivered <= curve.front().delivered) return get(curve.front());
  for (std::size_t i = 1; i < curve.size(); ++i) {
    if (delivered > curve[i].delivered) continue;
    const CurvePoint& a = curve[i - 1];
    const CurvePoint& b = curve[i];
    const double f = (delivered - a.delivered) / (b.delivered - a.delivered);
    return get(a) + f * (get(b) - get(a));
  }
  return get(curve.back());
}

}  // namespace

double BatterySpec::open_circuit(double delivered_mah) const {
  const double share = lab() ? 0 : delivered_mah / capacity_mah;
  return along(curve, share, [](const CurvePoint& p) { return p.volts; });
}

double BatterySpec::resistance(double delivered_mah) const {
  const double share = lab() ? 0 : delivered_mah / capacity_mah;
  return along(curve, share, [](const CurvePoint& p) { return p.ohms; });
}

double BatterySpec::at_load(double delivered_mah, double load_ma) const {
  return open_circuit(delivered_mah) - resistance(delivered_mah) * load_ma * 1e-3;
}

double BatterySpec::self_discharge_ma() const { return capacity_mah * self_discharge_per_year / kHoursPerYear; }

// Two alkaline AA cells in series. The capacity is the data sheet's; the shape of the curve (the
// open-circuit voltage of a cell against the share delivered at a light load) and the internal
// resistance (about 0.15 ohm a fresh cell, rising towards the end) are estimates of a typical
// alkaline cell, not read off a sheet.
BatterySpec two_aa_alkaline() {
  BatterySpec b;
  b.kind = "2xaa";
  b.name = "2xAA alkaline";
  b.capacity_mah = 2500;
  b.self_discharge_per_year = 0.03;
  struct Cell {
    double delivered, volts, ohms;
  };
  static constexpr Cell kCell[] = {{0.00, 1.60, 0.15}, {0.02, 1.55, 0.15}, {0.05, 1.52, 0.16}, {0.10, 1.49, 0.17},
                                   {0.20, 1.44, 0.19}, {0.30, 1.39, 0.21}, {0.40, 1.35, 0.24}, {0.50, 1.31, 0.28},
                                   {0.60, 1.27, 0.33}, {0.70, 1.22, 0.40}, {0.80, 1.16, 0.50}, {0.90, 1.07, 0.70},
                                   {0.95, 1.00, 0.90}, {1.00, 0.80, 1.50}};
  for (const Cell& c : kCell) b.curve.push_back({c.delivered, 2 * c.volts, 2 * c.ohms});
  b.source =
      "Energizer E91 data sheet, about 2500-2800 mAh a cell at 25 mA to 0.8 V (lower end taken; memory); "
      "self-discharge about 2-3 %/year (alkaline handbook, upper end taken; memory); the curve of voltage and "
      "internal resistance against charge delivered is an estimate of a typical alkaline cell";
  return b;
}

// A lithium coin cell: 225 mAh to 2.0 V at its standard drain of about 0.2 mA; 3 mA at most
// continuously, pulses to about 15 mA (of up to 2 s on Energizer's sheet). The curve (flat near
// 2.9 V, then falling) and its internal resistance (10 ohm fresh, far more when drained) are
// estimates.
BatterySpec cr2032() {
  BatterySpec b;
  b.kind = "cr2032";
  b.name = "CR2032 lithium coin cell";
  b.capacity_mah = 225;
  b.self_discharge_per_year = 0.01;
  b.curve = {{0.00, 3.20, 10}, {0.05, 3.05, 10}, {0.10, 3.00, 11}, {0.30, 2.95, 12}, {0.50, 2.90, 14},
             {0.70, 2.85, 18}, {0.80, 2.80, 22}, {0.90, 2.65, 35}, {0.95, 2.50, 50}, {1.00, 2.00, 100}};
  b.rated_drain_ma = 0.2;
  b.max_continuous_ma = 3;
  b.max_pulse_ma = 15;
  b.max_pulse_s = 2;
  b.source =
      "225 mAh typical to 2.0 V at a light load (Wikipedia \"CR2032 battery\"; encyc.org); 0.19-0.2 mA standard "
      "drain, 3 mA continuous at most, pulses of about 15 mA (Energizer/Panasonic sheets via embeddedcomputing.com); "
      "self-discharge about 1 %/year (memory); the curve and internal resistance are estimates";
  return b;
}

BatterySpec lab_supply(double volts) {
  BatterySpec b;
  b.kind = "lab";
  b.name = "lab supply";
  b.curve = {{0, volts, 0}};
  b.source = "an ideal source: its voltage holds at any load and it does not run down";
  return b;
}

std::optional<BatterySpec> supply_by_name(const std::string& name, std::string* error) {
  if (name == "2xaa") return two_aa_alkaline();
  if (name == "cr2032") return cr2032();
  if (name == "lab") return lab_supply(3.0);
  if (name.rfind("lab:", 0) == 0) {
    const std::string v = name.substr(4);
    char* end = nullptr;
    const double volts = std::strtod(v.c_str(), &end);
    if (!v.empty() && end && *end == '\0' && std::isfinite(volts) && volts >= 1.0 && volts <= 5.5)
      return lab_supply(volts);
    if (error) *error = "a lab supply's voltage must be 1.0 to 5.5 V, as in lab:3.3 (not '" + v + "')";
    return std::nullopt;
  }
  if (error) *error = "unknown supply '" + name + "' (2xaa, cr2032, lab or lab:VOLTS)";
  return std::nullopt;
}

LifeProjection project_life(const BatterySpec& b, double start_mah, double average_ma,
                            std::span<const PartLimit> parts) {
  LifeProjection out;
  if (b.lab()) return out;
  out.limited = true;
  out.self_discharge_ma = b.self_discharge_ma();
  const double drain = average_ma + out.self_discharge_ma;
  for (const PartLimit& p : parts) {
    LifeProjection::PartEnd end{p, -1, 0};
    const auto ok = [&](double q) { return b.at_load(q, p.peak_ma) >= p.min_volts; };
    if (!ok(start_mah)) {
      end.hours = 0;
      end.delivered_mah = start_mah;
    } else if (!ok(b.capacity_mah)) {
      // The voltage falls along the curve: the first charge at which the part fails, to a
      // thousandth of a mAh.
      double lo = start_mah, hi = b.capacity_mah;
      while (hi - lo > 1e-3) {
        const double mid = 0.5 * (lo + hi);
        (ok(mid) ? lo : hi) = mid;
      }
      end.delivered_mah = lo;
      end.hours = drain > 0 ? (lo - start_mah) / drain : 0;
    }
    out.parts.push_back(end);
  }
  // The battery is empty at its rated capacity even if every part still runs.
  double hours = drain > 0 ? (b.capacity_mah - start_mah) / drain : 0;
  out.ended_by = "the rated capacity";
  out.cutoff_volts = b.at_load(b.capacity_mah, 0);
  out.delivered_mah = b.capacity_mah;
  for (const auto& e : out.parts) {
    if (e.hours < 0 || e.hours >= hours) continue;
    hours = e.hours;
    out.ended_by = e.limit.part;
    out.cutoff_volts = e.limit.min_volts;
    out.delivered_mah = e.delivered_mah;
  }
  out.hours = std::max(0.0, hours);
  return out;
}

}  // namespace sim::energy
