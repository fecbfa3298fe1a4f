/*
 * Models a real-time clock without an event per tick: the tick count, the calendar and the shadow
 * copies are computed on demand from stored anchor points. One anchor ties a tick number to
 * simulated time and a clock rate, a second ties a tick to a calendar time. Register writes pass
 * the backup domain, key and init mode checks, then move these anchors or change settings. Where
 * that affects the wake-up timer or the alarms, plan() rebuilds the events; step() runs when one
 * is due, sets its flag, finds the next instant and plans again. update_lines() derives the
 * interrupt lines from flags and enables.
 */
#include "mcu/rtc.h"

#include <algorithm>

namespace sim {
namespace {

// ---- Register map (RM0394 section 38.6) ------------------------------------------------------
struct Tr : Reg<Tr, 0x00> {  // time, BCD; written in init mode only
  static constexpr char kName[] = "TR";
  static constexpr auto SU = bits(3, 0, Acc::model), ST = bits(6, 4, Acc::model), MNU = bits(11, 8, Acc::model),
                        MNT = bits(14, 12, Acc::model), HU = bits(19, 16, Acc::model), HT = bits(21, 20, Acc::model),
                        PM = bit(22, Acc::model), RES0 = bit(7, Acc::rsvd), RES1 = bit(15, Acc::rsvd),
                        RES2 = bits(31, 23, Acc::rsvd);
  static constexpr auto kFields = SIM_FIELDS(SU, ST, MNU, MNT, HU, HT, PM, RES0, RES1, RES2);
};
struct Dr : Reg<Dr, 0x04, 0x0000'2101> {  // date, BCD: Monday 1 January (20)00
  static constexpr char kName[] = "DR";
  static constexpr auto DU = bits(3, 0, Acc::model), DT = bits(5, 4, Acc::model), MU = bits(11, 8, Acc::model),
                        MT = bit(12, Acc::model), WDU = bits(15, 13, Acc::model), YU = bits(19, 16, Acc::model),
                        YT = bits(23, 20, Acc::model), RES0 = bits(7, 6, Acc::rsvd), RES1 = bits(31, 24, Acc::rsvd);
  static constexpr auto kFields = SIM_FIELDS(DU, DT, MU, MT, WDU, YU, YT, RES0, RES1);
};
struct Cr : Reg<Cr, 0x08> {
  static constexpr char kName[] = "CR";
  static constexpr auto WUCKSEL = bits(2, 0), TSEDGE = bit(3), REFCKON = bit(4, Acc::unimp, "REFCKON"),
                        BYPSHAD = bit(5), FMT = bit(6), ALRAE = bit(8), ALRBE = bit(9), WUTE = bit(10),
                        TSE = bit(11, Acc::unimp, "TSE"), ALRAIE = bit(12), ALRBIE = bit(13), WUTIE = bit(14),
                        TSIE = bit(15), ADD1H = bit(16, Acc::wo), SUB1H = bit(17, Acc::wo), BKP = bit(18),
                        COSEL = bit(19), POL = bit(20), OSEL = bits(22, 21, Acc::unimp, "OSEL"),
                        COE = bit(23, Acc::unimp, "COE"), ITSE = bit(24, Acc::unimp, "ITSE"), RES0 = bit(7, Acc::rsvd),
                        RES1 = bits(31, 25, Acc::rsvd);
  static constexpr auto kFields =
      SIM_FIELDS(WUCKSEL, TSEDGE, REFCKON, BYPSHAD, FMT, ALRAE, ALRBE, WUTE, TSE, ALRAIE, ALRBIE, WUTIE, TSIE, ADD1H,
                 SUB1H, BKP, COSEL, POL, OSEL, COE, ITSE, RES0, RES1);
};
struct Isr : Reg<Isr, 0x0C, 0x0000'0007> {  // the flags are cleared by writing 0
  static constexpr char kName[] = "ISR";
  static constexpr auto ALRAWF = bit(0, Acc::ro), ALRBWF = bit(1, Acc::ro), WUTWF = bit(2, Acc::ro),
                        SHPF = bit(3, Acc::ro), INITS = bit(4, Acc::ro), RSF = bit(5, Acc::w0c),
                        INITF = bit(6, Acc::ro), INIT = bit(7, Acc::model), ALRAF = bit(8, Acc::w0c),
                        ALRBF = bit(9, Acc::w0c), WUTF = bit(10, Acc::w0c), TSF = bit(11, Acc::w0c),
                        TSOVF = bit(12, Acc::w0c), TAMP1F = bit(13, Acc::w0c), TAMP2F = bit(14, Acc::w0c),
                        TAMP3F = bit(15, Acc::w0c), RECALPF = bit(16, Acc::ro), ITSF = bit(17, Acc::w0c),
                        RES = bits(31, 18, Acc::ro);  // read 0; the usual flag clear writes them 1
  static constexpr auto kFields = SIM_FIELDS(ALRAWF, ALRBWF, WUTWF, SHPF, INITS, RSF, INITF, INIT, ALRAF, ALRBF, WUTF,
                                             TSF, TSOVF, TAMP1F, TAMP2F, TAMP3F, RECALPF, ITSF, RES);
  // Cleared without unlocking the write protection.
  static constexpr std::uint32_t kFlags = ALRAF.mask() | ALRBF.mask() | WUTF.mask() | TSF.mask() | TSOVF.mask() |
                                          TAMP1F.mask() | TAMP2F.mask() | TAMP3F.mask() | ITSF.mask();
};
struct Prer : Reg<Prer, 0x10, 0x007F'00FF> {  // 32768 Hz / 128 / 256 = 1 Hz
  static constexpr char kName[] = "PRER";
  static constexpr auto PREDIV_S = bits(14, 0), PREDIV_A = bits(22, 16), RES0 = bit(15, Acc::rsvd),
                        RES1 = bits(31, 23, Acc::rsvd);
  static constexpr auto kFields = SIM_FIELDS(PREDIV_S, PREDIV_A, RES0, RES1);
};
struct Wutr : Reg<Wutr, 0x14, 0x0000'FFFF> {
  static constexpr char kName[] = "WUTR";
  static constexpr auto WUT = bits(15, 0), RES = bits(31, 16, Acc::rsvd);
  static constexpr auto kFields = SIM_FIELDS(WUT, RES);
};
// Both alarm registers share this layout, so next_alarm_tick() can decode either one with the
// fields of Alrmar. A set MSK bit takes its field out of the comparison.
template <class Self, std::uint32_t Offset>
struct AlarmReg : Reg<Self, Offset> {
  using R = Reg<Self, Offset>;
  static constexpr auto SU = R::bits(3, 0), ST = R::bits(6, 4), MSK1 = R::bit(7), MNU = R::bits(11, 8),
                        MNT = R::bits(14, 12), MSK2 = R::bit(15), HU = R::bits(19, 16), HT = R::bits(21, 20),
                        PM = R::bit(22), MSK3 = R::bit(23), DU = R::bits(27, 24), DT = R::bits(29, 28),
                        WDSEL = R::bit(30), MSK4 = R::bit(31);
  static constexpr auto kFields = SIM_FIELDS(SU, ST, MSK1, MNU, MNT, MSK2, HU, HT, PM, MSK3, DU, DT, WDSEL, MSK4);
};
struct Alrmar : AlarmReg<Alrmar, 0x1C> {
  static constexpr char kName[] = "ALRMAR";
};
struct Alrmbr : AlarmReg<Alrmbr, 0x20> {
  static constexpr char kName[] = "ALRMBR";
};
struct Wpr : Reg<Wpr, 0x24> {
  static constexpr char kName[] = "WPR";
  static constexpr auto KEY = bits(7, 0, Acc::model), RES = bits(31, 8, Acc::rsvd);
  static constexpr auto kFields = SIM_FIELDS(KEY, RES);
};
struct Ssr : Reg<Ssr, 0x28> {
  static constexpr char kName[] = "SSR";
  static constexpr auto SS = bits(15, 0, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(SS);
};
struct Shiftr : Reg<Shiftr, 0x2C> {
  static constexpr char kName[] = "SHIFTR";
  static constexpr auto SUBFS = bits(14, 0, Acc::unimp, "SUBFS"), ADD1S = bit(31, Acc::unimp, "ADD1S");
  static constexpr auto kFields = SIM_FIELDS(SUBFS, ADD1S);
};
struct Tstr : Reg<Tstr, 0x30> {  // time stamps are not modelled: they read 0
  static constexpr char kName[] = "TSTR";
  static constexpr auto TS = bits(22, 0, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(TS);
};
struct Tsdr : Reg<Tsdr, 0x34> {
  static constexpr char kName[] = "TSDR";
  static constexpr auto TS = bits(15, 0, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(TS);
};
struct Tsssr : Reg<Tsssr, 0x38> {
  static constexpr char kName[] = "TSSSR";
  static constexpr auto SS = bits(15, 0, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(SS);
};
struct Calr : Reg<Calr, 0x3C> {  // smooth calibration: not modelled
  static constexpr char kName[] = "CALR";
  static constexpr auto CALM = bits(8, 0, Acc::unimp, "CALM"), CALW16 = bit(13, Acc::unimp, "CALW16"),
                        CALW8 = bit(14, Acc::unimp, "CALW8"), CALP = bit(15, Acc::unimp, "CALP");
  static constexpr auto kFields = SIM_FIELDS(CALM, CALW16, CALW8, CALP);
};
struct Tampcr : Reg<Tampcr, 0x40> {  // tamper detection: not modelled
  static constexpr char kName[] = "TAMPCR";
  static constexpr auto TAMP = bits(24, 0, Acc::unimp, "TAMP");
  static constexpr auto kFields = SIM_FIELDS(TAMP);
};
// MASKSS is the number of low bits of SS that are compared; 0 means no sub-second comparison.
template <class Self, std::uint32_t Offset>
struct AlarmSubsecond : Reg<Self, Offset> {
  using R = Reg<Self, Offset>;
  static constexpr auto SS = R::bits(14, 0), MASKSS = R::bits(27, 24);
  static constexpr auto kFields = SIM_FIELDS(SS, MASKSS);
};
struct Alrmassr : AlarmSubsecond<Alrmassr, 0x44> {
  static constexpr char kName[] = "ALRMASSR";
};
struct Alrmbssr : AlarmSubsecond<Alrmbssr, 0x48> {
  static constexpr char kName[] = "ALRMBSSR";
};
struct Or : Reg<Or, 0x4C> {
  static constexpr char kName[] = "OR";
  static constexpr auto ALARM_TYPE = bit(0), OUT_RMP = bit(1);
  static constexpr auto kFields = SIM_FIELDS(ALARM_TYPE, OUT_RMP);
};
struct Bkpr : Reg<Bkpr, 0x50> {  // BKP0R .. BKP31R: kept until a backup domain reset
  static constexpr char kName[] = "BKPR";
  static constexpr auto BKP = bits(31, 0);
  static constexpr auto kFields = SIM_FIELDS(BKP);
};

constexpr auto kRegs = join_rows(table<Tr, Dr, Cr, Isr, Prer, Wutr, Alrmar, Alrmbr, Wpr, Ssr, Shiftr, Tstr, Tsdr, Tsssr,
                                       Calr, Tampcr, Alrmassr, Alrmbssr, Or>(),
                                 row_array<Bkpr, Rtc::kBackupRegisters>());

// Registers that take writes only with the key sequence done (the flags of ISR, the tamper
// control, the backup registers and OR do not need it).
constexpr std::uint32_t kProtected[] = {Tr::kOffset,     Dr::kOffset,   Cr::kOffset,       Isr::kOffset,
                                        Prer::kOffset,   Wutr::kOffset, Alrmar::kOffset,   Alrmbr::kOffset,
                                        Shiftr::kOffset, Calr::kOffset, Alrmassr::kOffset, Alrmbssr::kOffset};

constexpr std::uint64_t kSecondsPerDay = 86'400;
constexpr std::uint64_t kDaysPerCentury = 36'525;  // the RTC's rule: every year divisible by 4 is a leap year
// Divisor that turns picoseconds times microhertz into ticks. The product needs 128 bits: one
// second at 32768 Hz is already 10^12 * 3.2768 * 10^10, about 3.3 * 10^22.
constexpr unsigned __int128 kMicrohertzPicos = static_cast<unsigned __int128>(1'000'000) * kPicosPerSecond;

// The month must be 1 to 12, as it indexes the table without a check; write_time() tests the range
// before it calls this.
unsigned days_in_month(unsigned year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && year % 4 == 0 ? 29 : kDays[month - 1];
}

struct Date {
  unsigned year = 0, month = 1, day = 1;  // year 0..99 of the century
};

// Turns days since 1 January of year 0 into a date, wrapping after the century. Day 59 is 29
// February of year 0: January takes 31, and the 28 left are fewer than February's 29. The first
// loop leaves less than one year, so the month cannot run past 12.
Date date_of(std::uint64_t days) {
  Date d;
  days %= kDaysPerCentury;
  while (true) {
    const unsigned in_year = d.year % 4 == 0 ? 366 : 365;
    if (days < in_year) break;
    days -= in_year;
    ++d.year;
  }
  while (days >= days_in_month(d.year, d.month)) {
    days -= days_in_month(d.year, d.month);
    ++d.month;
  }
  d.day = static_cast<unsigned>(days) + 1;
  return d;
}

// The inverse of date_of() within the century: 1 March of year 0 gives 31 + 29 + 1 - 1 = 60.
std::uint64_t days_of(const Date& d) {
  std::uint64_t days = 0;
  for (unsigned y = 0; y < d.year; ++y) days += y % 4 == 0 ? 366 : 365;
  for (unsigned m = 1; m < d.month; ++m) days += days_in_month(d.year, m);
  return days + d.day - 1;
}

constexpr unsigned bcd(unsigned tens, unsigned units) { return tens * 10 + units; }

}  // namespace

Rtc::Rtc(Scheduler& sched, Diagnostics& diag, const Rcc& rcc)
    : RegisterBlock("RTC", diag, kRegs), sched_(sched), rcc_(rcc) {
  reset();
}

void Rtc::reset() {
  events_.clear();
  reset_table();
  // The APB clock state belongs to the clock tree and not to the backup domain, so it outlives the
  // reset; its start time moves to now, so that no shadow copy from before the reset counts.
  const bool apb = s_.apb_on;
  s_ = ModelState{};
  s_.apb_on = apb;
  s_.apb_on_since = sched_.now();
  s_.tick_time = sched_.now();
  s_.uhz = rcc_.rtc_microhertz();
  s_.counting = true;  // from a backup domain reset the calendar counts from 1 January 2000
  s_.cal_weekday = 1;
  update_lines();
}

// ---- Time base ---------------------------------------------------------------------------------

std::uint64_t Rtc::ticks_at(Picos t) const {
  // With the clock stopped the count stands at its base, and a time before the anchor never gives
  // a smaller count. At 32768 Hz, one second after the anchor adds exactly 32768.
  if (s_.uhz == 0 || t <= s_.tick_time) return s_.tick_base;
  return s_.tick_base +
         static_cast<std::uint64_t>(static_cast<unsigned __int128>(t - s_.tick_time) * s_.uhz / kMicrohertzPicos);
}

std::uint64_t Rtc::ticks() const { return ticks_at(sched_.now()); }

// The first picosecond at or after the tick's instant.
std::optional<Picos> Rtc::time_of_tick(std::uint64_t tick) const {
  if (s_.uhz == 0) return std::nullopt;
  // Ticks up to the anchor have no exact time any more, as the rate may have been different then;
  // they get the anchor's own time.
  if (tick <= s_.tick_base) return s_.tick_time;
  // Rounding up makes ticks_at() of the result reach the tick. At 32768 Hz tick 1 falls at
  // 30517578.125 ps, so the answer is 30517579; one picosecond earlier the count is still 0.
  const unsigned __int128 num = static_cast<unsigned __int128>(tick - s_.tick_base) * kMicrohertzPicos;
  return s_.tick_time + static_cast<Picos>((num + s_.uhz - 1) / s_.uhz);
}

void Rtc::anchor(std::uint64_t uhz) {
  // The count up to now has to be taken with the old rate and the old anchor time, so both are
  // replaced only afterwards. The fraction of a tick in progress is dropped.
  s_.tick_base = ticks();
  s_.tick_time = sched_.now();
  s_.uhz = uhz;
}

void Rtc::clocks_changed() {
  const std::uint64_t uhz = rcc_.rtc_microhertz();
  if (uhz != s_.uhz) {
    anchor(uhz);
    // The times in events_ were worked out with the old rate; the tick numbers behind them stay
    // valid and are only converted again.
    plan();
  }
  const bool apb = rcc_.pclk1_hz() > 0 && rcc_.clock_enabled(Peripheral::RTCAPB);
  // s_.apb_on must keep its old value until the end of the function, since copy_at() below needs
  // to see the clock still running to find the last copy.
  if (apb == s_.apb_on) return;
  if (!apb) {
    // The shadow registers keep the last copy until the APB clock runs again.
    if (const auto c = copy_at(sched_.now())) {
      s_.frozen_copy = *c;
      s_.have_copy = true;
    }
  } else {
    // Copies due while the clock was off were not made; copy_at() accepts only those from this
    // time on.
    s_.apb_on_since = sched_.now();
  }
  s_.apb_on = apb;
}

// RTCCLK ticks in one calendar second; the reset values give 128 * 256 = 32768.
std::uint32_t Rtc::prescaler_ticks() const { return (field(Prer::PREDIV_A) + 1) * (field(Prer::PREDIV_S) + 1); }

// ---- Calendar ----------------------------------------------------------------------------------

Rtc::Calendar Rtc::calendar_at_tick(std::uint64_t tick) const {
  const std::uint32_t s = field(Prer::PREDIV_S);
  Calendar c{s_.cal_seconds, s_.cal_weekday, s};
  // Stopped, or still in the delay after init mode, the calendar shows the stored time with the
  // sub-seconds at their start value.
  if (!s_.counting || tick < s_.cal_tick) return c;
  // The first prescaler feeds the second, and SS counts down. With 127 and 255, 32896 ticks after
  // cal_tick make 257 steps: one second, and SS = 255 - 1 = 254.
  const std::uint64_t apre = (tick - s_.cal_tick) / (field(Prer::PREDIV_A) + 1);
  const std::uint64_t seconds = apre / (s + 1);
  c.seconds = s_.cal_seconds + seconds;
  c.ss = s - static_cast<std::uint32_t>(apre % (s + 1));
  // The weekday moves with the midnights crossed, not with full days elapsed: one second after
  // 23:59:59 it is already one further, and 7 wraps to 1.
  const std::uint64_t days = c.seconds / kSecondsPerDay - s_.cal_seconds / kSecondsPerDay;
  c.weekday = static_cast<unsigned>((s_.cal_weekday - 1 + days) % 7) + 1;
  return c;
}

std::uint64_t Rtc::calendar_seconds() const { return calendar_at_tick(ticks()).seconds; }
std::uint32_t Rtc::subseconds() const { return calendar_at_tick(ticks()).ss; }

std::uint32_t Rtc::tr_of(const Calendar& c) const {
  const std::uint64_t t = c.seconds % kSecondsPerDay;
  unsigned h = static_cast<unsigned>(t / 3600), m = static_cast<unsigned>(t / 60 % 60),
           sec = static_cast<unsigned>(t % 60);
  bool pm = false;
  // In 12-hour format 00:xx becomes 12 AM, 12:xx becomes 12 PM and 13:xx becomes 1 PM. In 24-hour
  // format 13:05:09 reads 0x130509.
  if (is_set(Cr::FMT)) {
    pm = h >= 12;
    h = h % 12 == 0 ? 12 : h % 12;
  }
  return Tr::SU.put(sec % 10) | Tr::ST.put(sec / 10) | Tr::MNU.put(m % 10) | Tr::MNT.put(m / 10) | Tr::HU.put(h % 10) |
         Tr::HT.put(h / 10) | Tr::PM.put(pm);
}

// Day 0 with weekday 1 gives 0x2101, the same as the register's reset value.
std::uint32_t Rtc::dr_of(const Calendar& c) const {
  const Date d = date_of(c.seconds / kSecondsPerDay);
  return Dr::DU.put(d.day % 10) | Dr::DT.put(d.day / 10) | Dr::MU.put(d.month % 10) | Dr::MT.put(d.month / 10) |
         Dr::WDU.put(c.weekday) | Dr::YU.put(d.year % 10) | Dr::YT.put(d.year / 10);
}

// The shadow registers are copied from the counters every two RTCCLK ticks while the APB clock
// runs; the copy a read at `t` sees (none before the first).
std::optional<std::uint64_t> Rtc::copy_at(Picos t) const {
  // The result is a tick number and not a register image, so TR, DR and SSR can be worked out from
  // the same instant.
  const bool init = is_set(Isr::INIT);
  if (s_.apb_on && s_.uhz != 0 && !init) {
    // Copies fall on even ticks, so tick 7 still sees the copy of tick 6. If the APB clock came
    // back after tick 6, that copy was never made and the frozen one serves until tick 8.
    const std::uint64_t k = ticks_at(t) & ~std::uint64_t{1};
    const auto at = time_of_tick(k);
    if (at && *at >= s_.apb_on_since && *at <= t) return k;
  }
  if (s_.have_copy) return s_.frozen_copy;
  return std::nullopt;
}

bool Rtc::rsf() const {
  if (is_set(Isr::INIT)) return false;
  const auto c = copy_at(sched_.now());
  if (!c) return false;
  const auto at = time_of_tick(*c);
  // RSF is not stored but follows from times: it is set once a copy is later than the last
  // clearing. A copy at the very instant of clearing does not count.
  return at && *at > s_.rsf_cleared;
}

std::uint32_t Rtc::isr() const {
  const Picos now = sched_.now();
  // Only INIT and the event flags live in the stored register; the other status bits are worked
  // out at each read, so nothing has to update them as time passes.
  std::uint32_t v = reg<Isr>() & (Isr::INIT.mask() | Isr::kFlags);
  v |= Isr::ALRAWF.put(!is_set(Cr::ALRAE)) | Isr::ALRBWF.put(!is_set(Cr::ALRBE));
  // After WUTE is cleared, write access comes only at the time write_cr() noted; with no time
  // noted it is there at once.
  v |= Isr::WUTWF.put(!is_set(Cr::WUTE) && (!s_.wutwf_at || now >= *s_.wutwf_at));
  // Without an RTC clock initf_at stays empty, and INITF never comes.
  v |= Isr::INITF.put(is_set(Isr::INIT) && s_.initf_at && now >= *s_.initf_at);
  v |= Isr::INITS.put(date_of(calendar_seconds() / kSecondsPerDay).year != 0);
  v |= Isr::RSF.put(rsf());
  return v;
}

// ---- Register access ---------------------------------------------------------------------------

// TR, DR and SSR read the counters with BYPSHAD (or in init mode, where they stand still), else
// the shadow registers: the copy a lock holds, or the last copy (their reset values before one).
std::uint32_t Rtc::peek_reg(std::uint32_t offset, const Access&) {
  // This function must leave the locks as they are, so that a peek does not disturb a guest's
  // sequence of reads; read_reg() handles them.
  const bool live = is_set(Cr::BYPSHAD) || is_set(Isr::INIT);
  const auto shadow = [&](const std::optional<std::uint64_t>& lock) -> std::optional<Calendar> {
    if (live) return calendar_at_tick(ticks());
    if (lock) return calendar_at_tick(*lock);
    if (const auto c = copy_at(sched_.now())) return calendar_at_tick(*c);
    return std::nullopt;
  };
  switch (offset) {
    case Tr::kOffset: {
      const auto c = shadow(s_.lock_tr);
      return c ? tr_of(*c) : reg<Tr>();
    }
    case Dr::kOffset: {
      const auto c = shadow(s_.lock_dr);
      return c ? dr_of(*c) : reg<Dr>();
    }
    case Ssr::kOffset: {
      // SSR has no lock of its own and shows the latest copy.
      const auto c = shadow(std::nullopt);
      return c ? c->ss : 0;
    }
    case Isr::kOffset: return isr();
    case Wpr::kOffset: return 0;
    default: return reg(offset);
  }
}

// Reading SSR or TR locks the higher-order shadow registers until DR is read, so that the three
// make one time.
std::uint32_t Rtc::read_reg(std::uint32_t offset, const Access& a) {
  const bool live = is_set(Cr::BYPSHAD) || is_set(Isr::INIT);
  // The value is taken before the locks change, since reading TR or DR releases the very lock it
  // was served from.
  const std::uint32_t v = peek_reg(offset, a);
  if (live) return v;
  const auto c = copy_at(sched_.now());
  switch (offset) {
    case Ssr::kOffset:
      // A lock already held is kept. Without any copy yet, c is empty and nothing is locked.
      if (!s_.lock_tr) s_.lock_tr = c;
      if (!s_.lock_dr) s_.lock_dr = c;
      break;
    case Tr::kOffset:
      // After an SSR read DR keeps the copy locked then; after a TR read alone it gets the copy TR
      // has just shown. So a TR read at 23:59:59 is followed by that day's date even if midnight
      // passes before DR is read.
      if (!s_.lock_dr) s_.lock_dr = s_.lock_tr ? s_.lock_tr : c;
      s_.lock_tr.reset();
      break;
    case Dr::kOffset:
      s_.lock_tr.reset();
      s_.lock_dr.reset();
      break;
    default: break;
  }
  return v;
}

// Gives the time up to which a register cannot change by itself. TR, DR and SSR follow the clock,
// so they get 0; registers other than these and ISR change only through writes or events.
Picos Rtc::reg_stable_until(std::uint32_t offset) const {
  if (offset != Isr::kOffset)
    return offset == Tr::kOffset || offset == Dr::kOffset || offset == Ssr::kOffset ? 0 : kUntilNextEvent;
  // INITF, WUTWF and RSF come at known times; the alarm and wake-up flags in this model's events.
  const Picos now = sched_.now();
  Picos until = kUntilNextEvent;
  // Only times still ahead matter; one that has passed already shows in the flag.
  if (is_set(Isr::INIT) && s_.initf_at && *s_.initf_at > now) until = std::min(until, *s_.initf_at);
  if (!is_set(Cr::WUTE) && s_.wutwf_at && *s_.wutwf_at > now) until = std::min(until, *s_.wutwf_at);
  if (!rsf() && !is_set(Isr::INIT) && s_.apb_on && s_.uhz != 0) {
    // Setting the lowest bit and adding one gives the next even tick from either parity: 6 and 7
    // both give 8.
    const std::uint64_t next = (ticks() | 1u) + 1;  // the next even tick
    if (const auto at = time_of_tick(next)) until = std::min(until, std::max(*at, now + 1));
  }
  return until;
}

void Rtc::write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) {
  // With no callback installed, writes are let through. This test comes before the keys, so a key
  // written while the backup domain is protected does not count.
  if (backup_writable_ && !backup_writable_()) {
    warn_once("dbp", strprintf("write of 0x%08x to %s ignored: backup domain write-protected (PWR_CR1.DBP = 0)", value,
                               reg_name(offset)));
    return;
  }
  if (offset == Wpr::kOffset) {
    const std::uint32_t key = Wpr::KEY.get(value);
    // Only 0xCA directly followed by 0x53 reaches step 2. Another 0xCA goes back to step 1 and
    // other values to 0, which also ends an unlocked state.
    s_.key_step = key == 0xCA ? 1 : (key == 0x53 && s_.key_step == 1) ? 2 : 0;
    return;
  }
  const bool is_protected = std::find(std::begin(kProtected), std::end(kProtected), offset) != std::end(kProtected);
  if (is_protected && !unlocked()) {
    if (offset == Isr::kOffset) {
      // The flags may be cleared locked; INIT and RSF may not.
      const std::uint32_t cleared = ~value & a.mask & Isr::kFlags;
      reg<Isr>() &= ~cleared;
      // A write that clears a flag carries some value for INIT and RSF too; only an attempt to
      // enter or leave init mode is a mistake worth saying.
      if (a.covers(Isr::INIT) && Isr::INIT.in(value) != is_set(Isr::INIT))
        warn_once("wp-isr", "ISR.INIT written with the write protection on (WPR keys 0xCA, 0x53): ignored");
      update_lines();
      return;
    }
    // The offset is part of the key, so each protected register gets its own warning once.
    warn_once(strprintf("wp:%x", offset),
              strprintf("write of 0x%08x to %s ignored: write-protected (WPR keys 0xCA, 0x53 first)", value,
                        reg_name(offset)));
    return;
  }
  // INITF decides here and not INIT: writes to TR, DR or PRER in the two ticks after INIT is set
  // are still refused.
  const bool init = (isr() & Isr::INITF.mask()) != 0;
  switch (offset) {
    case Tr::kOffset:
    case Dr::kOffset:
      if (!init) {
        guest_error(
            strprintf("write of 0x%08x to %s outside init mode (ISR.INITF = 0): ignored", value, reg_name(offset)));
        return;
      }
      write_time(offset, value);
      break;
    case Prer::kOffset:
      if (!init) {
        guest_error(strprintf("write of 0x%08x to PRER outside init mode (ISR.INITF = 0): ignored", value));
        return;
      }
      // The new division needs no plan() for the alarms: the calendar stands still here, and
      // leaving init mode searches for them again.
      store(offset, value, a);
      break;
    case Cr::kOffset: write_cr(value, a); break;
    case Isr::kOffset: write_isr(value, a); break;
    case Wutr::kOffset:
      if (!(isr() & Isr::WUTWF.mask())) {
        guest_error(strprintf("write of 0x%08x to WUTR while ISR.WUTWF = 0 (clear CR.WUTE and wait): ignored", value));
        return;
      }
      store(offset, value, a);
      break;
    case Alrmar::kOffset:
    case Alrmassr::kOffset:
    case Alrmbr::kOffset:
    case Alrmbssr::kOffset: {
      // Also serves as the index into alarm_next: 0 for alarm A, 1 for alarm B.
      const bool b = offset == Alrmbr::kOffset || offset == Alrmbssr::kOffset;
      if (!init && is_set(b ? Cr::ALRBE : Cr::ALRAE)) {
        guest_error(strprintf("write of 0x%08x to %s while the alarm is enabled (ISR.%s = 0): ignored", value,
                              reg_name(offset), b ? "ALRBWF" : "ALRAWF"));
        return;
      }
      store(offset, value, a);
      // Zero means not searched yet, so plan() looks for the next match with the new setting. The
      // other alarm keeps its result.
      s_.alarm_next[b] = 0;
      plan();
      break;
    }
    default: store(offset, value, a); break;
  }
}

// TR or DR in init mode: the calendar takes the new time of day or date.
void Rtc::write_time(std::uint32_t offset, std::uint32_t value) {
  // The stored seconds hold day and time together; splitting them lets a TR write keep the date
  // and a DR write keep the time of day.
  const std::uint64_t day = s_.cal_seconds / kSecondsPerDay, time = s_.cal_seconds % kSecondsPerDay;
  if (offset == Tr::kOffset) {
    unsigned h = bcd(Tr::HT.get(value), Tr::HU.get(value));
    const unsigned m = bcd(Tr::MNT.get(value), Tr::MNU.get(value)), sec = bcd(Tr::ST.get(value), Tr::SU.get(value));
    const bool twelve = is_set(Cr::FMT);
    // The units digits need their own test because the sum can hide a bad one: tens 1 with units
    // 10 would pass as hour 20. Bad tens digits already push the number out of range.
    if ((twelve ? (h < 1 || h > 12) : h > 23) || m > 59 || sec > 59 || Tr::SU.get(value) > 9 ||
        Tr::MNU.get(value) > 9 || Tr::HU.get(value) > 9) {
      guest_error(
          strprintf("TR = 0x%08x is no time of day (BCD, %s format): ignored", value, twelve ? "12-hour" : "24-hour"));
      return;
    }
    // 12 AM becomes hour 0 and 12 PM hour 12; 1 PM becomes 13.
    if (twelve) h = (h % 12) + (Tr::PM.in(value) ? 12 : 0);
    s_.cal_seconds = day * kSecondsPerDay + h * 3600u + m * 60u + sec;
  } else {
    Date d;
    d.year = bcd(Dr::YT.get(value), Dr::YU.get(value));
    d.month = bcd(Dr::MT.get(value), Dr::MU.get(value));
    d.day = bcd(Dr::DT.get(value), Dr::DU.get(value));
    const unsigned wd = Dr::WDU.get(value);
    // The order matters: the month's range is tested before days_in_month() uses it as an index.
    // The weekday is taken as written and not compared with the date.
    if (Dr::YU.get(value) > 9 || Dr::MU.get(value) > 9 || Dr::DU.get(value) > 9 || d.month < 1 || d.month > 12 ||
        d.day < 1 || d.day > days_in_month(d.year, d.month) || wd == 0) {
      guest_error(strprintf("DR = 0x%08x is no date (BCD; weekday 1 to 7): ignored", value));
      return;
    }
    s_.cal_seconds = days_of(d) * kSecondsPerDay + time;
    s_.cal_weekday = wd;
  }
  // The register image is kept as well, since peek_reg() falls back on it when there is no shadow
  // copy.
  reg(offset) =
      offset == Tr::kOffset ? tr_of({s_.cal_seconds, s_.cal_weekday, 0}) : dr_of({s_.cal_seconds, s_.cal_weekday, 0});
}

void Rtc::write_cr(std::uint32_t value, const Access& a) {
  const std::uint32_t old = reg<Cr>();
  std::uint32_t v = merged<Cr>(value, a);
  // WUTWF depends on the stored WUTE, so it is read before the new value goes in. One write may
  // thus select the clock and set WUTE, but clearing WUTE and changing the clock together leaves
  // the old selection.
  const bool wut_writable = (isr() & Isr::WUTWF.mask()) != 0;
  if (Cr::WUCKSEL.get(v) != Cr::WUCKSEL.get(old) && !wut_writable) {
    guest_error("CR.WUCKSEL changed while ISR.WUTWF = 0 (clear WUTE and wait): the old selection stays");
    v = Cr::WUCKSEL.with(v, Cr::WUCKSEL.get(old));
  }
  // Stored before the steps below, as start_wakeup() and plan() read their settings from the
  // register.
  reg<Cr>() = v;
  // Daylight saving: an hour added or taken away, once, where the calendar is.
  if (Cr::ADD1H.in(value & a.mask) || Cr::SUB1H.in(value & a.mask)) {
    const Calendar now = calendar_at_tick(ticks());
    const bool add = Cr::ADD1H.in(value & a.mask);
    // An hour is taken away only from 01:00 on, so the subtraction never crosses midnight: at
    // 00:30 SUB1H does nothing. If both bits are written, the hour is added.
    if (add || now.seconds % kSecondsPerDay >= 3600) {
      const std::uint64_t t = ticks();
      // The part of the current second already counted, so that the change does not disturb the
      // sub-seconds. 40000 ticks after cal_tick with 32768 per second, this is 7232, and the new
      // cal_tick lies that far back.
      const std::uint64_t into = s_.counting && t >= s_.cal_tick ? (t - s_.cal_tick) % prescaler_ticks() : 0;
      s_.cal_seconds = now.seconds + (add ? 3600 : 0) - (add ? 0 : 3600);
      s_.cal_weekday = now.weekday;
      s_.cal_tick = t - into;
      // The ticks found so far belong to the calendar before the change.
      s_.alarm_next = {};
    }
  }
  // Only a change from 0 to 1 loads the counter; writing CR again with WUTE still set leaves the
  // count running.
  if (Cr::WUTE.in(v) && !Cr::WUTE.in(old)) start_wakeup();
  if (!Cr::WUTE.in(v) && Cr::WUTE.in(old)) {
    // WUTWF follows two RTCCLK ticks after the clearing, or at once when no clock runs.
    const auto at = time_of_tick(ticks() + 2);
    s_.wutwf_at = at ? *at : sched_.now();
  }
  // An alarm that was off may still hold a tick from long ago, which plan() would take as overdue
  // and fire at once; zero makes it search from now.
  if ((Cr::ALRAE.in(v) && !Cr::ALRAE.in(old)) || (Cr::ALRBE.in(v) && !Cr::ALRBE.in(old))) s_.alarm_next = {};
  plan();
  update_lines();
}

void Rtc::write_isr(std::uint32_t value, const Access& a) {
  const std::uint32_t w = value & a.mask;
  // Flags written 0 clear, written 1 stay.
  reg<Isr>() &= ~(~value & a.mask & Isr::kFlags);
  // The moment is noted instead of a bit; rsf() compares the next copy with it.
  if (a.covers(Isr::RSF) && !Isr::RSF.in(value)) s_.rsf_cleared = sched_.now();
  // Read before INIT is stored, because only a change starts or stops the counters; writing INIT
  // again with the same value has no such effect.
  const bool was = is_set(Isr::INIT);
  if (a.covers(Isr::INIT)) {
    const bool init = Isr::INIT.in(w);
    reg<Isr>() = Isr::INIT.with(reg<Isr>(), init);
    if (init && !was) {
      // The counters stop where they are; INITF follows two RTCCLK cycles later.
      const Calendar now = calendar_at_tick(ticks());
      // The time now must be read while counting is still true; after that calendar_at_tick()
      // returns just these stored values.
      s_.cal_seconds = now.seconds;
      s_.cal_weekday = now.weekday;
      s_.counting = false;
      reg<Tr>() = tr_of(now);
      reg<Dr>() = dr_of(now);
      const auto at = time_of_tick(ticks() + 2);
      if (!at) guest_error("ISR.INIT set with no RTC clock (BDCR.RTCSEL, RTCEN): INITF will not come");
      // With no clock this stays empty, so INITF remains 0 and later writes to TR and DR are
      // refused.
      s_.initf_at = at;
      s_.lock_tr.reset();
      s_.lock_dr.reset();
    } else if (!init && was) {
      // The counters restart four RTCCLK cycles later, from the time and date written.
      s_.counting = true;
      // Until this tick calendar_at_tick() holds the time written.
      s_.cal_tick = ticks() + 4;
      s_.initf_at.reset();
      // RSF stays 0 until a copy is made after this moment, so software that waits for it does not
      // read an older time.
      s_.rsf_cleared = sched_.now();
      s_.alarm_next = {};
      // With WUCKSEL 4 and above the timer counts calendar seconds, and their edges have just
      // moved with cal_tick. The dividers of RTCCLK are not affected.
      if (is_set(Cr::WUTE) && Cr::WUCKSEL.get(reg<Cr>()) >= 4) start_wakeup();
    }
  }
  plan();
  update_lines();
}

// ---- Wake-up timer and alarms ------------------------------------------------------------------

unsigned Rtc::wakeup_divider() const {
  // RTCCLK ticks per count of the wake-up timer. Zero tells callers that the timer runs on the
  // calendar's seconds instead.
  static constexpr unsigned kDiv[] = {16, 8, 4, 2};
  const unsigned sel = field(Cr::WUCKSEL);
  return sel < 4 ? kDiv[sel] : 0;
}

// The counter loads WUT at the next edge of its clock and sets WUTF each time it has counted
// (WUT + 1) edges (2^16 more with WUCKSEL 11x).
void Rtc::start_wakeup() {
  const std::uint64_t t = ticks();
  const std::uint64_t wut = field(Wutr::WUT) + (field(Cr::WUCKSEL) >= 6 ? 0x1'0000u : 0u);
  if (const unsigned div = wakeup_divider()) {
    // The first edge strictly after now. At tick 35 with divider 16 it is 48, and with WUT = 4 the
    // flag comes at 48 + 4 * 16 = 112.
    const std::uint64_t edge = (t / div + 1) * div;
    s_.wut_next = edge + wut * div;
  } else {
    // ck_spre: the edges are the calendar's seconds.
    if (!s_.counting) return;
    const std::uint64_t p = prescaler_ticks();
    // The number of the next second edge, counted from cal_tick. 40000 ticks in at 32768 per
    // second it is 2, so WUT = 0 gives cal_tick + 65536.
    const std::uint64_t from = t < s_.cal_tick ? 0 : (t - s_.cal_tick) / p + 1;
    s_.wut_next = s_.cal_tick + (from + wut) * p;
  }
  if (field(Cr::WUCKSEL) == 3 && field(Wutr::WUT) == 0)
    guest_error("WUTR.WUT = 0 with WUCKSEL = RTCCLK/2 is not allowed");
}

std::optional<Picos> Rtc::next_wakeup() const {
  if (!is_set(Cr::WUTE)) return std::nullopt;
  return time_of_tick(s_.wut_next);
}

// The first tick after `after` at which the alarm's fields match the calendar (and its sub-second
// compare): searched day by day, within a day only at the times the unmasked fields allow.
std::optional<std::uint64_t> Rtc::next_alarm_tick(unsigned which, std::uint64_t after) const {
  if (!s_.counting) return std::nullopt;
  const std::uint32_t ar = reg(which ? Alrmbr::kOffset : Alrmar::kOffset);
  const std::uint32_t ssr = reg(which ? Alrmbssr::kOffset : Alrmassr::kOffset);
  using A = Alrmar;
  const std::uint32_t presc_s = field(Prer::PREDIV_S), presc_a1 = field(Prer::PREDIV_A) + 1;
  const std::uint64_t p = prescaler_ticks();
  const unsigned maskss = std::min<unsigned>(Alrmassr::MASKSS.get(ssr), 15);
  // A MASKSS of 4 gives 0xF: the low four bits are compared and the rest ignored.
  const std::uint32_t ss_mask = maskss == 0 ? 0 : (1u << maskss) - 1;
  const std::uint32_t ss_target = Alrmassr::SS.get(ssr) & ss_mask;
  // The instants in one second, earliest first (SS counts down from PREDIV_S).
  std::vector<std::uint32_t> in_second;
  if (maskss == 0) {
    in_second.push_back(0);
  } else {
    // SS is presc_s - k after k steps. With PREDIV_S = 255, four bits compared and a target of 0,
    // the first match is k = 15, where SS is 240. That is tick 1920 of the second with PREDIV_A =
    // 127, and there are 16 matches in each second.
    for (std::uint32_t k = 0; k <= presc_s; ++k)
      if (((presc_s - k) & ss_mask) == ss_target) in_second.push_back(k * presc_a1);
    if (in_second.empty()) return std::nullopt;  // a sub-second value the prescaler never reaches
  }
  unsigned hour = bcd(A::HT.get(ar), A::HU.get(ar));
  if (is_set(Cr::FMT)) hour = (hour % 12) + (A::PM.in(ar) ? 12 : 0);
  const unsigned minute = bcd(A::MNT.get(ar), A::MNU.get(ar)), second = bcd(A::ST.get(ar), A::SU.get(ar));
  const unsigned date = bcd(A::DT.get(ar), A::DU.get(ar));
  const bool any_date = A::MSK4.in(ar), any_hour = A::MSK3.in(ar), any_minute = A::MSK2.in(ar),
             any_second = A::MSK1.in(ar);

  // The search begins with the second that holds `after` and not the one following, since a
  // sub-second match may still lie ahead in it.
  const std::uint64_t first_second = after < s_.cal_tick ? s_.cal_seconds : s_.cal_seconds + (after - s_.cal_tick) / p;
  // The reverse of calendar_at_tick(). The seconds passed in are never below cal_seconds, so the
  // unsigned difference cannot wrap.
  const auto tick_of = [&](std::uint64_t sec, std::uint32_t within) {
    return s_.cal_tick + (sec - s_.cal_seconds) * p + within;
  };
  const std::uint64_t first_day = first_second / kSecondsPerDay;
  // The limit ends the search for a setting that no day can match, such as date 0.
  for (std::uint64_t day = first_day; day < first_day + 2 * 366; ++day) {
    if (!any_date) {
      const unsigned wd = static_cast<unsigned>((s_.cal_weekday - 1 + day - s_.cal_seconds / kSecondsPerDay) % 7) + 1;
      // With WDSEL set the units digit holds the weekday; otherwise both digits together are the
      // day of the month.
      if (A::WDSEL.in(ar) ? (A::DU.get(ar) != wd) : (date_of(day).day != date)) continue;
    }
    // A masked field runs through its whole range and an unmasked one takes its single value. The
    // loops go upwards, so the first hit is the earliest.
    for (unsigned h = any_hour ? 0 : hour; h < (any_hour ? 24u : hour + 1); ++h)
      for (unsigned m = any_minute ? 0 : minute; m < (any_minute ? 60u : minute + 1); ++m)
        for (unsigned s = any_second ? 0 : second; s < (any_second ? 60u : second + 1); ++s) {
          const std::uint64_t sec = day * kSecondsPerDay + h * 3600u + m * 60u + s;
          if (sec < first_second) continue;
          for (std::uint32_t within : in_second) {
            // The counters starting is no increment of the seconds.
            const std::uint64_t tick = tick_of(sec, within);
            // Strictly after `after`, because step() passes the tick that has just fired and must
            // not get it back.
            if (tick > after && tick > s_.cal_tick) return tick;
          }
        }
  }
  return std::nullopt;
}

// Builds the events anew from the stored ticks, so it may be called after a change of rate,
// calendar or settings without leaving a stale event behind.
void Rtc::plan() {
  events_.clear();
  if (s_.uhz == 0) return;
  // A timer that counts calendar seconds gets no event while the calendar stands still. A wut_next
  // of 0 means the counter has not been loaded.
  if (is_set(Cr::WUTE) && (wakeup_divider() != 0 || s_.counting) && s_.wut_next != 0)
    if (const auto at = time_of_tick(s_.wut_next)) events_.add(std::max(*at, sched_.now()), Step::Wakeup);
  const Field<Cr> enables[] = {Cr::ALRAE, Cr::ALRBE};
  for (unsigned w = 0; w < 2; ++w) {
    if (!is_set(enables[w])) continue;
    // The search can be long, so its result is kept until it fires or something that affects it
    // sets it back to zero.
    if (s_.alarm_next[w] == 0) {
      const auto next = next_alarm_tick(w, ticks());
      s_.alarm_next[w] = next ? *next : 0;
    }
    if (s_.alarm_next[w] == 0) continue;
    // A tick whose time has already passed is scheduled for now and not in the past.
    if (const auto at = time_of_tick(s_.alarm_next[w]))
      events_.add(std::max(*at, sched_.now()), w ? Step::AlarmB : Step::AlarmA);
  }
}

void Rtc::step(Step s) {
  switch (s) {
    case Step::Wakeup: {
      reg<Isr>() |= Isr::WUTF.mask();
      const std::uint64_t wut = field(Wutr::WUT) + (field(Cr::WUCKSEL) >= 6 ? 0x1'0000u : 0u);
      const unsigned div = wakeup_divider();
      // The next instant is counted from the last one and not from the current time, so the period
      // does not drift. With WUT = 4 and divider 16, 112 is followed by 192.
      s_.wut_next += (wut + 1) * (div ? div : prescaler_ticks());
      break;
    }
    case Step::AlarmA:
    case Step::AlarmB: {
      const unsigned w = s == Step::AlarmB;
      reg<Isr>() |= w ? Isr::ALRBF.mask() : Isr::ALRAF.mask();
      // The search goes on from the alarm's own tick, so a match between it and the current time
      // is not skipped.
      const auto next = next_alarm_tick(w, s_.alarm_next[w]);
      s_.alarm_next[w] = next ? *next : 0;
      break;
    }
  }
  // The event that has run needs a successor, and the flag just set may raise a line.
  plan();
  update_lines();
}

bool Rtc::line_level(unsigned line) const {
  // Other line numbers give false; the range test also keeps the index inside the array.
  return line >= kAlarmLine && line <= kWakeupLine && s_.lines[line - kAlarmLine];
}

void Rtc::update_lines() {
  const std::uint32_t isr = reg<Isr>(), cr = reg<Cr>();
  // The order is that of the line numbers from kAlarmLine on, with the wake-up line last;
  // line_level() indexes the array the same way. Alarms A and B share the first line.
  const bool levels[3] = {
      (Isr::ALRAF.in(isr) && Cr::ALRAIE.in(cr)) || (Isr::ALRBF.in(isr) && Cr::ALRBIE.in(cr)),
      Isr::TSF.in(isr) && Cr::TSIE.in(cr),
      Isr::WUTF.in(isr) && Cr::WUTIE.in(cr),
  };
  for (unsigned i = 0; i < 3; ++i) {
    if (levels[i] == s_.lines[i]) continue;
    // Stored before the call, so a line_level() made from within line_changed() already sees the
    // new level. Lines that did not change cause no call.
    s_.lines[i] = levels[i];
    line_changed(kAlarmLine + i, levels[i]);
  }
}

void Rtc::snapshot(StateIo& io) {
  state_io_registers(io, *this);
  // The fields are named one by one, so a new one in s_ has to be added here to be carried along
  // with the rest.
  SIM_STATE_FIELDS(io, s_, tick_base, tick_time, uhz, counting, cal_tick, cal_seconds, cal_weekday, key_step, initf_at,
                   wutwf_at, rsf_cleared, apb_on, apb_on_since, frozen_copy, have_copy, lock_tr, lock_dr, wut_next,
                   alarm_next, lines, due);
  io.times(s_.tick_time, s_.apb_on_since, s_.initf_at, s_.wutwf_at);
  io.stamps(s_.rsf_cleared);
  io.events(events_);
}

}  // namespace sim
