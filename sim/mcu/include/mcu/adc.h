// ADC1 and the ADC common registers (one block of 0x400 bytes: ADC1 at 0x000, common at 0x300).
// Regulator start-up, enable, calibration and regular conversions timed in ADC clock cycles on the
// scheduler; the analog inputs are callbacks that give the 12-bit count at the sampling instant.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "kernel/register_block.h"
#include "kernel/scheduler.h"
#include "kernel/signal.h"
#include "mcu/rcc.h"

namespace sim {

class Adc final : public RegisterBlock {
 public:
  static constexpr std::uint32_t kBase = 0x5004'0000;
  static constexpr std::uint32_t kSize = 0x400;
  static constexpr unsigned kIrq = 18;
  static constexpr unsigned kChannels = 19;
  // tADCVREG_STUP (datasheet maximum).
  static constexpr Picos kRegulatorStartup = 20 * kPicosPerUs;
  // ADEN -> ADRDY; chosen short, needs the ADC clock running.
  static constexpr Picos kEnableTime = 1 * kPicosPerUs;
  static constexpr unsigned kCalibrationCycles = 116;
  static constexpr std::uint32_t kCalibrationFactor = 0x3C;

  Adc(Scheduler& sched, Diagnostics& diag, IrqLines& irq, const Rcc& rcc);
  void reset() override;

  // The input of `channel` (0..18): returns the 12-bit result (0..4095) it would convert to now.
  void set_channel_source(unsigned channel, std::function<std::uint16_t()> counts12);

  // Clock the converter runs on now, after CKMODE and PRESC (0 = none).
  std::uint64_t adc_clock_hz() const;
  // Sampling plus conversion of `channel` at the current settings and clock (0 without a clock).
  Picos conversion_time(unsigned channel) const;
  bool regulator_ready() const { return s_.regulator_ready; }
  // Injected fault: a conversion never ends while blocked (no EOC); it ends when unblocked.
  void set_eoc_blocked(bool blocked);
  // Called when a conversion starts (with the time it will end) and when it ends or stops.
  Signal<bool, Picos> conversion_changed;  // converting, and the conversion's end
  // The RCC's clocks changed: enable, calibration or conversion held for want of a clock go on.
  void clock_changed();

 protected:
  std::uint32_t read_reg(std::uint32_t offset, const Access& a) override;
  std::uint32_t peek_reg(std::uint32_t offset, const Access& a) override;
  void write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) override;

 public:
  // What the pending conversion event does next.
  enum class ConvStep { None, Sample, Finish };
  // Besides the registers (values()): the regulator, readiness, calibration and the regular
  // sequence under way, each pending event as its due time; an injected fault's hold.
  struct ModelState {
    bool regulator_ready = false;
    Picos regulator_ready_at = 0;
    std::optional<Picos> regulator_due, ready_due, cal_due, conv_due;
    ConvStep conv_step = ConvStep::None;
    bool ready = false;  // enabled and stabilised (ISR.ADRDY is its sticky flag)
    bool converting = false;
    bool cal_waiting = false, conv_waiting = false;  // started with no clock
    unsigned pos = 0;                                // index of the conversion in the regular sequence
    unsigned burst_left = 0;                         // discontinuous mode: conversions left in this subgroup
    unsigned channel = 0;
    Picos conv_end = 0;
    std::uint16_t sampled = 0;
    bool irq_level = false;
    bool eoc_blocked = false;
    bool held_conversion = false;
  };
  const ModelState& model_state() const { return s_; }
  void snapshot(StateIo& io) override;

 private:
  void write_cr(std::uint32_t value, const Access& a);
  void schedule_ready();
  void regulator_up();
  void ready_now();
  void calibration_done();
  void start_calibration();
  void schedule_calibration_end();
  void start_conversion();
  void sample();
  void conversion_step();
  void finish_conversion();
  void stop_conversions();
  unsigned sequence_channel(unsigned pos) const;
  unsigned sequence_length() const;
  unsigned sample_half_cycles(unsigned channel) const;
  unsigned conversion_half_cycles() const;
  std::uint32_t format_result(unsigned channel, std::uint16_t counts12) const;
  void update_irq();
  void set_converting(bool on);

  Scheduler& sched_;
  IrqLines& irq_;
  const Rcc& rcc_;
  ModelState s_;
  std::array<std::function<std::uint16_t()>, kChannels> sources_;
  Scheduler::EventId regulator_event_ = 0, ready_event_ = 0, cal_event_ = 0, conv_event_ = 0;
};

}  // namespace sim
