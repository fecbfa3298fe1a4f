// Fault injection on the node's board: each kind switches one small hook in a model or in the
// board's wiring on and off.
#include "board/faults.h"
#include "board/board.h"
#include "cortexm/systick.h"

namespace sim {

namespace {
constexpr int kCsnPin = 8;  // PA8
constexpr int kIrqPin = 9;  // PA9
constexpr int kCePin = 6;   // PB6

constexpr std::array<std::string_view, kFaultKindCount> kNames = {
    "radio-absent",     "radio-reset", "irq-lost",    "irq-stuck-low", "no-ack",     "air-loss",    "air-ber",
    "base-station-off", "spi-stall",   "usart-stall", "systick-stall", "adc-no-eoc", "pll-no-lock", "ack-loss",
};

std::size_t index(FaultKind k) { return static_cast<std::size_t>(k); }
}  // namespace

std::string_view fault_kind_name(FaultKind k) { return kNames[index(k)]; }

std::optional<FaultKind> parse_fault_kind(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<FaultKind>(i);
  return std::nullopt;
}

std::string fault_kind_list() {
  std::string out;
  for (auto n : kNames) out += (out.empty() ? "" : ", ") + std::string(n);
  return out;
}

void Board::start_fault(FaultKind kind, const FaultParams& params) { set_fault_active(kind, true, params); }

void Board::stop_fault(FaultKind kind) {
  if (fault_active(kind)) set_fault_active(kind, false, faults_.params[index(kind)]);
}

void Board::schedule_fault(const TimedFault& f) {
  if (f.start <= clock_.now())
    fault_begins(f);
  else
    fault_events_.add(f.start, {f, false, 0});
}

void Board::fault_begins(const TimedFault& f) {
  start_fault(f.kind, f.params);
  if (f.duration) fault_events_.add(clock_.now() + *f.duration, {f, true, faults_.generation[index(f.kind)]});
}

// A later start of the same kind owns its own end: an earlier start's stop must not cut it short.
void Board::fault_step(const FaultStep& s) {
  if (!s.stop)
    fault_begins(s.fault);
  else if (faults_.generation[index(s.fault.kind)] == s.generation)
    stop_fault(s.fault.kind);
}

void Board::set_fault_active(FaultKind kind, bool on, const FaultParams& params) {
  const std::size_t i = index(kind);
  const bool was = faults_.active[i];
  faults_.active[i] = on;
  faults_.params[i] = params;
  if (on) ++faults_.generation[i];
  if (on != was) diag_.info("board", strprintf("fault %s %s (injected)", kNames[i].data(), on ? "starts" : "ends"));
  const bool changed = on != was;

  switch (kind) {
    case FaultKind::RadioAbsent: {
      if (!radio_) break;  // no radio fitted: it is absent already
      auto& spi = mcu_.spi1();
      spi.set_idle_miso(on ? params.miso : 0xFF);
      if (!changed) break;
      if (on) {
        spi.detach(*radio_);
        radio_->set_csn(true);
        radio_->set_ce(false);
      } else {
        spi.attach(*radio_);
        radio_->set_csn(mcu_.gpio('A').pin_level(kCsnPin));
        radio_->set_ce(mcu_.gpio('B').pin_level(kCePin));
      }
      drive_irq_pin();
      break;
    }
    case FaultKind::RadioReset:
      // An instant, not a state: the radio restarts from its power-on defaults.
      faults_.active[i] = false;
      if (!radio_) break;
      diag_.info("board", "node radio power-on reset (injected)");
      radio_->power_on_reset();
      break;
    case FaultKind::IrqLost: faults_.irq_edges_left = on ? params.edges : 0; break;
    case FaultKind::IrqStuckLow:
      if (changed) drive_irq_pin();
      break;
    case FaultKind::NoAck:
      if (base_ && changed) base_->set_acknowledge(!on && config_.base.acknowledge);
      break;
    case FaultKind::AirLoss:
    case FaultKind::AirBer: {
      const auto rate = [this](FaultKind k, double normal) {
        return fault_active(k) ? faults_.params[index(k)].rate : normal;
      };
      air_.set_impairments(rate(FaultKind::AirLoss, config_.loss_rate), rate(FaultKind::AirBer, config_.bit_error_rate),
                           config_.seed);
      break;
    }
    case FaultKind::BaseStationOff:
      if (!base_ || !changed) break;
      if (on)
        air_.detach(base_->radio());
      else
        air_.attach(base_->radio());
      break;
    case FaultKind::SpiStall: mcu_.spi1().set_stalled(on); break;
    case FaultKind::UsartStall: mcu_.usart2().set_stalled(on); break;
    case FaultKind::SystickStall: cpu_.systick().set_stalled(on); break;
    case FaultKind::AdcNoEoc: mcu_.adc1().set_eoc_blocked(on); break;
    case FaultKind::PllNoLock: mcu_.rcc().set_pll_lock_blocked(on); break;
    case FaultKind::AckLoss: air_.set_ack_loss(on ? params.rate : config_.ack_loss_rate); break;
  }
}

// The IRQ output is push-pull, active low; a lost edge keeps the pin high until the radio
// releases the line, so the MCU sees the next assertion again.
void Board::radio_irq_changed(bool level) {
  if (!level && fault_active(FaultKind::IrqLost)) {
    faults_.irq_pin_held_high = true;
    diag_.info("board", "radio IRQ edge lost (injected)");
    if (faults_.irq_edges_left > 0 && --faults_.irq_edges_left == 0) stop_fault(FaultKind::IrqLost);
    return;
  }
  if (level) faults_.irq_pin_held_high = false;
  drive_irq_pin();
}

// What PA9 sees: a short to ground wins, a radio cut off leaves the pad to its pull, a lost
// edge holds it high, otherwise the radio's line.
void Board::drive_irq_pin() {
  auto& gpioa = mcu_.gpio('A');
  PinDrive d = PinDrive::Released;
  if (fault_active(FaultKind::IrqStuckLow))
    d = PinDrive::Low;
  else if (!radio_ || fault_active(FaultKind::RadioAbsent))
    d = PinDrive::Released;
  else if (faults_.irq_pin_held_high)
    d = PinDrive::High;
  else
    d = radio_->irq_level() ? PinDrive::High : PinDrive::Low;
  gpioa.drive_pin(kIrqPin, d);
}

}  // namespace sim
