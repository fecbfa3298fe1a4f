/*
 * Integrates the supply current over the virtual clock twice, per component and state and for the
 * node as a whole. A change first settles the open interval at the old current and only then
 * installs the new one. totals() and total_charge() add the interval still open to their results
 * without storing it, so they can be read at any time.
 */
#include "energy/account.h"

namespace sim::energy {

EnergyAccount::EnergyAccount(const Scheduler& clock) : clock_(clock), start_(clock.now()), node_since_(clock.now()) {}

std::size_t EnergyAccount::state_index(Slot& s, std::string_view state) {
  for (std::size_t i = 0; i < s.states.size(); ++i)
    if (s.states[i].state == state) return i;
  s.states.push_back(StateTotal{std::string(state), 0, 0});
  return s.states.size() - 1;
}

void EnergyAccount::close_node_interval() {
  const Picos now = clock_.now();
  node_charge_ += static_cast<Charge>(node_current_) * (now - node_since_);
  node_since_ = now;
}

EnergyAccount::Component EnergyAccount::add_component(std::string name, std::string_view state, PicoAmps current) {
  Slot s;
  s.name = std::move(name);
  s.since = clock_.now();
  slots_.push_back(std::move(s));
  const Component c = slots_.size() - 1;
  // The first state must exist before set_state() runs, as that settles the state the slot is in.
  // The slot's current is still 0, so the full current is then added to the node's.
  slots_[c].state = state_index(slots_[c], state);
  set_state(c, state, current);
  return c;
}

void EnergyAccount::set_state(Component c, std::string_view state, PicoAmps current) {
  if (current < 0) {
    ++refused_;
    current = 0;
  }
  Slot& s = slots_.at(c);
  const Picos now = clock_.now();
  StateTotal& open = s.states[s.state];
  open.time += now - s.since;
  open.charge += static_cast<Charge>(s.current) * (now - s.since);
  s.since = now;
  // This may grow s.states and invalidate `open`, so the old state is settled first.
  s.state = state_index(s, state);
  // With the current unchanged, the node's interval simply runs on and the listeners are not
  // called.
  if (current == s.current) return;
  // Has to come before the sum changes: the time up to now belongs to the old sum.
  close_node_interval();
  node_current_ += current - s.current;
  s.current = current;
  for (auto& fn : listeners_) fn(now, node_current_);
}

std::vector<EnergyAccount::ComponentTotal> EnergyAccount::totals() const {
  const Picos now = clock_.now();
  std::vector<ComponentTotal> out;
  out.reserve(slots_.size());
  for (const Slot& s : slots_) {
    ComponentTotal t{s.name, s.states[s.state].state, s.current, s.states};
    t.states[s.state].time += now - s.since;
    t.states[s.state].charge += static_cast<Charge>(s.current) * (now - s.since);
    out.push_back(std::move(t));
  }
  return out;
}

Charge EnergyAccount::total_charge() const {
  return node_charge_ + static_cast<Charge>(node_current_) * (clock_.now() - node_since_);
}

}  // namespace sim::energy
