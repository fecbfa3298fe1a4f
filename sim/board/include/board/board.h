// The sensor node wired together: the STM32L432 (CPU and peripherals), the temperature sensor on
// PA0, the console on USART2 TX, the nRF24L01+ on SPI1 with CSN on PA8, CE on PB6 and IRQ on PA9,
// the air, and a base station. Also the faults a test can inject into that wiring.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/faults.h"
#include "board/serial_input.h"
#include "board/temperature_sensor.h"
#include "cortexm/cpu.h"
#include "cortexm/elf_image.h"
#include "devices/air.h"
#include "devices/base_station.h"
#include "devices/nrf24l01p.h"
#include "devices/vcd_writer.h"
#include "energy/battery.h"
#include "kernel/diagnostics.h"
#include "kernel/due_events.h"
#include "kernel/history.h"
#include "kernel/scheduler.h"
#include "kernel/signal.h"
#include "kernel/snapshot.h"
#include "mcu/stm32l432.h"

namespace sim {

// What the sensor reads unless told otherwise.
inline constexpr double kDefaultDegrees = 23.4;

struct BoardConfig {
  TemperatureSensor sensor = TemperatureSensor::degrees(kDefaultDegrees);
  // The sensor's part; none: the ideal sensor, read at the firmware's scale whatever the supply.
  // Its SHUTDOWN input is on PB1: it is on unless PB1 drives low.
  std::optional<SensorPart> sensor_part;
  // What powers the node, and the charge a battery had delivered before the run (mAh).
  energy::BatterySpec supply = energy::lab_supply(3.0);
  double supply_used_mah = 0;

  // The node's radio; when absent, SPI1's data line floats to `absent_radio_miso`.
  bool radio_present = true;
  std::uint8_t absent_radio_miso = 0xFF;

  bool base_station = true;
  BaseStationOptions base;

  double loss_rate = 0.0;
  double ack_loss_rate = 0.0;  // acknowledgements only: how retransmission and duplicates show
  double bit_error_rate = 0.0;
  std::uint64_t seed = 1;

  std::string vcd_path;  // empty: no waveform
  // The waveform's time step. Every edge of the node's signals lies on the core's 12.5 ns
  // cycle (80 MHz; the 4 MHz boot clock's 250 ns is a multiple), and a VCD step is 1, 10 or 100
  // of a unit: 100 ps is the coarsest that writes each edge at its exact time.
  Picos vcd_timescale = 100;
  // The waveform stops at this size (0: no limit), and an info report says when it has passed
  // a tenth of it (or 100 MB, without a limit): about 13 KB a simulated second, a day is 1.1 GB.
  std::uint64_t vcd_limit_bytes = 1000 * 1000 * 1000;

  // Off: the console, its lines, the base station's packets, the air's events and the reports
  // are not kept (listeners and counts see them all), so that memory stays flat on long runs.
  bool keep_history = true;
  // Entries each record keeps (console lines, packets, air events, reports); the newest stay.
  std::size_t history_limit = History<int>::kDefaultLimit;
  std::string radio_name = "node radio";     // on the air's log and reports
  std::int32_t msi_error_ppm = 0;            // the node's MSI (all its clocks) off by this much
  std::int32_t lse_error_ppm = 0;            // the 32.768 kHz crystal's error
  Picos lse_startup = Rcc::kLseStartup;      // and its start-up time
  bool radio_air_timed = false;              // see Nrf24l01p::set_air_timed
  Picos power_on = 0;                        // the board's clock starts here: powered up later
  Cpu::Timing timing = Cpu::Timing::Cycles;  // how the core's time passes (Cpu::set_timing)
};

struct ConsoleLine {
  Picos time = 0;  // when its last byte (the line feed) had left USART2
  std::string text;
};

class NodePower;

class Board {
 public:
  explicit Board(BoardConfig config = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Loads the image into flash and resets the core. False, with `error`, on a bad file.
  bool load(const std::string& elf_path, std::string* error);

  // Reset of the whole node, as a debug probe's reset: the MCU's blocks, the radio and the
  // core, which starts from the vector table in flash as it is now.
  void reset();
  // A system reset of the MCU from one of its own sources (a watchdog, leaving Standby): the core
  // resets at the top of its run loop, the chip's blocks with it but the backup domain; the radio
  // and the rest of the board are not touched. The run reports it.
  void reset_system(ResetCause cause, const std::string& why);
  // The independent watchdog's resets so far.
  unsigned watchdog_resets() const { return watchdog_resets_; }

  Cpu::StopReason run_until(Picos t);

  // An output file (the VCD) that could not be opened or written, else "". close_outputs()
  // writes out what is buffered and is false on such an error.
  const std::string& output_error() const { return output_error_; }
  bool close_outputs();
  Cpu::StopReason run_for(Picos d) { return run_until(clock_.now() + d); }
  // Ends the run_until under way at the present time.
  void end_run() { cpu_.end_run(); }

  // What USART2 has sent (the newest kConsoleKept bytes), and the same split at line feeds (the
  // newest lines; total() counts them all). console_written sees every byte.
  static constexpr std::size_t kConsoleKept = 16 * 1024;
  const std::string& console() const { return console_; }
  const History<ConsoleLine>& console_lines() const { return lines_; }
  Signal<Picos, char> console_written;
  // What is typed on the console (a terminal, a scenario) on its way to USART2's receiver.
  SerialInput& console_input() { return console_input_; }

  // Emitted after the core enters an exception (tail-chains included), after the board's own
  // watch of Default_Handler has seen it.
  Signal<unsigned> exception_entered;

  std::optional<std::uint32_t> symbol(const std::string& name) const;
  std::optional<std::uint32_t> symbol_size(const std::string& name) const;
  std::optional<std::uint32_t> read_symbol_u32(const std::string& name);
  bool write_symbol_u32(const std::string& name, std::uint32_t value);

  // The sensor from now on.
  void set_sensor(TemperatureSensor sensor) { config_.sensor = std::move(sensor); }
  const BoardConfig& config() const { return config_; }
  // The sensor is powered (its SHUTDOWN input, PB1, is not driven low); told as it changes.
  bool sensor_on() const { return sensor_on_; }
  Signal<bool> sensor_power_changed;
  // The voltage at the load: the lab supply's, or a battery's under the current drawn now.
  double supply_volts() const;
  // The supply current's account the board keeps itself when a battery powers it (its voltage
  // follows the charge drawn): null on a lab supply.
  NodePower* power() { return power_.get(); }

  // Faults (board/faults.h), each from its start until it is stopped. Starting an active fault
  // again takes the new parameters; stopping one that is not active does nothing.
  void start_fault(FaultKind kind, const FaultParams& params = {});
  void stop_fault(FaultKind kind);
  bool fault_active(FaultKind kind) const { return faults_.active[static_cast<std::size_t>(kind)]; }
  // Starts the fault at its time and, with a duration, stops it that long after.
  void schedule_fault(const TimedFault& fault);
  // The next falling edge of the radio's IRQ line does not reach PA9: the pin stays high until
  // the radio releases and asserts the line again.
  void lose_next_irq_edge() { start_fault(FaultKind::IrqLost, FaultParams{.edges = 1}); }
  // Power-on reset of the node's radio at simulated time `t`, as after a brown-out.
  void reset_radio_at(Picos t);

  // Snapshots (board_snapshot.cpp): the whole board's state, each model in a section of its
  // own; the caller may add sections of its own (the energy account, where its files stand).
  // A restore refuses a snapshot of another state layout, image or board configuration, or
  // one whose sections do not read, with the reason in `error`; the breakpoints, the outputs
  // and the listeners stay as they are.
  // `extra`: sections of the caller's kept with the models' (what a fleet schedules on the
  // node's clock), restored before the events are compared.
  struct Section {
    std::string name;
    std::function<void(StateIo&)> io;
  };
  Snapshot save(const std::vector<Section>& extra = {});
  bool restore(const Snapshot& s, std::string* error, const std::vector<Section>& extra = {});
  // Why `s` cannot be restored on this board, "" when it can.
  std::string check_snapshot(const Snapshot& s) const;
  // Takes on the state of another board of the same image and hardware as this board's,
  // `shift` later (every time in it moved; a fleet's node started from one node's snapshot):
  // its own radio name, air seed and impairments and sensor stay, its MSI error applies from
  // there on, its diagnostics start empty, and the saving board's base station is left out.
  // Refused for another image, layout or hardware, or with a packet on the air.
  bool adopt(const Snapshot& s, Picos shift, std::string* error);
  static std::string state_layout();
  std::uint64_t image_hash() const;
  std::uint64_t config_hash() const;
  // What a snapshot to adopt must share with this board: the hardware fitted and how the
  // core's time passes.
  std::uint64_t hardware_hash() const;

  // A debugger that went back runs again what has already been run: the outputs of the run
  // (console, logs) are not written again while the core is before this count.
  void set_replay_frontier(std::uint64_t instructions) { replay_frontier_ = instructions; }
  bool replaying() const { return cpu_.instructions() < replay_frontier_; }

  Scheduler& clock() { return clock_; }
  Diagnostics& diagnostics() { return diag_; }
  Cpu& cpu() { return cpu_; }
  Stm32l432& mcu() { return mcu_; }
  Air& air() { return air_; }
  Nrf24l01p* radio() { return radio_.get(); }
  BaseStation* base_station() { return base_.get(); }

 private:
  void for_each_section(const std::function<void(const char*, const std::function<void(StateIo&)>&)>& f);
  void restore_fault_wiring();
  bool restore_sections(const Snapshot& s, Picos shift, const std::vector<Section>& extra,
                        const std::vector<std::pair<Picos, std::uint64_t>>& others, std::string* error);

 public:
  // A timed fault's start or end, due at a time.
  struct FaultStep {
    TimedFault fault;
    bool stop = false;
    unsigned generation = 0;  // stop: the start it ends (a later start owns its own end)
  };

 private:
  void wire_radio();
  // The chip's timing the core's cycle timing counts, told to the core as it changes.
  void flash_timing();
  void bus_timing();
  void wire_low_power();
  void system_reset_served();
  void restart_after_low_power();
  void wire_sensor();
  void wire_vcd();
  std::uint16_t sensor_counts();
  void watch_vcd_size();
  void watch_default_handler();
  void console_byte(Picos t, char c);
  void radio_irq_changed(bool level);
  void drive_irq_pin();
  void set_fault_active(FaultKind kind, bool on, const FaultParams& params);
  void fault_begins(const TimedFault& f);
  void fault_step(const FaultStep& s);

  BoardConfig config_;
  Scheduler clock_;
  Diagnostics diag_;
  Cpu cpu_;
  Stm32l432 mcu_;
  SerialInput console_input_{clock_, mcu_.usart2()};
  Air air_;
  std::unique_ptr<Nrf24l01p> radio_;
  std::unique_ptr<BaseStation> base_;
  std::unique_ptr<VcdWriter> vcd_;
  bool vcd_size_said_ = false, vcd_stop_said_ = false;
  std::optional<ElfImage> image_;
  std::uint64_t replay_frontier_ = 0;
  std::string output_error_;
  std::unique_ptr<NodePower> power_;
  // A reset of the system asked for and not yet served, and the chip's restart from Standby or
  // Shutdown to come (when, and from which).
  std::optional<ResetCause> reset_cause_;
  unsigned watchdog_resets_ = 0;
  std::optional<Picos> restart_due_;
  PowerMode restart_from_ = PowerMode::Standby;
  Scheduler::EventId restart_event_ = 0;
  bool sensor_on_ = true;
  Picos sensor_on_since_ = 0;
  RepeatedReport* sensor_clamped_ = nullptr;
  bool sensor_was_clamped_ = false;

  std::string console_;
  std::string partial_line_;
  History<ConsoleLine> lines_;
  std::function<void(unsigned)> default_handler_watch_;
  // The faults' part of the board's state: which are active with what, the IRQ line's lost
  // edges, and the timed starts and ends to come.
  struct FaultState {
    std::array<bool, kFaultKindCount> active{};
    std::array<FaultParams, kFaultKindCount> params{};
    std::array<unsigned, kFaultKindCount> generation{};
    unsigned irq_edges_left = 0;
    bool irq_pin_held_high = false;
    std::vector<Due<FaultStep>> pending;
  } faults_;
  DueEvents<FaultStep> fault_events_{clock_, faults_.pending, [this](const FaultStep& s) { fault_step(s); }};
};

}  // namespace sim
