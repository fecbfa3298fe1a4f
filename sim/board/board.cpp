#include "board/board.h"

#include "board/node_power.h"
#include "cortexm/scb.h"

namespace sim {

namespace {
constexpr unsigned kSensorChannel = 5;  // PA0 is ADC1_IN5
constexpr int kCsnPin = 8;              // PA8
constexpr int kIrqPin = 9;              // PA9
constexpr int kCePin = 6;               // PB6
constexpr int kSensorShutdownPin = 1;   // PB1

// Lets clock_ be built in the initialiser list already standing at the power-on time, before the
// models that take a reference to it are constructed.
Scheduler starting_at(Picos t) {
  Scheduler s;
  s.advance_to(t);
  return s;
}
}  // namespace

Board::Board(BoardConfig config)
    : config_(std::move(config)),
      clock_(starting_at(config_.power_on)),
      diag_(clock_),
      cpu_(clock_, diag_),
      mcu_(clock_, diag_, cpu_.irqs()),
      air_(clock_) {
  mcu_.map(cpu_.bus());
  mcu_.rcc().set_msi_error_ppm(config_.msi_error_ppm);
  mcu_.rcc().set_lse_crystal(config_.lse_error_ppm, 0, config_.lse_startup);
  cpu_.set_core_clock([this] { return mcu_.rcc().hclk_hz(); });
  cpu_.set_timing(config_.timing);
  mcu_.rcc().clock_changed.connect_forever([this] {
    cpu_.yield();
    bus_timing();
  });
  // What the cycle timing counts of the chip: the flash's wait states and accelerator, the
  // peripheral buses' wait states.
  mcu_.flash().accelerator_changed.connect_forever([this] { flash_timing(); });
  mcu_.flash().caches_reset.connect_forever([this](bool i, bool d) { cpu_.flush_flash_caches(i, d); });
  flash_timing();
  bus_timing();
  cpu_.exception_entered.connect_forever([this](unsigned exc) {
    if (default_handler_watch_) default_handler_watch_(exc);
    exception_entered(exc);
  });

  wire_low_power();
  wire_sensor();
  mcu_.usart2().frame_sent.connect_forever(
      [this](const UartFrame& f) { console_byte(clock_.now(), static_cast<char>(f.value & 0xFF)); });

  air_.set_impairments(config_.loss_rate, config_.bit_error_rate, config_.seed);
  air_.set_ack_loss(config_.ack_loss_rate);
  wire_radio();
  if (config_.base_station) base_ = std::make_unique<BaseStation>(clock_, diag_, air_, config_.base);
  if (!config_.keep_history) {
    air_.keep_history(false);
    diag_.keep_reports(false);
    if (base_) base_->keep_history(false);
  }
  if (!config_.vcd_path.empty()) wire_vcd();
  // A battery's voltage follows the charge drawn: the board keeps the account of its current.
  if (!config_.supply.lab()) power_ = std::make_unique<NodePower>(*this);
  lines_.set_limit(config_.history_limit);
  diag_.set_history_limit(config_.history_limit);
  air_.set_history_limit(config_.history_limit);
  if (base_) base_->set_history_limit(config_.history_limit);
}

void Board::flash_timing() {
  const auto a = mcu_.flash().accelerator();
  cpu_.set_flash_timing(Cpu::FlashTiming{a.latency, a.prefetch, a.icache, a.dcache});
}

void Board::bus_timing() {
  std::vector<Cpu::BusWait> waits;
  for (const auto& w : mcu_.bus_waits()) waits.push_back({w.first, w.last, w.cycles});
  cpu_.set_bus_waits(std::move(waits));
}

Board::~Board() {
  if (vcd_) vcd_->close(clock_.now());
}

void Board::wire_radio() {
  auto& spi = mcu_.spi1();
  if (!config_.radio_present) {
    spi.set_idle_miso(config_.absent_radio_miso);
    return;
  }
  radio_ = std::make_unique<Nrf24l01p>(clock_, diag_, air_, config_.radio_name);
  radio_->set_air_timed(config_.radio_air_timed);
  spi.attach(*radio_);
  auto& gpioa = mcu_.gpio('A');
  auto& gpiob = mcu_.gpio('B');
  radio_->connect_csn(gpioa.pin_level(kCsnPin));
  radio_->set_ce(gpiob.pin_level(kCePin));
  // A radio cut off the board sees its select line pulled up and CE low.
  gpioa.pin_changed(kCsnPin).connect_forever(
      [this](bool level) { radio_->set_csn(level || fault_active(FaultKind::RadioAbsent)); });
  gpiob.pin_changed(kCePin).connect_forever(
      [this](bool level) { radio_->set_ce(level && !fault_active(FaultKind::RadioAbsent)); });

  // The IRQ output is push-pull, active low; a lost edge keeps the pin high until the radio
  // releases the line, so the MCU sees the next assertion again.
  gpioa.drive_pin(kIrqPin, radio_->irq_level() ? PinDrive::High : PinDrive::Low);
  radio_->irq_changed.connect_forever([this](bool level) { radio_irq_changed(level); });
}

// The chip's low-power modes: the core's sleep decides them; EXTI's events are the core's RXEV;
// Standby and Shutdown end in a reset of the system, as do the chip's other reset sources.
void Board::wire_low_power() {
  cpu_.sleep_changed.connect_forever([this](bool sleeping, bool deep) { mcu_.core_sleep_changed(sleeping, deep); });
  mcu_.exti().event.connect_forever([this](unsigned) { cpu_.signal_event(); });
  mcu_.pwr().leaving.connect_forever([this](PowerMode from, Picos wakeup) {
    restart_from_ = from;
    restart_due_ = clock_.now() + wakeup;
    restart_event_ = clock_.after(wakeup, [this] { restart_after_low_power(); });
  });
  cpu_.system_reset_requested.connect_forever([this] { system_reset_served(); });
  mcu_.iwdg().expired.connect_forever([this](const char* why) {
    ++watchdog_resets_;
    reset_system(ResetCause::IndependentWatchdog, std::string("IWDG: ") + why);
  });
}

void Board::restart_after_low_power() {
  restart_due_.reset();
  reset_system(restart_from_ == PowerMode::Standby ? ResetCause::StandbyExit : ResetCause::ShutdownExit,
               restart_from_ == PowerMode::Standby ? "leaving Standby" : "leaving Shutdown");
}

void Board::reset_system(ResetCause cause, const std::string& why) {
  reset_cause_ = cause;
  diag_.info("board", why + ": the MCU resets (the backup domain and the radio keep their state)");
  cpu_.request_reset();
}

// The core is about to reset: the chip's blocks reset with it. SRAM is lost in Standby (SRAM2
// kept with PWR_CR3.RRS) and in Shutdown.
void Board::system_reset_served() {
  const ResetCause cause = reset_cause_.value_or(ResetCause::Software);
  reset_cause_.reset();
  const bool keep_sram2 = cause == ResetCause::StandbyExit && mcu_.pwr().sram2_retained();
  if (cause == ResetCause::StandbyExit || cause == ResetCause::ShutdownExit) {
    const std::vector<std::uint8_t> zeros(Cpu::kSram1Size, 0);
    cpu_.write_mem(Cpu::kSram1Base, zeros.data(), Cpu::kSram1Size);
    if (!keep_sram2) cpu_.write_mem(Cpu::kSram2Base, zeros.data(), Cpu::kSram2Size);
  }
  mcu_.system_reset(cause);
}

// The sensor on PA0 (ADC1 channel 5), its SHUTDOWN input on PB1: a floating or high pin keeps it on.
void Board::wire_sensor() {
  auto& gpiob = mcu_.gpio('B');
  const auto powered = [&gpiob] { return gpiob.pin_level(kSensorShutdownPin) || gpiob.floating(kSensorShutdownPin); };
  sensor_on_ = powered();
  sensor_on_since_ = clock_.now();
  gpiob.pin_changed(kSensorShutdownPin).connect_forever([this, powered](bool) {
    const bool on = powered();
    if (on == sensor_on_) return;
    sensor_on_ = on;
    sensor_on_since_ = clock_.now();
    sensor_power_changed(on);
  });
  sensor_clamped_ = &diag_.repeated("sensor", "clamped", Category::OutOfDatasheet, 3);
  mcu_.adc1().set_channel_source(kSensorChannel, [this] { return sensor_counts(); });
}

double Board::supply_volts() const {
  return power_ ? power_->supply_volts() : config_.supply.open_circuit(config_.supply_used_mah);
}

// The ideal sensor reads at the firmware's scale; a part gives volts, which the converter reads
// against VREF+, bonded to VDDA (the supply) on this package.
std::uint16_t Board::sensor_counts() {
  const Picos now = clock_.now();
  if (!config_.sensor_part) return sensor_on_ ? config_.sensor.counts_at(now) : 0;
  const SensorPart& part = *config_.sensor_part;
  const double vdda = supply_volts();
  if (!sensor_on_ || now - sensor_on_since_ < part.turn_on) return 0;  // shut down, or not yet settled
  const double degrees = config_.sensor.degrees_at(now);
  const auto out = part.output(degrees, vdda);
  if (out.clamped && !sensor_was_clamped_)
    sensor_clamped_->report_with([&] {
      return strprintf(
          "%s at %.1f degrees would give %.3f V: its output cannot leave 0 V .. the supply (%.3f V), so "
          "the reading is clamped",
          std::string(part.name).c_str(), degrees, part.offset_volts + part.volts_per_degree * degrees, vdda);
    });
  sensor_was_clamped_ = out.clamped;
  return converter_counts(out.volts, vdda);
}

void Board::wire_vcd() {
  vcd_ = std::make_unique<VcdWriter>(config_.vcd_path, config_.vcd_timescale);
  if (!vcd_->ok()) {
    // Raised before anyone listens to the reports: the caller also asks output_error().
    output_error_ = "cannot write VCD file " + config_.vcd_path;
    diag_.sim_error("board", output_error_);
    vcd_.reset();
    return;
  }
  vcd_->set_size_limit(config_.vcd_limit_bytes);
  auto& gpioa = mcu_.gpio('A');
  auto& gpiob = mcu_.gpio('B');
  // The pads' wires as the pads are: z while nothing drives them (CSN and CE until the firmware
  // sets their pins up). SPI1's and USART2's lines as the peripheral drives them, from their
  // idle levels: the clock at CPOL 0, the data lines low, TX high.
  using Level = VcdWriter::Level;
  const auto pad_wire = [this](GpioPort& port, int pin, const char* name) {
    const auto level_of = [p = &port, pin] {
      return p->floating(pin) ? Level::Undriven : p->pin_level(pin) ? Level::High : Level::Low;
    };
    const auto wire = vcd_->add_wire(name, level_of());
    const auto follow = [this, wire, level_of](bool) { vcd_->change(wire, clock_.now(), level_of()); };
    port.pin_changed(pin).connect_forever(follow);
    port.floating_changed(pin).connect_forever(follow);
  };
  pad_wire(gpioa, kCsnPin, "CSN");
  const auto sck = vcd_->add_wire("SCK", false);
  const auto mosi = vcd_->add_wire("MOSI", false);
  const auto miso = vcd_->add_wire("MISO", false);
  pad_wire(gpiob, kCePin, "CE");
  pad_wire(gpioa, kIrqPin, "IRQ");
  const auto tx = vcd_->add_wire("USART2_TX", true);
  mcu_.spi1().byte_shifted.connect_forever(
      [this, sck, mosi, miso](const SpiByte& b) { vcd_->spi_byte(b, sck, mosi, miso); });
  mcu_.usart2().frame_sent.connect_forever([this, tx](const UartFrame& f) { vcd_->uart_frame(f, tx); });
}

// `error` may be null. After either failure image_ is empty and symbol lookups find nothing, while
// the core is neither loaded nor reset.
bool Board::load(const std::string& elf_path, std::string* error) {
  try {
    image_.emplace(elf_path);
  } catch (const ElfError& e) {
    if (error) *error = e.what();
    return false;
  }
  // Refused before it runs: an image that does not fit or cannot start would only run in part.
  static constexpr MemoryRegion kMemory[] = {
      {Cpu::kFlashBase, Cpu::kFlashSize, "flash"},
      {Cpu::kSram1Base, Cpu::kSram1Size + Cpu::kSram2Size, "SRAM1 and SRAM2"},  // SRAM2 aliased after SRAM1
      {Cpu::kSram2Base, Cpu::kSram2Size, "SRAM2"},
  };
  if (const auto why = image_->check_fits(kMemory, Cpu::kFlashBase); !why.empty()) {
    if (error) *error = elf_path + ": " + why + "; not run";
    image_.reset();
    return false;
  }
  cpu_.load(*image_);
  // Must follow the load: the core takes its start from the vector table now in flash.
  cpu_.reset();
  watch_default_handler();
  return true;
}

// An interrupt without a handler of its own stops the firmware in the shared default loop;
// say so the moment it is taken rather than leave a silent hang.
void Board::watch_default_handler() {
  const auto fallback = image_->symbol("Default_Handler");
  if (!fallback) {
    diag_.info("board", image_->symbols().empty()
                            ? "the image has no symbol table: interrupts taken by Default_Handler are not reported"
                            : "the image has no Default_Handler: interrupts taken by it are not reported");
    return;
  }
  default_handler_watch_ = [this, target = *fallback & ~1u](unsigned exc) {
    const std::uint32_t vector = cpu_.read_u32(cpu_.scb().vtor() + 4 * exc);
    if ((vector & ~1u) != target) return;
    diag_.fault("board", exc >= 16 ? strprintf("interrupt %u (exception %u) has no handler of its own: the core "
                                               "is stuck in Default_Handler",
                                               exc - 16, exc)
                                   : strprintf("exception %u taken by Default_Handler", exc));
  };
}

// Simulated time, active faults and the recorded history carry on across the reset.
void Board::reset() {
  mcu_.reset();
  if (radio_) radio_->power_on_reset();
  cpu_.reset();
}

Cpu::StopReason Board::run_until(Picos t) {
  const auto reason = cpu_.run_until(t);
  if (vcd_) {
    vcd_->flush_before(clock_.now());
    if (!vcd_->ok() && output_error_.empty())
      output_error_ = "write error on VCD file " + config_.vcd_path + vcd_->failure_reason();
    watch_vcd_size();
  }
  return reason;
}

// A waveform grows with the run: said once when it gets large, and once when its limit ends it.
void Board::watch_vcd_size() {
  constexpr double kMB = 1e6;
  const std::uint64_t limit = config_.vcd_limit_bytes;
  const std::uint64_t warn_at = limit ? limit / 10 : 100 * 1000 * 1000;
  const std::string limit_text = limit ? strprintf("%g MB", double(limit) / kMB) : std::string("no limit");
  if (!vcd_size_said_ && vcd_->bytes_written() >= warn_at) {
    vcd_size_said_ = true;
    const double now_s = to_seconds(clock_.now());
    diag_.info("board", strprintf("the VCD file %s has passed %g MB (%.1f KB a simulated second); it stops at %s "
                                  "(--vcd-limit)",
                                  config_.vcd_path.c_str(), double(warn_at) / kMB,
                                  now_s > 0 ? double(vcd_->bytes_written()) / now_s / 1e3 : 0.0, limit_text.c_str()));
  }
  if (!vcd_stop_said_ && vcd_->limit_reached()) {
    vcd_stop_said_ = true;
    diag_.info("board", strprintf("the VCD file %s reached its limit of %s (--vcd-limit) at %.6f s: the waveform "
                                  "ends there, the run goes on",
                                  config_.vcd_path.c_str(), limit_text.c_str(), to_seconds(vcd_->stopped_at())));
  }
}

bool Board::close_outputs() {
  if (vcd_) {
    vcd_->close(clock_.now());
    if (!vcd_->ok() && output_error_.empty())
      output_error_ = "write error on VCD file " + config_.vcd_path + vcd_->failure_reason();
  }
  return output_error_.empty();
}

void Board::console_byte(Picos t, char c) {
  if (config_.keep_history) {
    console_.push_back(c);
    if (console_.size() >= 2 * kConsoleKept) console_.erase(0, console_.size() - kConsoleKept);
    partial_line_.push_back(c);
  }
  if (c == '\n') {
    if (config_.keep_history) lines_.push_back({t, partial_line_});
    partial_line_.clear();
  }
  console_written(t, c);
}

std::optional<std::uint32_t> Board::symbol(const std::string& name) const {
  if (!image_) return std::nullopt;
  return image_->symbol(name);
}

std::optional<std::uint32_t> Board::symbol_size(const std::string& name) const {
  if (!image_) return std::nullopt;
  return image_->symbol_size(name);
}

// Reads a full word whatever the symbol's size; for a smaller variable the neighbouring bytes come
// along. symbol_size() tells them apart.
std::optional<std::uint32_t> Board::read_symbol_u32(const std::string& name) {
  auto addr = symbol(name);
  if (!addr) return std::nullopt;
  return cpu_.read_u32(*addr);
}

// Writes four bytes, so on a smaller variable it would also overwrite what lies next to it.
bool Board::write_symbol_u32(const std::string& name, std::uint32_t value) {
  auto addr = symbol(name);
  if (!addr) return false;
  cpu_.write_u32(*addr, value);
  return true;
}

void Board::reset_radio_at(Picos t) {
  fault_events_.add(t, {TimedFault{FaultKind::RadioReset, {}, t, std::nullopt}, false, 0});
}

}  // namespace sim
