// Batteries with a voltage: the open-circuit voltage and the internal resistance against the
// charge delivered, so that the voltage at the load sags as the cells drain and dips under a
// current peak; the load limits a cell is specified for; and a lab supply, which holds its
// voltage and never runs down. The life of a node ends when the voltage at the load falls
// below the minimum supply of one of its parts.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim::energy {

// A point of a discharge curve: after `delivered` (a share of the rated capacity), the
// open-circuit voltage and the internal resistance of the whole battery.
struct CurvePoint {
  double delivered = 0;
  double volts = 0;
  double ohms = 0;
};

struct BatterySpec {
  std::string kind;  // as --supply names it: "2xaa", "cr2032", "lab"
  std::string name;
  double capacity_mah = 0;        // rated (0 for a lab supply)
  std::vector<CurvePoint> curve;  // delivered from 0 to 1, increasing
  double self_discharge_per_year = 0;
  // What the cell is specified for (0: no limit): the drain its capacity holds at, the largest
  // continuous load, the largest pulse, and how long a load above the continuous maximum may last
  // and still count as a pulse.
  double rated_drain_ma = 0, max_continuous_ma = 0, max_pulse_ma = 0, max_pulse_s = 0;
  std::string source;

  bool lab() const { return capacity_mah == 0; }
  double open_circuit(double delivered_mah) const;
  double resistance(double delivered_mah) const;
  // The voltage at the load drawing `load_ma` after `delivered_mah`.
  double at_load(double delivered_mah, double load_ma) const;
  // Self-discharge as a steady drain (mA).
  double self_discharge_ma() const;
};

BatterySpec two_aa_alkaline();
BatterySpec cr2032();
BatterySpec lab_supply(double volts);
// "2xaa", "cr2032", "lab" (3.0 V) or "lab:VOLTS" (1.0 to 5.5 V); nullopt with `error` otherwise.
std::optional<BatterySpec> supply_by_name(const std::string& name, std::string* error);

// A part on the node with the lowest supply it runs on, and the highest load the node drew while
// that part was on: the voltage at the load it must see then.
struct PartLimit {
  std::string part;
  double min_volts = 0;
  double peak_ma = 0;
};

struct LifeProjection {
  bool limited = false;  // false: a lab supply, which does not run down
  double self_discharge_ma = 0;
  // The part whose minimum supply is reached first, and when.
  std::string ended_by;
  double cutoff_volts = 0;
  double hours = 0;
  double delivered_mah = 0;  // at the end, from a fresh battery
  // Every part: when the voltage it sees falls below its minimum (hours; a negative value:
  // never within the battery's capacity).
  struct PartEnd {
    PartLimit limit;
    double hours = -1;
    double delivered_mah = 0;
  };
  std::vector<PartEnd> parts;
};

// The life from `start_mah` already delivered, at a steady `average_ma` plus the self-discharge.
LifeProjection project_life(const BatterySpec& b, double start_mah, double average_ma,
                            std::span<const PartLimit> parts);

}  // namespace sim::energy
