// The node's supply current, from the states its models report: the core (Run, Sleep, Stop), the
// RCC's clocks and enables (ADC1, USART2, SPI1, GPIO ports, the PLLs), the ADC's conversions, the
// radio's state machine and the sensor. The figures map states to currents; the models know
// nothing of energy and the account nothing of the board.
#pragma once
#include <memory>
#include <vector>

#include "board/board.h"
#include "energy/account.h"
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

  // Start of every ADC conversion with the node's total charge then: the loop's passes, told
  // apart without knowing the firmware (each pass reads the sensor once).
  struct Mark {
    Picos time = 0;
    energy::Charge charge = 0;
    friend void state_io(StateIo& io, Mark& m) { SIM_STATE_FIELDS(io, m, time, charge); }
  };
  const std::vector<Mark>& conversions() const { return s_.conversions; }

  // Besides the account (account().model_state()): the core's sleep, and the start of every
  // conversion so far. Run and Sleep at the present clock are derived from the RCC and PWR
  // (worked out when the clock changes, not at every WFI); the component handles are wiring.
  struct ModelState {
    bool sleeping = false;
    bool deep = false;
    std::string run_name, sleep_name;
    energy::PicoAmps run_current = 0, sleep_current = 0;
    std::vector<Mark> conversions;
  };
  const ModelState& model_state() const { return s_; }
  // The state above and the account's.
  void snapshot(StateIo& io) {
    SIM_STATE_FIELDS(io, s_, sleeping, deep, run_name, sleep_name, run_current, sleep_current, conversions);
    account_.snapshot(io);
  }

 private:
  void update_mcu();
  void update_core();
  void update_radio(Nrf24l01p::State s);

  Board& board_;
  energy::Figures figures_;
  energy::EnergyAccount account_;
  ModelState s_;
  std::vector<Connection> wiring_;  // to the board's models: gone with this
  energy::EnergyAccount::Component core_ = 0, pll_ = 0, pllsai1_ = 0, adc_ = 0, adc_analog_ = 0, usart_ = 0, spi_ = 0,
                                   gpioa_ = 0, gpiob_ = 0, radio_ = 0, sensor_ = 0;
};

}  // namespace sim
