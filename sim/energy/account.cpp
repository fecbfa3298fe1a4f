/*
 * Books charge as current times elapsed time, per component state and for the whole node. An
 * interval stays open until set_state closes it at the old current and starts the next. The node's
 * sum moves by the difference when one component's current changes. The totals add the open
 * intervals on the fly, without closing them.
 */
#include "energy/account.h"

namespace sim::energy {

EnergyAccount::EnergyAccount(const Scheduler& clock) : clock_(clock) {
  s_.start = clock.now();
  s_.node_since = clock.now();
}

std::size_t EnergyAccount::state_index(Slot& s, std::string_view state) {
  for (std::size_t i = 0; i < s.states.size(); ++i)
    if (s.states[i].state == state) return i;
  s.states.push_back(StateTotal{std::string(state), 0, 0});
  return s.states.size() - 1;
}

void EnergyAccount::close_node_interval() {
  const Picos now = clock_.now();
  s_.node_charge += static_cast<Charge>(s_.node_current) * (now - s_.node_since);
  s_.node_since = now;
}

EnergyAccount::Component EnergyAccount::add_component(std::string name, std::string_view state, PicoAmps current) {
  Slot s;
  s.name = std::move(name);
  s.since = clock_.now();
  s_.slots.push_back(std::move(s));
  const Component c = s_.slots.size() - 1;
  s_.slots[c].state = state_index(s_.slots[c], state);
  set_state(c, state, current);
  return c;
}

EnergyAccount::Component EnergyAccount::add_unused_component(std::string name) {
  Slot s;
  s.name = std::move(name);
  s.since = s_.start;
  s.states.push_back(StateTotal{"off", 0, 0});
  s_.slots.push_back(std::move(s));
  return s_.slots.size() - 1;
}

void EnergyAccount::set_state(Component c, std::string_view state, PicoAmps current) {
  // A negative current is counted as refused and booked as 0.
  if (current < 0) {
    ++s_.refused;
    current = 0;
  }
  Slot& s = s_.slots.at(c);
  const Picos now = clock_.now();
  StateTotal& open = s.states[s.state];
  open.time += now - s.since;
  open.charge += static_cast<Charge>(s.current) * (now - s.since);
  s.since = now;
  // This may grow `states` and leave `open` dangling, so the old state is booked first.
  s.state = state_index(s, state);
  if (current == s.current) return;
  // Must run before the sum changes, or the time already gone would be charged at the new current.
  // A sum of 5 for 10 ps, then 8 for 2 ps, books 50 here and total_charge() gives 66.
  close_node_interval();
  s_.node_current += current - s.current;
  s.current = current;
  current_changed(now, s_.node_current);
}

std::vector<EnergyAccount::ComponentTotal> EnergyAccount::totals() const {
  const Picos now = clock_.now();
  std::vector<ComponentTotal> out;
  out.reserve(s_.slots.size());
  for (const Slot& s : s_.slots) {
    ComponentTotal t{s.name, s.states[s.state].state, s.current, s.states};
    t.states[s.state].time += now - s.since;
    t.states[s.state].charge += static_cast<Charge>(s.current) * (now - s.since);
    out.push_back(std::move(t));
  }
  return out;
}

Charge EnergyAccount::total_charge() const {
  return s_.node_charge + static_cast<Charge>(s_.node_current) * (clock_.now() - s_.node_since);
}

}  // namespace sim::energy
