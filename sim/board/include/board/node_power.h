// The node's supply current, from the states its models report: the core (Run, Sleep, Stop), the
// RCC's clocks and enables (ADC1, USART2, SPI1, GPIO ports, the PLLs), the ADC's conversions, the
// radio's state machine and the sensor. The figures map states to currents; the models know
// nothing of energy and the account nothing of the board.
//
// It also follows what powers the node (the board's supply: a battery or a lab supply): the
// voltage at the load from the charge drawn so far and the current drawn now, the parts' minimum
// supplies (the lowest voltage each part saw while on, and the highest load then) and, for a cell
// with load limits, the loads beyond them.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "energy/account.h"
#include "energy/battery.h"
#include "energy/figures.h"

namespace sim {

class NodePower {
 public:
  // Attach before the board runs; the account starts at the board's present time.
  NodePower(Board& board, energy::Figures figures = {});
  // Leaves the core's sleep hook empty (it has one slot); the model signals disconnect alone.
  ~NodePower();
  NodePower(const NodePower&) = delete;
  NodePower& operator=(const NodePower&) = delete;

  energy::EnergyAccount& account() { return account_; }
  const energy::EnergyAccount& account() const { return account_; }
  const energy::Figures& figures() const { return figures_; }

  // Start of every ADC conversion with the node's total charge and the voltage at the load then:
  // the loop's passes, told apart without knowing the firmware (each pass reads the sensor once).
  struct Mark {
    Picos time = 0;
    energy::Charge charge = 0;
    double volts = 0;
    friend void state_io(StateIo& io, Mark& m) {
      SIM_STATE_FIELDS(io, m, time, charge, volts);
      io.times(m.time);
    }
  };
  const std::vector<Mark>& conversions() const { return s_.conversions; }

  // The supply: the voltage at the load now, the charge it has delivered (from a fresh battery,
  // self-discharge included) and the energy it gave the node since the account started.
  const energy::BatterySpec& supply() const { return board_.config().supply; }
  double supply_volts() const;
  double delivered_mah() const;
  double energy_joules() const;
  // A part with its minimum supply: the lowest voltage it saw while on and the highest load then.
  struct Part {
    std::string name;
    double min_volts = 0;
    bool on = true;
    double lowest_volts = 0;
    double peak_ma = 0;
    bool reported = false;  // its supply fell below the minimum (said once)
    friend void state_io(StateIo& io, Part& p) {
      SIM_STATE_FIELDS(io, p, name, min_volts, on, lowest_volts, peak_ma, reported);
    }
  };
  const std::vector<Part>& parts() const { return s_.parts; }
  // The highest load and the longest stretch above the cell's continuous maximum so far.
  double peak_ma() const { return energy::to_milliamps(s_.peak); }
  Picos longest_over_continuous() const;

  // Besides the account (account().model_state()): the core's sleep, the start of every
  // conversion so far, and the supply's integrals and the parts. Run and Sleep at the present
  // clock are derived from the RCC and PWR (worked out when the clock changes, not at every
  // WFI); the component handles are wiring.
  struct ModelState {
    bool sleeping = false;
    bool deep = false;
    std::string run_name, sleep_name;
    energy::PicoAmps run_current = 0, sleep_current = 0;
    std::vector<Mark> conversions;
    std::vector<Part> parts;
    double joules = 0;  // up to `since`
    Picos since = 0;
    energy::PicoAmps last_current = 0;  // drawn since `since`
    energy::PicoAmps peak = 0;
    Picos over_since = 0;  // above the continuous maximum since then (0: not now)
    Picos longest_over = 0;
  };
  const ModelState& model_state() const { return s_; }
  // The state above, the account's and its late components.
  void snapshot(StateIo& io) {
    SIM_STATE_FIELDS(io, s_, sleeping, deep, run_name, sleep_name, run_current, sleep_current, conversions, parts,
                     joules, since, last_current, peak, over_since, longest_over);
    io.times(s_.since);
    io.stamps(s_.over_since);
    account_.snapshot(io);
    // Which of the account's components joined late (the clocks and timers first used after
    // the start): a restored board must not add them again.
    io(later_);
    if (io.loading() && io.ok())
      for (const auto& [name, c] : later_)
        if (c >= account_.model_state().slots.size()) io.fail("a component of the energy account is missing");
  }

 private:
  void update_mcu();
  void update_core();
  void update_radio(Nrf24l01p::State s);
  void update_sensor(bool on);
  void set_later(const char* name, const std::string& state, energy::PicoAmps current);
  void load_changed(Picos t, energy::PicoAmps current);
  void check_parts(double volts, double load_ma);

  Board& board_;
  energy::Figures figures_;
  energy::EnergyAccount account_;
  ModelState s_;
  std::vector<Connection> wiring_;  // to the board's models: gone with this
  energy::EnergyAccount::Component core_ = 0, pll_ = 0, pllsai1_ = 0, adc_ = 0, adc_analog_ = 0, usart_ = 0, spi_ = 0,
                                   gpioa_ = 0, gpiob_ = 0, radio_ = 0, sensor_ = 0;
  std::size_t sensor_part_ = 0;
  std::map<std::string, energy::EnergyAccount::Component> later_;  // the components that joined late
  bool checking_ = false;
  RepeatedReport* over_pulse_ = nullptr;
  RepeatedReport* over_continuous_ = nullptr;
};

}  // namespace sim
