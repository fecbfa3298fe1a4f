// Real-time clock (RM0394 rev. 4, section 38): the calendar in BCD with its prescalers and sub-
// second counter, read through shadow registers synchronised with the APB clock (RSF, and the lock
// of the higher-order registers while a read goes on), the write protection key sequence and the
// backup domain's, init mode, the periodic wake-up timer on RTCCLK / 16 .. 2 or the 1 Hz ck_spre,
// alarms A and B with their field masks and sub-second compare, 32 backup registers, and the
// EXTI lines it drives (18 alarms, 19 tamper and timestamp, 20 wake-up).
//
// Nothing is counted per RTCCLK cycle: the RTCCLK ticks are a count from an anchor at the clock's
// exact rate (microhertz, the crystal's error included), every value is computed from the tick
// count at the instant it is read, and only the wake-up timer and the alarms are scheduled, each at
// the picosecond of its tick. It lives in the backup domain: a system reset leaves it running.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "kernel/due_events.h"
#include "kernel/register_block.h"
#include "kernel/signal.h"
#include "kernel/state_io.h"
#include "mcu/rcc.h"

namespace sim {

class Rtc final : public RegisterBlock {
 public:
  static constexpr std::uint32_t kBase = 0x4000'2800;
  static constexpr unsigned kAlarmLine = 18, kTamperLine = 19, kWakeupLine = 20;
  static constexpr unsigned kBackupRegisters = 32;

  Rtc(Scheduler& sched, Diagnostics& diag, const Rcc& rcc);
  // A backup domain reset (power-on, BDCR.BDRST): registers, calendar and backup registers.
  void reset() override;

  // PWR_CR1.DBP: the RTC ignores writes while this says no.
  void set_backup_write_enabled(std::function<bool()> fn) { backup_writable_ = std::move(fn); }
  // The RCC's clocks changed: the RTC clock's rate and the APB clock of the register interface.
  void clocks_changed();

  // The level of EXTI line `line` (18, 19 or 20) as the RTC drives it, told as it changes.
  Signal<unsigned, bool> line_changed;
  bool line_level(unsigned line) const;

  // The calendar now, as the counters hold it (not through the shadow registers): seconds since
  // 2000-01-01 00:00:00 and the sub-second counter.
  std::uint64_t calendar_seconds() const;
  std::uint32_t subseconds() const;
  // RTCCLK ticks counted so far, and the time of tick `tick` (0: no clock).
  std::uint64_t ticks() const;
  std::optional<Picos> time_of_tick(std::uint64_t tick) const;
  // When the wake-up timer next sets WUTF (none while off).
  std::optional<Picos> next_wakeup() const;

  enum class Step : std::uint8_t { Wakeup, AlarmA, AlarmB };
  // Besides the registers (values()): the RTCCLK tick count's anchor, the calendar's start, the
  // key sequence, when INITF, WUTWF and RSF come, the shadow registers' last copy and locks, the
  // wake-up timer's and the alarms' next ticks, and their due times (`due`).
  struct ModelState {
    std::uint64_t tick_base = 0;  // ticks at tick_time, counting at uhz since
    Picos tick_time = 0;
    std::uint64_t uhz = 0;
    bool counting = false;  // the calendar runs (out of init mode, once initialised or from reset)
    std::uint64_t cal_tick = 0;
    std::uint64_t cal_seconds = 0;
    unsigned cal_weekday = 1;
    unsigned key_step = 0;  // 0 locked, 1 after 0xCA, 2 unlocked
    std::optional<Picos> initf_at, wutwf_at;
    Picos rsf_cleared = 0;  // a copy after this sets RSF
    bool apb_on = false;    // the register interface is clocked: the shadows follow
    Picos apb_on_since = 0;
    std::uint64_t frozen_copy = 0;  // the last copy before the APB clock stopped
    bool have_copy = false;
    std::optional<std::uint64_t> lock_tr, lock_dr;  // the copy a read locked the registers to
    std::uint64_t wut_next = 0;                     // the tick of the next WUTF
    std::array<std::uint64_t, 2> alarm_next{};      // the tick of each alarm's next match
    std::array<bool, 3> lines{};                    // lines 18, 19, 20 as driven (derived)
    std::vector<Due<Step>> due;
  };
  const ModelState& model_state() const { return s_; }
  void snapshot(StateIo& io) override;

 protected:
  std::uint32_t read_reg(std::uint32_t offset, const Access& a) override;
  std::uint32_t peek_reg(std::uint32_t offset, const Access& a) override;
  void write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) override;
  Picos reg_stable_until(std::uint32_t offset) const override;

 private:
  struct Calendar {
    std::uint64_t seconds = 0;  // since 2000-01-01 00:00:00
    unsigned weekday = 1;
    std::uint32_t ss = 0;
  };
  std::uint64_t ticks_at(Picos t) const;
  void anchor(std::uint64_t uhz);
  std::uint32_t prescaler_ticks() const;  // RTCCLK ticks in a second: (PREDIV_A + 1) (PREDIV_S + 1)
  Calendar calendar_at_tick(std::uint64_t tick) const;
  std::uint32_t tr_of(const Calendar& c) const;
  std::uint32_t dr_of(const Calendar& c) const;
  std::optional<std::uint64_t> copy_at(Picos t) const;
  bool rsf() const;
  std::uint32_t isr() const;
  void write_time(std::uint32_t offset, std::uint32_t value);
  void write_cr(std::uint32_t value, const Access& a);
  void write_isr(std::uint32_t value, const Access& a);
  bool unlocked() const { return s_.key_step == 2; }
  unsigned wakeup_divider() const;
  void start_wakeup();
  std::optional<std::uint64_t> next_alarm_tick(unsigned which, std::uint64_t after) const;
  void plan();
  void step(Step s);
  void update_lines();

  Scheduler& sched_;
  const Rcc& rcc_;
  ModelState s_;
  DueEvents<Step> events_{sched_, s_.due, [this](const Step& s) { step(s); }};
  std::function<bool()> backup_writable_;
};

}  // namespace sim
