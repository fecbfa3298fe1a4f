// The whole board to a Snapshot and back. Each model saves into a section of its own, so a
// damaged or missing part is refused by name; the scheduler's clock comes first and its queued
// events last, which a restore checks against the events the models scheduled again: a model
// that keeps an event it does not save fails the restore instead of running differently.
#include <algorithm>
#include <cstring>

#include "board/board.h"
#include "board/node_power.h"
#include "cortexm/dwt.h"
#include "cortexm/nvic.h"
#include "cortexm/systick.h"
#include "mcu/iwdg.h"
#include "mcu/lptim.h"
#include "mcu/rtc.h"
#include "mcu/tim.h"

namespace sim {

namespace {

struct Section {
  const char* name;
  std::function<void(StateIo&)> io;
};

template <class T>
void hash_value(std::uint64_t& h, const T& v) {
  h = fnv1a(std::span(reinterpret_cast<const std::uint8_t*>(&v), sizeof v), h);
}

}  // namespace

void state_io(StateIo& io, FaultParams& p) { SIM_STATE_FIELDS(io, p, rate, miso, edges); }
void state_io(StateIo& io, TimedFault& f) {
  SIM_STATE_FIELDS(io, f, kind, params, start, duration);
  io.times(f.start);
}
void state_io(StateIo& io, Board::FaultStep& s) { SIM_STATE_FIELDS(io, s, fault, stop, generation); }

std::string Board::state_layout() {
  // The sizes of every model's state: a build that keeps any of them differently cannot read
  // another's sections (each adds its own members in its own order).
  std::uint64_t h = fnv1a(std::string_view("boardsim state 1"));
  for (const std::size_t n :
       {sizeof(Cpu::ModelState),      sizeof(Nvic::ModelState),        sizeof(SysTick::ModelState),
        sizeof(Dwt::ModelState),      sizeof(MmioRouter::ModelState),  sizeof(DebugControl::ModelState),
        sizeof(Rcc::ModelState),      sizeof(Pwr::ModelState),         sizeof(FlashInterface::ModelState),
        sizeof(GpioPort::ModelState), sizeof(Exti::ModelState),        sizeof(Adc::ModelState),
        sizeof(Spi::ModelState),      sizeof(Usart::ModelState),       sizeof(Nrf24l01p::ModelState),
        sizeof(Air::ModelState),      sizeof(BaseStation::ModelState), sizeof(FaultState),
        sizeof(Rtc::ModelState),      sizeof(Iwdg::ModelState),        sizeof(Lptim::ModelState),
        sizeof(Tim::ModelState),      sizeof(NodePower::ModelState),   sizeof(Cpu::Stats)})
    hash_value(h, n);
  return strprintf("format %u, state layout %016llx", SnapshotHeader::kFormat, static_cast<unsigned long long>(h));
}

std::uint64_t Board::image_hash() const {
  std::uint64_t h = fnv1a(std::string_view("image"));
  if (!image_) return h;
  for (const auto& s : image_->segments()) {
    hash_value(h, s.load_address);
    hash_value(h, s.virtual_address);
    hash_value(h, s.mem_size);
    h = fnv1a(s.data, h);
  }
  return h;
}

// What the saved state depends on: the hardware fitted, the base station's script, the air's
// impairments and the clocks. The sensor, the outputs and the records are not: a restored run
// may read another temperature.
std::uint64_t Board::config_hash() const {
  const BoardConfig& c = config_;
  std::uint64_t h = fnv1a(std::string_view("board"));
  hash_value(h, c.radio_present);
  hash_value(h, c.absent_radio_miso);
  hash_value(h, c.base_station);
  hash_value(h, c.base.acknowledge);
  hash_value(h, c.base.power_up_at);
  hash_value(h, c.base.reaction);
  hash_value(h, c.base.channel);
  hash_value(h, c.base.retransmit_count);
  hash_value(h, c.base.retransmit_delay);
  h = fnv1a(c.base.name, h);
  for (const auto& s : c.base.sends) {
    hash_value(h, s.time);
    h = fnv1a(s.payload, h);
  }
  hash_value(h, c.loss_rate);
  hash_value(h, c.ack_loss_rate);
  hash_value(h, c.bit_error_rate);
  hash_value(h, c.seed);
  hash_value(h, c.msi_error_ppm);
  hash_value(h, c.radio_air_timed);
  hash_value(h, c.timing);
  h = fnv1a(c.radio_name, h);
  return h;
}

// Every section in the order a restore reads them: the models after the clock, the air after
// the radios it names, the board's faults after what they act on.
void Board::for_each_section(const std::function<void(const char*, const std::function<void(StateIo&)>&)>& f) {
  f("core", [this](StateIo& io) { cpu_.snapshot(io); });
  for (RegisterBlock* b : mcu_.blocks()) {
    const std::string name = "mcu." + std::string(b->name());
    f(name.c_str(), [b](StateIo& io) { b->snapshot(io); });
  }
  if (radio_) f("radio", [this](StateIo& io) { radio_->snapshot(io); });
  if (base_) f("base station", [this](StateIo& io) { base_->snapshot(io); });
  f("board", [this](StateIo& io) {
    SIM_STATE_FIELDS(io, faults_, active, params, generation, irq_edges_left, irq_pin_held_high, pending);
    io.events(fault_events_);
    io(partial_line_);
    // Resets and the chip's restart from Standby or Shutdown; the sensor's supply.
    io(reset_cause_, watchdog_resets_, restart_due_, restart_from_);
    io.times(restart_due_);
    io.event(clock_, restart_event_, [this] { restart_after_low_power(); });
    io(sensor_on_, sensor_on_since_, sensor_was_clamped_);
    io.times(sensor_on_since_);
    if (io.loading() && io.ok()) restore_fault_wiring();
  });
  if (power_) f("supply", [this](StateIo& io) { power_->snapshot(io); });
  f("air", [this](StateIo& io) { air_.snapshot(io); });
  f("diagnostics", [this](StateIo& io) { diag_.snapshot(io); });
}

std::uint64_t Board::hardware_hash() const {
  const BoardConfig& c = config_;
  std::uint64_t h = fnv1a(std::string_view("hardware"));
  hash_value(h, c.radio_present);
  hash_value(h, c.absent_radio_miso);
  hash_value(h, c.lse_error_ppm);
  hash_value(h, c.lse_startup);
  hash_value(h, c.timing);
  const bool battery = power_ != nullptr;
  hash_value(h, battery);
  return h;
}

namespace {

void clock_io(StateIo& io, Scheduler::Clock& c) {
  io(c.now, c.next_order, c.ran);
  io.times(c.now);
}

std::vector<std::uint8_t> hash_bytes(std::uint64_t h) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&h);
  return {p, p + sizeof h};
}

}  // namespace

Snapshot Board::save(const std::vector<Section>& extra) {
  Snapshot s;
  s.header.layout = state_layout();
  s.header.image_hash = image_hash();
  s.header.config_hash = config_hash();
  s.header.time = clock_.now();
  s.header.instructions = cpu_.instructions();
  {
    StateIo io;
    Scheduler::Clock c = clock_.clock_state();
    clock_io(io, c);
    s.put("clock", std::move(io.bytes()));
  }
  s.put("hardware", hash_bytes(hardware_hash()));
  const auto put = [&](const char* name, const std::function<void(StateIo&)>& run) {
    StateIo io;
    run(io);
    s.put(name, std::move(io.bytes()));
  };
  for_each_section(put);
  for (const auto& e : extra) put(e.name.c_str(), e.io);
  StateIo events;
  auto queued = clock_.queued();
  events(queued);
  s.put("events", std::move(events.bytes()));
  return s;
}

std::string Board::check_snapshot(const Snapshot& s) const {
  if (s.header.layout != state_layout())
    return "it was saved by a simulator that keeps its state differently (" + s.header.layout + ", this one " +
           state_layout() + ")";
  if (s.header.image_hash != image_hash()) return "it was saved running another image";
  if (s.header.config_hash != config_hash())
    return "it was saved on a board configured otherwise (radio, base station, air impairments, seed, clock "
           "error or timing)";
  for (const char* name : {"clock", "events"})
    if (!s.get(name)) return std::string("it has no section '") + name + "'";
  std::string missing;
  const_cast<Board*>(this)->for_each_section([&](const char* name, const auto&) {
    if (missing.empty() && !s.get(name)) missing = std::string("it has no section '") + name + "'";
  });
  return missing;
}

bool Board::restore(const Snapshot& s, std::string* error, const std::vector<Section>& extra) {
  if (const auto why = check_snapshot(s); !why.empty()) {
    if (error) *error = "the snapshot cannot be restored: " + why;
    return false;
  }
  for (const auto& e : extra)
    if (!s.get(e.name)) {
      if (error) *error = "the snapshot cannot be restored: it has no section '" + e.name + "'";
      return false;
    }
  return restore_sections(s, 0, extra, {}, error);
}

// The clock, every model's section and the caller's, then the events: those the models
// scheduled again must be the saved ones (`others` left out: events of parts not restored).
bool Board::restore_sections(const Snapshot& s, Picos shift, const std::vector<Section>& extra,
                             const std::vector<std::pair<Picos, std::uint64_t>>& others, std::string* error) {
  const auto fail = [&](std::string why) {
    if (error) *error = "the snapshot cannot be restored: " + why;
    return false;
  };
  {
    StateIo io(*s.get("clock"), shift);
    Scheduler::Clock c;
    clock_io(io, c);
    if (!io.ok() || !io.at_end()) return fail("its section 'clock' does not read");
    clock_.restore_clock(c);
  }
  std::string why;
  const auto read = [&](const char* name, const std::function<void(StateIo&)>& run) {
    if (!why.empty()) return;
    const auto* bytes = s.get(name);
    if (!bytes) return;  // a section left out on purpose (adopt())
    StateIo io(*bytes, shift);
    run(io);
    if (!io.ok())
      why = std::string("its section '") + name + "' does not read (" + io.error() + ")";
    else if (!io.at_end())
      why = std::string("its section '") + name + "' is longer than this simulator's state";
  };
  for_each_section(read);
  for (const auto& e : extra) read(e.name.c_str(), e.io);
  if (!why.empty()) return fail(why + "; the board is left in part restored");
  // Derived from FLASH_ACR and the RCC's prescalers, which the restore wrote without telling.
  flash_timing();
  bus_timing();
  StateIo events(*s.get("events"), shift);
  std::vector<std::pair<Picos, std::uint64_t>> saved;
  events(saved);
  for (auto& [at, order] : saved) events.times(at);
  std::erase_if(saved, [&](const auto& e) { return std::find(others.begin(), others.end(), e) != others.end(); });
  if (!events.ok() || saved != clock_.queued())
    return fail(
        strprintf("the models scheduled %zu event(s) again where %zu were saved", clock_.queued_count(), saved.size()));
  return true;
}

bool Board::adopt(const Snapshot& s, Picos shift, std::string* error) {
  const auto fail = [&](std::string why) {
    if (error) *error = "the snapshot cannot be taken on: " + why;
    return false;
  };
  if (s.header.layout != state_layout())
    return fail("it was saved by a simulator that keeps its state differently (" + s.header.layout + ", this one " +
                state_layout() + ")");
  if (s.header.image_hash != image_hash()) return fail("it was saved running another image");
  const auto* hw = s.get("hardware");
  if (!hw || *hw != hash_bytes(hardware_hash()))
    return fail("it was saved on a board fitted otherwise (radio, supply, crystal or --timing)");
  std::string missing;
  for_each_section([&](const char* name, const auto&) {
    if (missing.empty() && std::string_view(name) != "diagnostics" && !s.get(name))
      missing = std::string("it has no section '") + name + "'";
  });
  for (const char* name : {"clock", "events"})
    if (missing.empty() && !s.get(name)) missing = std::string("it has no section '") + name + "'";
  if (!missing.empty()) return fail(missing);
  {
    // Packets on the air name the saving board's radio and answer its base station.
    StateIo io(*s.get("air"));
    Air probe(clock_);
    probe.snapshot(io);
    if (!io.ok() || !probe.model_state().active.empty())
      return fail("it was saved with a packet on the air; take it between two packets");
  }
  // The saving board's base station is not restored: its events are found by restoring it
  // apart, on a clock of its own.
  std::vector<std::pair<Picos, std::uint64_t>> others;
  if (const auto* bytes = s.get("base station")) {
    Scheduler scratch;
    Diagnostics diag(scratch);
    Air air(scratch);
    BaseStation base(scratch, diag, air);
    StateIo clock(*s.get("clock"), shift);
    Scheduler::Clock c;
    clock_io(clock, c);
    scratch.restore_clock(c);
    StateIo io(*bytes, shift);
    base.snapshot(io);
    if (!io.ok()) return fail("its section 'base station' does not read (" + io.error() + ")");
    others = scratch.queued();
  }
  std::vector<std::uint8_t> own_diagnostics;
  {
    StateIo io;
    diag_.snapshot(io);
    own_diagnostics = std::move(io.bytes());
  }
  Snapshot without = s;
  without.put("diagnostics", own_diagnostics);
  if (!restore_sections(without, shift, {}, others, error)) return false;
  // This node's own air and clock from here on.
  air_.set_impairments(config_.loss_rate, config_.bit_error_rate, config_.seed);
  air_.set_ack_loss(config_.ack_loss_rate);
  mcu_.rcc().apply_msi_error();
  return true;
}

void Board::restore_fault_wiring() {
  if (radio_) {
    auto& spi = mcu_.spi1();
    const bool absent = fault_active(FaultKind::RadioAbsent);
    spi.detach(*radio_);
    if (!absent) spi.attach(*radio_);
    spi.set_idle_miso(absent ? faults_.params[static_cast<std::size_t>(FaultKind::RadioAbsent)].miso : 0xFF);
  }
  if (base_) {
    air_.detach(base_->radio());
    if (!fault_active(FaultKind::BaseStationOff)) air_.attach(base_->radio());
  }
}

}  // namespace sim
