/*
 * Simulates a family of timers without stepping their counters: the count is worked out from
 * scheduler time when needed. An anchor time, clock rate and prescaler give the ticks elapsed, and
 * a segment (seg_tick, seg_count) fixes the count at one tick, from which later counts, overflows
 * and matches follow by arithmetic. plan() schedules only the next tick with a visible effect, and
 * at_tick() carries it out and plans again. Registers hold what software wrote, while s_ holds the
 * values in force. Whatever changes either must rebase the segment where needed and then replan,
 * or the pending event goes stale.
 */
#include "mcu/tim.h"

#include <algorithm>

namespace sim {
namespace {

// ---- Register map (RM0394 sections 27.4, 28.6 and 29.4) -------------------------------------
// One declaration per register for the family; a field the instance does not have is reserved
// there. K is the instance's kind.
using Kind = TimKind;
constexpr bool gp32(Kind k) { return k == Kind::General32; }
constexpr bool basic(Kind k) { return k == Kind::Basic; }
constexpr bool adv(Kind k) { return k == Kind::Tim15 || k == Kind::Tim16; }  // TIM15, TIM16
constexpr bool two_ch(Kind k) { return k == Kind::General32 || k == Kind::Tim15; }
// An absent field is declared reserved rather than left out, so one field list can serve each kind
// of timer.
constexpr Acc has(bool present, Acc a = Acc::rw) { return present ? a : Acc::rsvd; }

template <Kind K>
struct Cr1 : Reg<Cr1<K>, 0x00> {
  static constexpr char kName[] = "CR1";
  static constexpr auto CEN = bit<Cr1>(0), UDIS = bit<Cr1>(1), URS = bit<Cr1>(2), OPM = bit<Cr1>(3),
                        DIR = bit<Cr1>(4, has(gp32(K), Acc::unimp), "DIR (counting down)"),
                        CMS = bits<Cr1>(6, 5, has(gp32(K), Acc::unimp), "CMS (centre-aligned)"), ARPE = bit<Cr1>(7),
                        CKD = bits<Cr1>(9, 8, has(!basic(K))), UIFREMAP = bit<Cr1>(11);
  static constexpr auto kFields = SIM_FIELDS(CEN, UDIS, URS, OPM, DIR, CMS, ARPE, CKD, UIFREMAP);
};
template <Kind K>
struct Cr2 : Reg<Cr2<K>, 0x04> {  // the master output and the complementary outputs' idle states
  static constexpr char kName[] = "CR2";
  static constexpr auto CCPC = bit<Cr2>(0, has(adv(K), Acc::unimp), "CCPC"),
                        CCUS = bit<Cr2>(2, has(adv(K), Acc::unimp), "CCUS"),
                        CCDS = bit<Cr2>(3, has(!basic(K), Acc::unimp), "CCDS"),
                        MMS = bits<Cr2>(6, 4, has(K != Kind::Tim16, Acc::unimp), "MMS (master mode)"),
                        TI1S = bit<Cr2>(7, has(two_ch(K), Acc::unimp), "TI1S"),
                        OIS1 = bit<Cr2>(8, has(adv(K), Acc::unimp), "OIS1"),
                        OIS1N = bit<Cr2>(9, has(adv(K), Acc::unimp), "OIS1N"),
                        OIS2 = bit<Cr2>(10, has(K == Kind::Tim15, Acc::unimp), "OIS2");
  static constexpr auto kFields = SIM_FIELDS(CCPC, CCUS, CCDS, MMS, TI1S, OIS1, OIS1N, OIS2);
};
template <Kind K>
struct Smcr : Reg<Smcr<K>, 0x08> {  // TIM2 and TIM15: slave modes, not modelled
  static constexpr char kName[] = "SMCR";
  static constexpr auto SMS = bits<Smcr>(2, 0, Acc::unimp, "SMS (slave mode)"),
                        OCCS = bit<Smcr>(3, has(gp32(K), Acc::unimp), "OCCS"),
                        TS = bits<Smcr>(6, 4, Acc::unimp, "TS (trigger)"), MSM = bit<Smcr>(7, Acc::unimp, "MSM"),
                        ETR = bits<Smcr>(15, 8, has(gp32(K), Acc::unimp), "ETF/ETPS/ECE/ETP (external trigger)"),
                        SMS3 = bit<Smcr>(16, Acc::unimp, "SMS[3]");
  static constexpr auto kFields = SIM_FIELDS(SMS, OCCS, TS, MSM, ETR, SMS3);
};
template <Kind K>
struct Dier : Reg<Dier<K>, 0x0C> {
  static constexpr char kName[] = "DIER";
  static constexpr auto UIE = bit<Dier>(0), CC1IE = bit<Dier>(1, has(!basic(K))), CC2IE = bit<Dier>(2, has(two_ch(K))),
                        CC3IE = bit<Dier>(3, has(gp32(K))), CC4IE = bit<Dier>(4, has(gp32(K))),
                        COMIE = bit<Dier>(5, has(adv(K), Acc::unimp), "COMIE"), TIE = bit<Dier>(6, has(two_ch(K))),
                        BIE = bit<Dier>(7, has(adv(K), Acc::unimp), "BIE"), UDE = bit<Dier>(8, Acc::unimp, "UDE (DMA)"),
                        CCDE = bits<Dier>(12, 9, has(!basic(K), Acc::unimp), "CCxDE (DMA)"),
                        COMDE = bit<Dier>(13, has(adv(K), Acc::unimp), "COMDE (DMA)"),
                        TDE = bit<Dier>(14, has(two_ch(K), Acc::unimp), "TDE (DMA)");
  static constexpr auto kFields = SIM_FIELDS(UIE, CC1IE, CC2IE, CC3IE, CC4IE, COMIE, TIE, BIE, UDE, CCDE, COMDE, TDE);
};
// rc_w0: written 0 clears, 1 leaves. The bits without a flag read 0 and take writes silently:
// clearing a flag as SR = ~flag, the usual way, writes them 1.
constexpr Acc flag(bool present) { return present ? Acc::w0c : Acc::ro; }
template <Kind K>
struct Sr : Reg<Sr<K>, 0x10> {
  static constexpr char kName[] = "SR";
  static constexpr auto UIF = bit<Sr>(0, Acc::w0c), CC1IF = bit<Sr>(1, flag(!basic(K))),
                        CC2IF = bit<Sr>(2, flag(two_ch(K))), CC3IF = bit<Sr>(3, flag(gp32(K))),
                        CC4IF = bit<Sr>(4, flag(gp32(K))), COMIF = bit<Sr>(5, flag(adv(K))),
                        TIF = bit<Sr>(6, flag(two_ch(K))), BIF = bit<Sr>(7, flag(adv(K))), NONE8 = bit<Sr>(8, Acc::ro),
                        CC1OF = bit<Sr>(9, flag(!basic(K))), CC2OF = bit<Sr>(10, flag(two_ch(K))),
                        CC3OF = bit<Sr>(11, flag(gp32(K))), CC4OF = bit<Sr>(12, flag(gp32(K))),
                        NONE = bits<Sr>(31, 13, Acc::ro);
  static constexpr auto kFields =
      SIM_FIELDS(UIF, CC1IF, CC2IF, CC3IF, CC4IF, COMIF, TIF, BIF, NONE8, CC1OF, CC2OF, CC3OF, CC4OF, NONE);
};
template <Kind K>
struct Egr : Reg<Egr<K>, 0x14> {  // write-only events
  static constexpr char kName[] = "EGR";
  static constexpr auto UG = bit<Egr>(0, Acc::wo), CC1G = bit<Egr>(1, has(!basic(K), Acc::wo)),
                        CC2G = bit<Egr>(2, has(two_ch(K), Acc::wo)), CC3G = bit<Egr>(3, has(gp32(K), Acc::wo)),
                        CC4G = bit<Egr>(4, has(gp32(K), Acc::wo)), COMG = bit<Egr>(5, has(adv(K), Acc::unimp), "COMG"),
                        TG = bit<Egr>(6, has(two_ch(K), Acc::wo)), BG = bit<Egr>(7, has(adv(K), Acc::unimp), "BG");
  static constexpr auto kFields = SIM_FIELDS(UG, CC1G, CC2G, CC3G, CC4G, COMG, TG, BG);
};
// Output compare mode (the input capture layout of the same bits is not modelled: CCxS != 0).
// Channel pair (1, 2) or (3, 4), named by `names`: `hi` says whether the pair's second channel
// exists.
template <class R>
consteval NamedFields ccmr_fields(std::string_view names, bool hi, bool clear_enable) {
  // The names in the string must come in the order of these twelve fields, with the two separate
  // OCxM[3] bits last.
  return named_fields(names, bits<R>(1, 0, Acc::unimp, "CCxS (input capture)"), bit<R>(2), bit<R>(3), bits<R>(6, 4),
                      bit<R>(7, clear_enable ? Acc::unimp : Acc::rsvd, "OCxCE"),
                      bits<R>(9, 8, hi ? Acc::unimp : Acc::rsvd, "CCxS (input capture)"),
                      bit<R>(10, hi ? Acc::rw : Acc::rsvd), bit<R>(11, hi ? Acc::rw : Acc::rsvd),
                      bits<R>(14, 12, hi ? Acc::rw : Acc::rsvd),
                      bit<R>(15, hi && clear_enable ? Acc::unimp : Acc::rsvd, "OCxCE"),
                      bit<R>(16, Acc::unimp, "OCxM[3] (combined and retriggerable modes)"),
                      bit<R>(24, hi ? Acc::unimp : Acc::rsvd, "OCxM[3] (combined and retriggerable modes)"));
}
template <Kind K>
struct Ccmr1 : Reg<Ccmr1<K>, 0x18> {
  static constexpr char kName[] = "CCMR1";
  static constexpr auto kFields = ccmr_fields<Ccmr1>(
      "CC1S, OC1FE, OC1PE, OC1M, OC1CE, CC2S, OC2FE, OC2PE, OC2M, OC2CE, OC1M_3, OC2M_3", two_ch(K), gp32(K));
};
template <Kind K>
struct Ccmr2 : Reg<Ccmr2<K>, 0x1C> {  // TIM2 only
  static constexpr char kName[] = "CCMR2";
  static constexpr auto kFields = ccmr_fields<Ccmr2>(
      "CC3S, OC3FE, OC3PE, OC3M, OC3CE, CC4S, OC4FE, OC4PE, OC4M, OC4CE, OC3M_3, OC4M_3", true, true);
};
template <Kind K>
struct Ccer : Reg<Ccer<K>, 0x20> {
  static constexpr char kName[] = "CCER";
  static constexpr auto CC1E = bit<Ccer>(0), CC1P = bit<Ccer>(1),
                        CC1NE = bit<Ccer>(2, has(adv(K), Acc::unimp), "CC1NE (complementary output)"),
                        CC1NP = bit<Ccer>(3, Acc::unimp, "CC1NP"), CC2E = bit<Ccer>(4, has(two_ch(K))),
                        CC2P = bit<Ccer>(5, has(two_ch(K))), CC2NP = bit<Ccer>(7, has(two_ch(K), Acc::unimp), "CC2NP"),
                        CC3E = bit<Ccer>(8, has(gp32(K))), CC3P = bit<Ccer>(9, has(gp32(K))),
                        CC3NP = bit<Ccer>(11, has(gp32(K), Acc::unimp), "CC3NP"), CC4E = bit<Ccer>(12, has(gp32(K))),
                        CC4P = bit<Ccer>(13, has(gp32(K))), CC4NP = bit<Ccer>(15, has(gp32(K), Acc::unimp), "CC4NP");
  static constexpr auto kFields =
      SIM_FIELDS(CC1E, CC1P, CC1NE, CC1NP, CC2E, CC2P, CC2NP, CC3E, CC3P, CC3NP, CC4E, CC4P, CC4NP);
};
// TIM2: 32 bits (bit 31 is UIFCPY with UIFREMAP); the others 16, UIFCPY in bit 31.
template <class R>
consteval NamedFields cnt_fields(bool wide) {
  // The wide form has no UIFCPY field of its own, because bit 31 is also a count bit. read_reg()
  // overlays the flag there when UIFREMAP is set.
  if (wide) return named_fields("CNT", bits<R>(31, 0, Acc::model));
  return named_fields("CNT, UIFCPY", bits<R>(15, 0, Acc::model), bit<R>(31, Acc::ro));
}
template <Kind K>
struct Cnt : Reg<Cnt<K>, 0x24> {
  static constexpr char kName[] = "CNT";
  static constexpr auto kFields = cnt_fields<Cnt>(gp32(K));
};
template <Kind K>
struct Psc : Reg<Psc<K>, 0x28> {  // preloaded: in force from the next update event
  static constexpr char kName[] = "PSC";
  static constexpr auto PSC = bits<Psc>(15, 0);
  static constexpr auto kFields = SIM_FIELDS(PSC);
};
template <Kind K>
struct Arr : Reg<Arr<K>, 0x2C, gp32(K) ? 0xFFFF'FFFFu : 0xFFFFu> {
  static constexpr char kName[] = "ARR";
  // The reset value is all ones over this width, and Tim::reset() copies it into s_.arr, so a
  // timer whose ARR is never written counts over its full range.
  static constexpr auto ARR = bits<Arr>(gp32(K) ? 31 : 15, 0);
  static constexpr auto kFields = SIM_FIELDS(ARR);
};
template <Kind K>
struct Rcr : Reg<Rcr<K>, 0x30> {  // TIM15, TIM16
  static constexpr char kName[] = "RCR";
  static constexpr auto REP = bits<Rcr>(7, 0);
  static constexpr auto kFields = SIM_FIELDS(REP);
};
template <Kind K, unsigned N>
struct Ccr : Reg<Ccr<K, N>, 0x30 + 4 * N> {
  // Builds the name at compile time, "CCR1" for N = 1. A single digit is enough as N runs from 1
  // to 4.
  static constexpr char kName[] = {'C', 'C', 'R', static_cast<char>('0' + N), '\0'};
  static constexpr auto CCR = bits<Ccr>(gp32(K) ? 31 : 15, 0);
  static constexpr auto kFields = SIM_FIELDS(CCR);
};
template <Kind K>
struct Bdtr : Reg<Bdtr<K>, 0x44> {  // TIM15, TIM16
  static constexpr char kName[] = "BDTR";
  static constexpr auto DTG = bits<Bdtr>(7, 0, Acc::unimp, "DTG (dead time)"),
                        LOCK = bits<Bdtr>(9, 8, Acc::unimp, "LOCK"), OSSI = bit<Bdtr>(10, Acc::unimp, "OSSI"),
                        OSSR = bit<Bdtr>(11, Acc::unimp, "OSSR"), BKE = bit<Bdtr>(12, Acc::unimp, "BKE (break)"),
                        BKP = bit<Bdtr>(13, Acc::unimp, "BKP"), AOE = bit<Bdtr>(14), MOE = bit<Bdtr>(15),
                        BKF = bits<Bdtr>(19, 16, Acc::unimp, "BKF");
  static constexpr auto kFields = SIM_FIELDS(DTG, LOCK, OSSI, OSSR, BKE, BKP, AOE, MOE, BKF);
};
template <Kind K>
struct Dcr : Reg<Dcr<K>, 0x48> {
  static constexpr char kName[] = "DCR";
  static constexpr auto DBA = bits<Dcr>(4, 0, Acc::unimp, "DBA (DMA burst)"),
                        DBL = bits<Dcr>(12, 8, Acc::unimp, "DBL (DMA burst)");
  static constexpr auto kFields = SIM_FIELDS(DBA, DBL);
};
template <Kind K>
struct Dmar : Reg<Dmar<K>, 0x4C> {
  static constexpr char kName[] = "DMAR";
  static constexpr auto DMAB = bits<Dmar>(gp32(K) ? 31 : 15, 0, Acc::unimp, "DMAR (DMA burst)");
  static constexpr auto kFields = SIM_FIELDS(DMAB);
};
template <Kind K>
struct Or1 : Reg<Or1<K>, 0x50> {  // input remaps
  static constexpr char kName[] = "OR1";
  static constexpr auto RMP = bits<Or1>(gp32(K) ? 3 : K == Kind::Tim15 ? 2 : 1, 0, Acc::unimp, "OR1 (input remap)");
  static constexpr auto kFields = SIM_FIELDS(RMP);
};
template <Kind K>
struct Or2 : Reg<Or2<K>, 0x60> {  // TIM2: ETR source; TIM15, TIM16: break inputs
  static constexpr char kName[] = "OR2";
  static constexpr auto SEL =
      gp32(K) ? bits<Or2>(16, 14, Acc::unimp, "OR2.ETRSEL") : bits<Or2>(11, 0, Acc::unimp, "OR2 (break inputs)");
  static constexpr auto kFields = SIM_FIELDS(SEL);
};

// The tables differ in more than field widths: TIM2 has no RCR or BDTR, and the basic timers have
// no CCMR, CCER or CCR. Model code therefore checks the kind or the channel count before it reads
// those offsets.
constexpr auto kTim2Regs =
    table<Cr1<Kind::General32>, Cr2<Kind::General32>, Smcr<Kind::General32>, Dier<Kind::General32>, Sr<Kind::General32>,
          Egr<Kind::General32>, Ccmr1<Kind::General32>, Ccmr2<Kind::General32>, Ccer<Kind::General32>,
          Cnt<Kind::General32>, Psc<Kind::General32>, Arr<Kind::General32>, Ccr<Kind::General32, 1>,
          Ccr<Kind::General32, 2>, Ccr<Kind::General32, 3>, Ccr<Kind::General32, 4>, Dcr<Kind::General32>,
          Dmar<Kind::General32>, Or1<Kind::General32>, Or2<Kind::General32>>();
constexpr auto kBasicRegs = table<Cr1<Kind::Basic>, Cr2<Kind::Basic>, Dier<Kind::Basic>, Sr<Kind::Basic>,
                                  Egr<Kind::Basic>, Cnt<Kind::Basic>, Psc<Kind::Basic>, Arr<Kind::Basic>>();
constexpr auto kTim15Regs =
    table<Cr1<Kind::Tim15>, Cr2<Kind::Tim15>, Smcr<Kind::Tim15>, Dier<Kind::Tim15>, Sr<Kind::Tim15>, Egr<Kind::Tim15>,
          Ccmr1<Kind::Tim15>, Ccer<Kind::Tim15>, Cnt<Kind::Tim15>, Psc<Kind::Tim15>, Arr<Kind::Tim15>, Rcr<Kind::Tim15>,
          Ccr<Kind::Tim15, 1>, Ccr<Kind::Tim15, 2>, Bdtr<Kind::Tim15>, Dcr<Kind::Tim15>, Dmar<Kind::Tim15>,
          Or1<Kind::Tim15>, Or2<Kind::Tim15>>();
constexpr auto kTim16Regs =
    table<Cr1<Kind::Tim16>, Cr2<Kind::Tim16>, Dier<Kind::Tim16>, Sr<Kind::Tim16>, Egr<Kind::Tim16>, Ccmr1<Kind::Tim16>,
          Ccer<Kind::Tim16>, Cnt<Kind::Tim16>, Psc<Kind::Tim16>, Arr<Kind::Tim16>, Rcr<Kind::Tim16>,
          Ccr<Kind::Tim16, 1>, Bdtr<Kind::Tim16>, Dcr<Kind::Tim16>, Dmar<Kind::Tim16>, Or1<Kind::Tim16>,
          Or2<Kind::Tim16>>();

std::span<const RegDef> table_for(TimKind k) {
  switch (k) {
    case Kind::General32: return kTim2Regs;
    case Kind::Basic: return kBasicRegs;
    case Kind::Tim15: return kTim15Regs;
    case Kind::Tim16: return kTim16Regs;
  }
  // Reached only if k holds a value other than the four enumerators above.
  return kBasicRegs;
}

// The fields the model reads, at the same place in every instance that has them.
using C1 = Cr1<Kind::General32>;
using Ie = Dier<Kind::General32>;
using St = Sr<Kind::General32>;
using Eg = Egr<Kind::General32>;
using Bd = Bdtr<Kind::Tim15>;
constexpr std::uint32_t kCcr1 = 0x34, kCcmr1 = 0x18, kCcmr2 = 0x1C, kCcer = 0x20, kCnt = 0x24, kPsc = 0x28, kArr = 0x2C,
                        kRcr = 0x30;
constexpr std::uint32_t kUifCpy = 1u << 31;
// The output compare modes of OCxM[2:0].
enum Mode : unsigned { kFrozen, kActiveOnMatch, kInactiveOnMatch, kToggle, kForceLow, kForceHigh, kPwm1, kPwm2 };

// Channels are numbered from 1 here, while the arrays in s_ are indexed by ch - 1. Channel 3 has
// its CCR at 0x34 + 8 = 0x3C and its mode in CCMR2 with shift 0; channel 4 shares CCMR2 with shift
// 8.
constexpr std::uint32_t ccr_offset(unsigned ch) { return kCcr1 + 4 * (ch - 1); }
constexpr std::uint32_t ccmr_offset(unsigned ch) { return ch <= 2 ? kCcmr1 : kCcmr2; }
constexpr unsigned ccmr_shift(unsigned ch) { return ((ch - 1) % 2) * 8; }
constexpr std::uint32_t cc_flag(unsigned ch) { return 1u << ch; }  // CCxIF, CCxIE, CCxG

}  // namespace

Tim::Tim(const TimInstance& unit, Scheduler& sched, Diagnostics& diag, IrqLines& irq, const Rcc& rcc)
    : RegisterBlock(unit.name, diag, table_for(unit.kind)), unit_(unit), sched_(sched), irq_(irq), rcc_(rcc) {
  reset();
}

// request and out describe what was last reported outside, so they outlive the reset. update_irq()
// and update_outputs() then compare them with the reset registers and report a drop, for example
// an interrupt line that was still high. Clearing them with the rest would hide that change.
void Tim::reset() {
  events_.clear();
  reset_table();
  const bool request = s_.request;
  const auto out = s_.out;
  s_ = ModelState{};
  s_.request = request;
  s_.out = out;
  s_.arr = reg(kArr);
  s_.hz = clock_hz();
  s_.anchor_time = sched_.now();
  update_irq();
  update_outputs();
}

// A rate of 0 stands for a stopped clock. ticks() and plan() both test for it, which also keeps
// time_of() from dividing by zero.
std::uint64_t Tim::clock_hz() const {
  if (!rcc_.clock_enabled(unit_.clock) || rcc_.in_reset(unit_.clock)) return 0;
  return rcc_.timer_clock_hz(unit_.apb2);
}

// ---- The counter -------------------------------------------------------------------------------

std::uint64_t Tim::ticks(Picos t) const {
  if (!s_.counting || s_.hz == 0 || t <= s_.anchor_time) return 0;
  const unsigned __int128 per = static_cast<unsigned __int128>(s_.psc + 1u) * kPicosPerSecond;
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(t - s_.anchor_time) * s_.hz / per);
}

// The inverse of ticks(), rounded up so that ticks() at the returned time has reached the tick. At
// 48 MHz without prescaling, tick 1 falls at 20833.3 ps: 20834 converts back to 1, but 20833 would
// give 0 and the event would come too early. s_.hz must not be 0.
Picos Tim::time_of(std::uint64_t tick) const {
  const unsigned __int128 num = static_cast<unsigned __int128>(tick) * (s_.psc + 1u) * kPicosPerSecond;
  return s_.anchor_time + static_cast<Picos>((num + s_.hz - 1) / s_.hz);
}

// From a count above ARR the counter runs on to its maximum and wraps without an overflow.
std::uint64_t Tim::first_overflow() const {
  const std::uint64_t c = s_.seg_count, arr = s_.arr;
  if (c <= arr) return arr - c + 1;
  return (static_cast<std::uint64_t>(max_count()) - c + 1) + arr + 1;
}

// Valid only for tick >= seg_tick, as the subtraction is unsigned. Before the first overflow the
// count runs on from seg_count, wrapping at the counter's width; after it the count repeats every
// ARR + 1 ticks. This covers overflows that plan() left unscheduled, so they need no new segment.
std::uint32_t Tim::value_at(std::uint64_t tick) const {
  const std::uint64_t d = tick - s_.seg_tick, first = first_overflow();
  if (d < first) return static_cast<std::uint32_t>((s_.seg_count + d) & max_count());
  return static_cast<std::uint32_t>((d - first) % (static_cast<std::uint64_t>(s_.arr) + 1));
}

// A stopped counter holds seg_count, so the code that stops it must store the count there.
std::uint32_t Tim::counter() const {
  if (!s_.counting) return s_.seg_count;
  return value_at(std::max(ticks(sched_.now()), s_.seg_tick));
}

// The result is strictly later than `after`. With the first overflow at tick 3 and ARR 9, `after`
// = 2 gives 3, while `after` = 3 gives 13.
std::uint64_t Tim::next_overflow(std::uint64_t after) const {
  const std::uint64_t base = s_.seg_tick + first_overflow(), n = static_cast<std::uint64_t>(s_.arr) + 1;
  if (after < base) return base;
  return base + ((after - base) / n + 1) * n;
}

// The first tick after `after` at which the counter holds v (none if it never does).
std::optional<std::uint64_t> Tim::next_match(std::uint32_t v, std::uint64_t after) const {
  const std::uint64_t first = first_overflow(), base = s_.seg_tick + first, n = static_cast<std::uint64_t>(s_.arr) + 1;
  // Distance to v within the opening stretch, modulo the counter's width. A distance of 0 is the
  // count the segment started with and is not a new match, so v is then sought in later periods.
  const std::uint64_t d = (static_cast<std::uint64_t>(v) - s_.seg_count) & max_count();
  if (d > 0 && d < first && s_.seg_tick + d > after) return s_.seg_tick + d;
  // From the first overflow on, the count never exceeds ARR.
  if (v > s_.arr) return std::nullopt;
  // With seg_count 7 at tick 0 and ARR 9, the first overflow is at tick 3, so a value of 8 is met
  // at tick 1 and next at 3 + 8 = 11, then every 10 ticks.
  std::uint64_t t = base + v;
  if (t <= after) t += ((after - t) / n + 1) * n;
  return t;
}

// The count carries on from `count` at `tick`, on the same prescaled clock.
void Tim::start_segment(std::uint64_t tick, std::uint32_t count) {
  s_.seg_tick = tick;
  s_.seg_count = count;
}

// The prescaler starts again from now, at the present clock and prescaler.
void Tim::restart_clock(std::uint32_t count) {
  s_.anchor_time = sched_.now();
  s_.hz = clock_hz();
  start_segment(0, count);
}

// The rate in s_ is still the old one when the count is read, so time up to now is converted at
// the old rate. If the new rate is 0, the counter stays at c until a later change brings the clock
// back.
void Tim::clocks_changed() {
  const std::uint64_t hz = clock_hz();
  if (hz == s_.hz) return;
  // The prescaler's progress within a tick is not carried over.
  const std::uint32_t c = counter();
  restart_clock(c);
  plan();
}

// ---- Events --------------------------------------------------------------------------------------

unsigned Tim::mode(unsigned ch) const { return (reg(ccmr_offset(ch)) >> (ccmr_shift(ch) + 4)) & 7u; }
bool Tim::preload(unsigned ch) const { return (reg(ccmr_offset(ch)) >> (ccmr_shift(ch) + 3)) & 1u; }

// Only meaningful in the two PWM modes, since another mode would be treated as PWM 2. In PWM 1
// with a compare value of 3 and ARR 9, the reference is high for counts 0 to 2, so 3 ticks in 10.
// A compare value of 0 keeps it low, and one above ARR keeps it high for the whole period.
bool Tim::pwm_ref(unsigned ch, std::uint32_t value) const {
  const bool below = value < s_.ccr[ch - 1];
  return mode(ch) == kPwm1 ? below : !below;
}

// The update event: what waits in the preloads comes into force (UDIS = 0), UIF is set unless it
// came from UG with URS, and a one-pulse run ends.
void Tim::update_event(bool from_ug) {
  if (is_set(C1::UDIS)) return;
  s_.arr = reg(kArr);  // with ARPE = 0 the register is already in force
  for (unsigned ch = 1; ch <= unit_.channels; ++ch)
    if (preload(ch)) s_.ccr[ch - 1] = reg(ccr_offset(ch));
  if (adv(unit_.kind)) {
    // RCR = 2 sets rep_left to 2: the next two overflows only count it down, and the third makes
    // the update event.
    s_.rep = reg(kRcr) & 0xFFu;
    s_.rep_left = s_.rep;
    if (is_set(Bd::AOE)) reg(Bd::kOffset) |= Bd::MOE.mask();
  }
  if (!(from_ug && is_set(C1::URS))) reg(St::kOffset) |= St::UIF.mask();
}

// Something can be seen at `tick`: an overflow (and the update event it may make), matches, or
// both (the overflow first, so that a compare value of 0 matches the new period).
void Tim::at_tick(std::uint64_t tick) {
  if (!s_.counting) return;
  // next_overflow() looks strictly past its argument, so asking from tick - 1 tests this very
  // tick.
  const bool overflow = tick == next_overflow(tick - 1);
  std::uint32_t value = value_at(tick);
  if (overflow) {
    value = 0;
    const std::uint32_t psc = s_.psc;
    // The new segment must start before update_event() replaces s_.arr. Otherwise the old
    // segment's ticks would be read with the new period.
    start_segment(tick, 0);
    if (s_.rep_left > 0) {
      --s_.rep_left;
    } else {
      update_event(false);
      // The prescaler loaded from PSC counts from this tick on.
      const std::uint32_t next_psc = reg(kPsc) & 0xFFFFu;
      if (!is_set(C1::UDIS) && next_psc != psc) {
        // time_of() still uses the old prescaler here, so it must run before s_.psc changes. The
        // anchor is the tick's own time rather than the scheduler's, so a late call does not shift
        // the periods that follow.
        s_.anchor_time = time_of(tick);
        s_.psc = next_psc;
        start_segment(0, 0);
      }
      if (!is_set(C1::UDIS) && is_set(C1::OPM)) {
        // The segment was already restarted at 0, so the stopped counter reads 0.
        reg(C1::kOffset) &= ~C1::CEN.mask();
        s_.counting = false;
      }
    }
  }
  // Each channel is checked, not just the one the event was planned for, since several compare
  // values can fall on one tick. The flag is set in the PWM and frozen modes too.
  for (unsigned ch = 1; ch <= unit_.channels; ++ch) {
    if (value != s_.ccr[ch - 1]) continue;
    reg(St::kOffset) |= cc_flag(ch);
    bool& ref = s_.ref[ch - 1];
    switch (mode(ch)) {
      case kActiveOnMatch: ref = true; break;
      case kInactiveOnMatch: ref = false; break;
      case kToggle: ref = !ref; break;
      default: break;
    }
  }
  // Runs after the preloads have been taken over, so the reference at the start of a period
  // already uses the new compare value.
  for (unsigned ch = 1; ch <= unit_.channels; ++ch)
    if (mode(ch) == kPwm1 || mode(ch) == kPwm2) s_.ref[ch - 1] = pwm_ref(ch, value);
  update_outputs();
  update_irq();
  plan();
}

// An overflow can be seen: it sets UIF, loads a preload, ends a one-pulse run, counts a
// repetition, sets MOE, or makes an edge on a driven PWM output.
bool Tim::overflow_matters() const {
  if (!is_set(St::UIF) || is_set(C1::OPM) || s_.rep_left > 0 || s_.rep > 0) return true;
  // A value waiting in ARR or PSC must be taken over at the very next update event, even if UIF is
  // still set.
  if (reg(kArr) != s_.arr || (reg(kPsc) & 0xFFFFu) != s_.psc) return true;
  if (adv(unit_.kind) && ((reg(kRcr) & 0xFFu) != s_.rep || (is_set(Bd::AOE) && !is_set(Bd::MOE)))) return true;
  for (unsigned ch = 1; ch <= unit_.channels; ++ch) {
    if (preload(ch) && reg(ccr_offset(ch)) != s_.ccr[ch - 1]) return true;
    if ((mode(ch) == kPwm1 || mode(ch) == kPwm2) && s_.out[ch - 1].driven) return true;
  }
  return false;
}

// A match can be skipped if its flag is already set and the reference would not visibly change.
// Toggle changes it each time. An undriven PWM channel is skipped, which lets its reference go
// stale until write_reg() or at_tick() works it out again.
bool Tim::match_matters(unsigned ch) const {
  if (!(reg(St::kOffset) & cc_flag(ch))) return true;
  switch (mode(ch)) {
    case kActiveOnMatch: return !s_.ref[ch - 1];
    case kInactiveOnMatch: return s_.ref[ch - 1];
    case kToggle: return true;
    case kPwm1:
    case kPwm2: return s_.out[ch - 1].driven;
    default: return false;
  }
}

// Replaces the pending event with the single earliest tick that matters. One is enough because
// at_tick() plans again when it has run. With the counter stopped or unclocked, or with nothing
// left to see, no event is pending.
void Tim::plan() {
  events_.clear();
  if (!s_.counting || s_.hz == 0) return;
  const std::uint64_t now = std::max(ticks(sched_.now()), s_.seg_tick);
  std::optional<std::uint64_t> next;
  const auto consider = [&](std::optional<std::uint64_t> t) {
    if (t && (!next || *t < *next)) next = t;
  };
  if (overflow_matters()) consider(next_overflow(now));
  for (unsigned ch = 1; ch <= unit_.channels; ++ch)
    if (match_matters(ch)) consider(next_match(s_.ccr[ch - 1], now));
  // The time is held to now or later so that an event is never placed in the past. The tick goes
  // along as the event's argument, so at_tick() works on the exact tick rather than one derived
  // from the time.
  if (next) events_.add(std::max(time_of(*next), sched_.now()), *next);
}

// OCx follows OCxREF (inverted by CCxP) while CCxE is set and, on TIM15 and TIM16, MOE.
void Tim::update_outputs() {
  // Timers without channels have no CCER in their table, so it is not read for them.
  const std::uint32_t ccer = unit_.channels ? reg(kCcer) : 0u;
  const bool moe = !adv(unit_.kind) || is_set(Bd::MOE);
  for (unsigned ch = 1; ch <= unit_.channels; ++ch) {
    const unsigned b = 4 * (ch - 1);
    const bool enabled = moe && ((ccer >> b) & 1u);
    // The enable and polarity bits are four apart per channel: channel 3 uses bits 8 and 9. The
    // inequality inverts the reference when CCxP is set, and an undriven output has level false.
    // The result is stored before output_changed(), which is called only for a real change.
    const Output o{enabled, enabled && (s_.ref[ch - 1] != (((ccer >> (b + 1)) & 1u) != 0))};
    if (o == s_.out[ch - 1]) continue;
    s_.out[ch - 1] = o;
    output_changed(ch);
  }
}

void Tim::update_irq() {
  // 0x1E covers bits 1 to 4, the four capture/compare flags. These bits sit at the same place in
  // SR and DIER, so one AND pairs each flag with its enable.
  const std::uint32_t sources = St::UIF.mask() | 0x1Eu | St::TIF.mask();
  const bool level = (reg(St::kOffset) & reg(Ie::kOffset) & sources) != 0;
  // The line is a level: it stays high until the flags are cleared or disabled, and the controller
  // is told only when it changes.
  if (level == s_.request) return;
  s_.request = level;
  irq_.set_irq_level(unit_.irq, level);
}

// ---- Registers -----------------------------------------------------------------------------------

std::uint32_t Tim::read_reg(std::uint32_t offset, const Access&) {
  switch (offset) {
    case kCnt: {
      const std::uint32_t c = counter();
      if (!is_set(C1::UIFREMAP)) return c;
      return (c & ~kUifCpy) | (is_set(St::UIF) ? kUifCpy : 0u);
    }
    case Eg::kOffset: return 0;
    default: return reg(offset);
  }
}

void Tim::write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) {
  switch (offset) {
    case C1::kOffset: {
      const bool was = is_set(C1::CEN);
      // Read while s_ still describes the old state, because the branches below change s_.counting
      // or the anchor, and with them what counter() returns.
      const std::uint32_t held = counter();
      store(offset, value, a);
      const bool on = is_set(C1::CEN);
      if (on && !was) {
        // Enabling resumes from the held count with a fresh prescaler period. With the clock off,
        // counting stays true but no ticks pass, and clocks_changed() sets the counter going once
        // a clock appears.
        s_.counting = true;
        restart_clock(held);
        if (s_.hz == 0) guest_error("CR1.CEN set with the timer's clock off (RCC enable, or the bus clock stopped)");
      } else if (!on && was) {
        s_.counting = false;
        start_segment(0, held);
      }
      break;
    }
    case St::kOffset: {
      // Writing 0xFFFFFFFE clears UIF alone. Bytes outside the access mask keep their flags. The
      // plan() at the end matters here, as a cleared flag can make an overflow or match worth
      // scheduling again.
      const std::uint32_t clear = St::kFields.clear_on_0 & a.mask & ~value;
      reg(offset) &= ~clear;
      break;
    }
    case Eg::kOffset: {
      const std::uint32_t v = value & a.mask;
      if (v & Eg::UG.mask()) {
        // The counter and the prescaler start again; the update event unless UDIS.
        restart_clock(0);
        update_event(true);
        const std::uint32_t psc = reg(kPsc) & 0xFFFFu;
        // No tick has passed since restart_clock() moved the anchor to now, so the prescaler can
        // change without moving it again.
        if (!is_set(C1::UDIS)) s_.psc = psc;
        for (unsigned ch = 1; ch <= unit_.channels; ++ch)
          if (mode(ch) == kPwm1 || mode(ch) == kPwm2) s_.ref[ch - 1] = pwm_ref(ch, 0);
      }
      // A software event sets only the flag and leaves the output reference alone, unlike a match
      // in at_tick().
      for (unsigned ch = 1; ch <= unit_.channels; ++ch)
        if (v & cc_flag(ch)) reg(St::kOffset) |= cc_flag(ch);
      if (two_ch(unit_.kind) && (v & Eg::TG.mask())) reg(St::kOffset) |= St::TIF.mask();
      break;
    }
    case kCnt: {
      // The prescaler keeps its phase: the count goes on from the value written at the next tick.
      const std::uint32_t v = value & a.mask & (unit_.kind == TimKind::General32 ? ~0u : 0xFFFFu);
      // Bytes outside the access keep the running count: at 0x1234, a write of 0x56 to the low
      // byte gives 0x1256.
      const std::uint32_t c = (counter() & ~a.mask) | v;
      if (s_.counting)
        start_segment(ticks(sched_.now()), c);
      else
        start_segment(0, c);
      break;
    }
    case kArr:
      store(offset, value, a);
      if (!is_set(C1::ARPE)) {
        // The count must be read under the old ARR before it is replaced, since value_at() depends
        // on it. If ARR drops from 9 to 5 while a 16-bit count is 7, the count is now above ARR
        // and runs on to 65535 first, so the overflow is 65535 ticks away.
        const std::uint32_t c = counter();
        s_.arr = reg(kArr);
        start_segment(s_.counting ? ticks(sched_.now()) : 0, c);
      }
      break;
    case kCcmr1:
    case kCcmr2:
    case kCcer:
    case Bd::kOffset:
      store(offset, value, a);
      // Forced levels act at once, without a match. PWM references are worked out afresh because
      // they may be stale: plan() skips the edges of undriven channels, and this write may be the
      // one that drives the pin. The other modes keep the reference they had.
      for (unsigned ch = 1; ch <= unit_.channels; ++ch) {
        switch (mode(ch)) {
          case kForceLow: s_.ref[ch - 1] = false; break;
          case kForceHigh: s_.ref[ch - 1] = true; break;
          case kPwm1:
          case kPwm2: s_.ref[ch - 1] = pwm_ref(ch, counter()); break;
          default: break;
        }
      }
      break;
    default:
      store(offset, value, a);
      for (unsigned ch = 1; ch <= unit_.channels; ++ch) {
        // Without preload a new compare value is in force at once. With it, the value waits in the
        // register for update_event(), and overflow_matters() sees the difference and has that
        // overflow scheduled.
        if (offset != ccr_offset(ch) || preload(ch)) continue;
        s_.ccr[ch - 1] = reg(offset);
        if (mode(ch) == kPwm1 || mode(ch) == kPwm2) s_.ref[ch - 1] = pwm_ref(ch, counter());
      }
      break;
  }
  // Common to every write: enables, flags, modes and values may all have changed, so outputs, the
  // interrupt line and the next event are worked out again. plan() comes last because
  // match_matters() and overflow_matters() read the output state.
  update_outputs();
  update_irq();
  plan();
}

void state_io(StateIo& io, Tim::Output& o) { SIM_STATE_FIELDS(io, o, driven, level); }

void Tim::snapshot(StateIo& io) {
  // The pending event is saved along with the state because its tick counts from anchor_time at
  // the prescaler in force and means nothing without them.
  state_io_registers(io, *this);
  SIM_STATE_FIELDS(io, s_, counting, anchor_time, hz, psc, seg_tick, seg_count, arr, ccr, rep, rep_left, ref, out,
                   request, due);
  io.times(s_.anchor_time);
  io.events(events_);
}

}  // namespace sim
