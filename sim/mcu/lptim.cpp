/*
 * Models the two low-power timers as a counter that is computed, not ticked. A count, its time and
 * a rate form the anchor, from which counter() derives the present value modulo ARR + 1. plan()
 * books the next compare and reload matches; step() sets their flags, applies preloaded values and
 * plans again, and update_irq() turns flags and enables into the interrupt level. A change of
 * clock or ARR must first fix the count through anchor() or rebase() and then call plan(), since
 * the booked matches rest on the old figures.
 */
#include "mcu/lptim.h"

#include <algorithm>
#include <utility>

namespace sim {
namespace {

// ---- Register map (RM0394 section 30.7) ------------------------------------------------------
struct Isr : Reg<Isr, 0x00> {
  static constexpr char kName[] = "ISR";
  static constexpr auto CMPM = bit(0, Acc::ro), ARRM = bit(1, Acc::ro), EXTTRIG = bit(2, Acc::ro),
                        CMPOK = bit(3, Acc::ro), ARROK = bit(4, Acc::ro), UP = bit(5, Acc::ro), DOWN = bit(6, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(CMPM, ARRM, EXTTRIG, CMPOK, ARROK, UP, DOWN);
};
struct Icr : Reg<Icr, 0x04> {  // write 1 clears the flag of ISR
  static constexpr char kName[] = "ICR";
  static constexpr auto CF = bits(6, 0, Acc::wo);
  static constexpr auto kFields = SIM_FIELDS(CF);
};
struct Ier : Reg<Ier, 0x08> {  // written only while the timer is disabled
  static constexpr char kName[] = "IER";
  static constexpr auto CMPMIE = bit(0), ARRMIE = bit(1), EXTTRIGIE = bit(2), CMPOKIE = bit(3), ARROKIE = bit(4),
                        UPIE = bit(5), DOWNIE = bit(6);
  static constexpr auto kFields = SIM_FIELDS(CMPMIE, ARRMIE, EXTTRIGIE, CMPOKIE, ARROKIE, UPIE, DOWNIE);
};
struct Cfgr : Reg<Cfgr, 0x0C> {  // written only while the timer is disabled
  static constexpr char kName[] = "CFGR";
  // Not modelled: the external clock input and its filters, triggers, time-out, the waveform
  // output, counting external pulses, the encoder.
  static constexpr auto CKSEL_CKPOL_CKFLT = bits(4, 0, Acc::unimp, "CKSEL/CKPOL/CKFLT"),
                        TRGFLT = bits(7, 6, Acc::unimp, "TRGFLT"), PRESC = bits(11, 9),
                        TRIGSEL_TRIGEN = bits(18, 13, Acc::unimp, "TRIGSEL/TRIGEN"),
                        TIMOUT = bit(19, Acc::unimp, "TIMOUT"), WAVE_WAVPOL = bits(21, 20, Acc::unimp, "WAVE/WAVPOL"),
                        PRELOAD = bit(22), COUNTMODE = bit(23, Acc::unimp, "COUNTMODE"),
                        ENC = bit(24, Acc::unimp, "ENC");
  static constexpr auto kFields =
      SIM_FIELDS(CKSEL_CKPOL_CKFLT, TRGFLT, PRESC, TRIGSEL_TRIGEN, TIMOUT, WAVE_WAVPOL, PRELOAD, COUNTMODE, ENC);
};
struct Cr : Reg<Cr, 0x10> {
  static constexpr char kName[] = "CR";
  static constexpr auto ENABLE = bit(0), SNGSTRT = bit(1, Acc::w1s), CNTSTRT = bit(2, Acc::w1s);
  static constexpr auto kFields = SIM_FIELDS(ENABLE, SNGSTRT, CNTSTRT);
};
struct Cmp : Reg<Cmp, 0x14> {
  static constexpr char kName[] = "CMP";
  static constexpr auto CMP = bits(15, 0, Acc::model);
  static constexpr auto kFields = SIM_FIELDS(CMP);
};
struct Arr : Reg<Arr, 0x18, 0x0000'0001> {
  static constexpr char kName[] = "ARR";
  static constexpr auto ARR = bits(15, 0, Acc::model);
  static constexpr auto kFields = SIM_FIELDS(ARR);
};
struct Cnt : Reg<Cnt, 0x1C> {
  static constexpr char kName[] = "CNT";
  static constexpr auto CNT = bits(15, 0, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(CNT);
};
struct Or : Reg<Or, 0x20> {
  static constexpr char kName[] = "OR";
  static constexpr auto OR_0 = bit(0, Acc::unimp, "OR_0"), OR_1 = bit(1, Acc::unimp, "OR_1");
  static constexpr auto kFields = SIM_FIELDS(OR_0, OR_1);
};

constexpr auto kRegs = table<Isr, Icr, Ier, Cfgr, Cr, Cmp, Arr, Cnt, Or>();
// 1e18, to turn picoseconds and microhertz into ticks: 1 s at 32 kHz is 1e12 * 32e9 / 1e18 =
// 32000, with a product past 64 bits.
constexpr unsigned __int128 kMicrohertzPicos = static_cast<unsigned __int128>(1'000'000) * kPicosPerSecond;

}  // namespace

Lptim::Lptim(unsigned which, Scheduler& sched, Diagnostics& diag, IrqLines& irq, const Rcc& rcc)
    : RegisterBlock(which == 1 ? "LPTIM1" : "LPTIM2", diag, kRegs), which_(which), sched_(sched), irq_(irq), rcc_(rcc) {
  reset();
}

void Lptim::reset() {
  events_.clear();
  reset_table();
  // The line's last level outlives the clearing: update_irq() acts on a difference, so without it
  // a raised interrupt would not be lowered.
  const bool request = s_.request;
  s_ = ModelState{};
  s_.request = request;
  update_irq();
}

std::uint64_t Lptim::kernel_microhertz() const {
  if (which_ == 2 && stop2_) return 0;  // LPTIM2 is not clocked in Stop 2
  return rcc_.lptim_kernel_microhertz(which_);
}

// Whole ticks since the anchor, rounded down; 0 while stopped or without a clock.
std::uint64_t Lptim::elapsed(Picos t) const {
  if (!s_.counting || s_.uhz == 0 || t <= s_.anchor_time) return 0;
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(t - s_.anchor_time) * s_.uhz / kMicrohertzPicos);
}

// The inverse of elapsed(), rounded up so that the tick has been reached at the time returned. At
// 3 Hz tick 1 falls at 333'333'333'334 ps, where elapsed() gives 1; one picosecond less would give
// 0.
std::optional<Picos> Lptim::time_of(std::uint64_t ticks) const {
  if (s_.uhz == 0) return std::nullopt;
  const unsigned __int128 num = static_cast<unsigned __int128>(ticks) * kMicrohertzPicos;
  return s_.anchor_time + static_cast<Picos>((num + s_.uhz - 1) / s_.uhz);
}

unsigned Lptim::counter() const {
  if (!s_.counting) return s_.anchor_count;
  // ARR is the last value of a period of ARR + 1 counts: with ARR 9, an anchor of 7 and 5 ticks,
  // the counter reads 12 % 10 = 2.
  const std::uint64_t n = field(Arr::ARR) + 1u;
  return static_cast<unsigned>((s_.anchor_count + elapsed(sched_.now())) % n);
}

// The count carries over to the present rate from now on.
void Lptim::anchor() {
  // counter() reads the old time and rate, which the next lines replace.
  s_.anchor_count = counter();
  s_.anchor_time = sched_.now();
  s_.uhz = kernel_microhertz() >> field(Cfgr::PRESC);
}

void Lptim::clocks_changed(bool stop2) {
  stop2_ = stop2;
  if ((kernel_microhertz() >> field(Cfgr::PRESC)) == s_.uhz) return;
  anchor();
  plan();
}

// The counter holds `count` at tick `at` (since the anchor) from now on, at the same rate: the
// anchor's time stays, so the ticks keep their picoseconds.
void Lptim::rebase(std::uint64_t at, std::uint32_t count) {
  const std::uint64_t n = field(Arr::ARR) + 1u;
  // Solves (anchor_count + at) % n = count. With n 10, at 23 and count 4 it gives (4 + 10 - 3) %
  // 10 = 1, and (1 + 23) % 10 is 4 again. n comes from the ARR in force, so a new ARR must be
  // stored before the call.
  s_.anchor_count = static_cast<std::uint32_t>((count + n - at % n) % n);
}

// The next time the counter reaches CMP and ARR (each once a period).
void Lptim::plan() {
  events_.clear();
  if (s_.uhz == 0) return;
  const Picos now = sched_.now();
  if (s_.counting) {
    const std::uint64_t n = field(Arr::ARR) + 1u;
    const std::uint64_t e = elapsed(now), c = (s_.anchor_count + e) % n;
    const auto reach = [&](std::uint64_t v) {
      // Ticks from c forward to v: with n 10 and c 7, v 2 is 5 ahead. A distance of 0 becomes a
      // full period; otherwise a match just handled would be booked again at the same instant.
      std::uint64_t d = (v + n - c) % n;
      if (d == 0) d = n;
      return e + d;
    };
    const std::uint32_t cmp = field(Cmp::CMP);
    // A CMP above ARR is not reached, so no compare is booked.
    if (cmp <= field(Arr::ARR))
      if (const auto t = time_of(reach(cmp))) events_.add(std::max(*t, now), Step::Compare);
    if (const auto t = time_of(reach(field(Arr::ARR)))) events_.add(std::max(*t, now), Step::Reload);
  }
}

void Lptim::step(Step s) {
  switch (s) {
    case Step::Compare: reg<Isr>() |= Isr::CMPM.mask(); break;
    case Step::Reload:
      reg<Isr>() |= Isr::ARRM.mask();
      if (s_.single) {
        // One period: the counter stops and clears.
        s_.counting = false;
        s_.anchor_count = 0;
      } else if (s_.arr_pending || s_.cmp_pending) {
        // Preloaded values take effect at the end of the period: the next tick counts 0.
        const std::uint64_t e = elapsed(sched_.now());
        if (s_.arr_pending) reg<Arr>() = *std::exchange(s_.arr_pending, std::nullopt);
        if (s_.cmp_pending) reg<Cmp>() = *std::exchange(s_.cmp_pending, std::nullopt);
        // The counter stands at the old ARR; moving it to the new one at this same tick makes the
        // next tick wrap to 0, whatever the new length.
        rebase(e, field(Arr::ARR));
      }
      break;
    case Step::CmpOk: reg<Isr>() |= Isr::CMPOK.mask(); break;
    case Step::ArrOk: reg<Isr>() |= Isr::ARROK.mask(); break;
  }
  if (s == Step::Compare || s == Step::Reload) {
    // Keep the synchronisation steps due; plan the matches again.
    std::vector<Due<Step>> sync;
    // Copied first, because plan() empties the queue that holds them.
    for (const auto& d : s_.due)
      if (d.what == Step::CmpOk || d.what == Step::ArrOk) sync.push_back(d);
    plan();
    for (const auto& d : sync) events_.add(d.at, d.what);
  }
  update_irq();
}

std::uint32_t Lptim::read_reg(std::uint32_t offset, const Access&) {
  switch (offset) {
    case Cnt::kOffset: return counter();
    case Icr::kOffset: return 0;
    default: return reg(offset);
  }
}

void Lptim::write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) {
  const bool enabled = is_set(Cr::ENABLE);
  switch (offset) {
    case Icr::kOffset: reg<Isr>() &= ~(value & a.mask & Icr::CF.mask()); break;
    case Ier::kOffset:
    case Cfgr::kOffset:
      if (enabled) {
        guest_error(strprintf("write of 0x%08x to %s while ENABLE = 1: ignored", value, reg_name(offset)));
        return;
      }
      store(offset, value, a);
      break;
    case Cmp::kOffset:
    case Arr::kOffset: {
      if (!enabled) {
        guest_error(strprintf("write of 0x%08x to %s while ENABLE = 0: ignored", value, reg_name(offset)));
        return;
      }
      const std::uint32_t v = value & 0xFFFFu;
      const bool arr = offset == Arr::kOffset;
      // While counting, a preloaded value waits for step() to store it at the end of a continuous
      // period; otherwise it takes effect at once.
      if (is_set(Cfgr::PRELOAD) && s_.counting) {
        (arr ? s_.arr_pending : s_.cmp_pending) = v;
      } else {
        const std::uint64_t e = elapsed(sched_.now());
        // Taken before the new ARR is stored, as counter() divides by the period in force.
        const unsigned c = counter();
        reg(offset) = v;
        // A count beyond the new ARR restarts at 0: with ARR cut to 20, a count of 50 becomes 0
        // and one of 15 stays. A CMP write leaves the count alone.
        rebase(e, arr && c > v ? 0 : c);
      }
      // CMPOK / ARROK once the write has crossed into the counter's clock domain.
      const std::uint64_t khz = kernel_microhertz();
      const Picos sync =
          khz ? static_cast<Picos>((static_cast<unsigned __int128>(kSyncCycles) * kMicrohertzPicos + khz - 1) / khz)
              : 0;
      std::vector<Due<Step>> sync_steps;
      for (const auto& d : s_.due)
        if (d.what == Step::CmpOk || d.what == Step::ArrOk) sync_steps.push_back(d);
      plan();
      for (const auto& d : sync_steps) events_.add(d.at, d.what);
      if (khz) events_.add(sched_.now() + sync, arr ? Step::ArrOk : Step::CmpOk);
      break;
    }
    case Cr::kOffset: {
      const bool on = Cr::ENABLE.in(value);
      if (!on && enabled) {
        // Disabled: the counter stops and clears.
        reg<Cr>() = 0;
        s_.counting = false;
        s_.anchor_count = 0;
        s_.arr_pending.reset();
        s_.cmp_pending.reset();
        events_.clear();
        break;
      }
      // The start bits are acted on below and not kept, so they read back as 0.
      reg<Cr>() = Cr::ENABLE.put(on);
      if (on && (Cr::SNGSTRT.in(value) || Cr::CNTSTRT.in(value))) {
        if (!enabled) guest_error("CR.SNGSTRT or CNTSTRT written with ENABLE in the same write: set ENABLE first");
        // Called before counting is set: a stopped timer starts from its held count, and a running
        // one that is started again keeps its present count.
        anchor();
        s_.single = Cr::SNGSTRT.in(value);
        s_.counting = true;
        if (kernel_microhertz() == 0)
          guest_error("counting started with no kernel clock (RCC_CCIPR.LPTIMxSEL, the clock off in this mode)");
        plan();
      }
      break;
    }
    default: store(offset, value, a); break;
  }
  update_irq();
}

void Lptim::update_irq() {
  // The seven flags stand at the same bits in ISR and IER, so a plain AND pairs them.
  const bool level = (reg<Isr>() & reg<Ier>() & 0x7Fu) != 0;
  if (level == s_.request) return;
  s_.request = level;
  irq_.set_irq_level(which_ == 1 ? kIrq1 : kIrq2, level);
  request_changed(level);
}

// The chip's Stop 2 goes with the state: the PWR told it before the save and tells no change
// after a restore.
void Lptim::snapshot(StateIo& io) {
  state_io_registers(io, *this);
  // request is saved too, so update_irq() after a restore compares with the level at the save.
  SIM_STATE_FIELDS(io, s_, counting, single, anchor_time, anchor_count, uhz, arr_pending, cmp_pending, request, due);
  io.times(s_.anchor_time);
  io(stop2_);
  io.events(events_);
}

}  // namespace sim
