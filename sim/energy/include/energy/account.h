// The node's supply charge, integrated over the virtual clock. Each component is in one state at
// a time with a constant current; models (through their wiring) say when that changes. Currents
// are whole picoamperes and times whole picoseconds, so the integral is exact.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/scheduler.h"
#include "kernel/signal.h"
#include "kernel/state_io.h"

namespace sim::energy {

using PicoAmps = std::int64_t;
using Charge = unsigned __int128;  // picoampere-picoseconds (1e-24 C)

constexpr PicoAmps kPicoAmpsPerNanoAmp = 1'000;
constexpr PicoAmps kPicoAmpsPerMicroAmp = 1'000'000;
constexpr PicoAmps kPicoAmpsPerMilliAmp = 1'000'000'000;

inline double to_coulombs(Charge q) { return static_cast<double>(q) * 1e-24; }
inline double to_milliamps(PicoAmps i) { return static_cast<double>(i) * 1e-9; }

class EnergyAccount {
 public:
  using Component = std::size_t;

  // Starts the account at the clock's present time.
  explicit EnergyAccount(const Scheduler& clock);

  // A component with its state from now on.
  Component add_component(std::string name, std::string_view state, PicoAmps current);
  // A component found only when it is first used: "off", drawing nothing, since the start.
  Component add_unused_component(std::string name);
  // The component is in `state` drawing `current` from now on. Negative currents are refused
  // (clamped to 0 and counted in `refused()`): a supply that charges back is not modelled.
  void set_state(Component c, std::string_view state, PicoAmps current);

  struct StateTotal {
    std::string state;
    Picos time = 0;
    Charge charge = 0;
    friend void state_io(StateIo& io, StateTotal& t) { SIM_STATE_FIELDS(io, t, state, time, charge); }
  };
  struct ComponentTotal {
    std::string name;
    std::string state;               // the one it is in now
    PicoAmps current = 0;            // drawn now
    std::vector<StateTotal> states;  // in the order first entered
  };
  // Everything up to the clock's present time.
  std::vector<ComponentTotal> totals() const;

  // The whole node, integrated on its own from the sum of the currents at every change (so it
  // checks the per-state figures rather than being their sum).
  Charge total_charge() const;
  PicoAmps current() const { return s_.node_current; }
  Picos start() const { return s_.start; }
  Picos elapsed() const { return clock_.now() - s_.start; }
  unsigned refused() const { return s_.refused; }

  // Called after every change of the node's current, with the time and the new current.
  Signal<Picos, PicoAmps> current_changed;

 private:
  struct Slot {
    std::string name;
    PicoAmps current = 0;
    std::size_t state = 0;  // index into states
    Picos since = 0;
    std::vector<StateTotal> states;
    friend void state_io(StateIo& io, Slot& s) {
      SIM_STATE_FIELDS(io, s, name, current, state, since, states);
      io.times(s.since);
    }
  };

 public:
  // The whole account: each component's slot with its totals per state, and the node's own
  // integral. The listeners are not state.
  struct ModelState {
    Picos start = 0;
    std::vector<Slot> slots;
    PicoAmps node_current = 0;
    Picos node_since = 0;
    Charge node_charge = 0;
    unsigned refused = 0;
  };
  const ModelState& model_state() const { return s_; }
  void snapshot(StateIo& io) {
    SIM_STATE_FIELDS(io, s_, start, slots, node_current, node_since, node_charge, refused);
    io.times(s_.start, s_.node_since);
    if (io.loading() && io.ok())
      for (const auto& slot : s_.slots)
        if (slot.state >= slot.states.size()) io.fail("an energy account's component is in a state it never entered");
  }

 private:
  std::size_t state_index(Slot& s, std::string_view state);
  void close_node_interval();

  const Scheduler& clock_;
  ModelState s_;
};

}  // namespace sim::energy
