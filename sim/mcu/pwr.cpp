/*
 * Models the power controller: it keeps the power mode and the regulator state, and leaves the
 * consequences to mode_changed, vos_changed and leaving. core_sleep() turns the core's sleep state
 * and CR1.LPMS into a mode. A Stop mode is left in two moves, exti_wakeup() giving the delay and
 * stop_left() making the change, while Standby and Shutdown end through wake_standby(), which
 * records the cause in SR1 and announces the restart. Writes to CR1 also start settling times,
 * which end in scheduler events.
 */
#include "mcu/pwr.h"

namespace sim {
namespace {

// ---- Register map (RM0394 section 5.4) -------------------------------------------------------
struct Cr1 : Reg<Cr1, 0x00, 0x0000'0200> {  // VOS = range 1
  static constexpr char kName[] = "CR1";
  static constexpr auto LPMS = bits(2, 0), DBP = bit(8), VOS = bits(10, 9), LPR = bit(14), RES0 = bits(7, 3, Acc::rsvd),
                        RES1 = bits(13, 11, Acc::rsvd), RES2 = bits(31, 15, Acc::rsvd);
  static constexpr auto kFields = SIM_FIELDS(LPMS, DBP, VOS, LPR, RES0, RES1, RES2);
};
struct Cr2 : Reg<Cr2, 0x04> {
  static constexpr char kName[] = "CR2";
  static constexpr auto PVDE = bit(0), PLS = bits(3, 1), PVME = bits(7, 4), USV = bit(10);
  static constexpr auto kFields = SIM_FIELDS(PVDE, PLS, PVME, USV);
};
struct Cr3 : Reg<Cr3, 0x08, 0x0000'8000> {  // EIWUL; kept when Standby is left
  static constexpr char kName[] = "CR3";
  static constexpr auto EWUP = bits(4, 0), RRS = bit(8), APC = bit(10, Acc::unimp, "APC"),
                        EIWUL = bit(15);  // APC: Standby pulls
  static constexpr auto kFields = SIM_FIELDS(EWUP, RRS, APC, EIWUL);
};
struct Cr4 : Reg<Cr4, 0x0C> {
  static constexpr char kName[] = "CR4";
  static constexpr auto WP = bits(4, 0), VBE = bit(8), VBRS = bit(9);
  static constexpr auto kFields = SIM_FIELDS(WP, VBE, VBRS);
};
struct Sr1 : Reg<Sr1, 0x10> {  // kept when Standby is left; cleared through SCR
  static constexpr char kName[] = "SR1";
  static constexpr auto WUF = bits(4, 0, Acc::ro), SBF = bit(8, Acc::ro), WUFI = bit(15, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(WUF, SBF, WUFI);
};
struct Sr2 : Reg<Sr2, 0x14> {
  static constexpr char kName[] = "SR2";
  static constexpr auto REGLPS = bit(8, Acc::ro), REGLPF = bit(9, Acc::ro), VOSF = bit(10, Acc::ro),
                        PVDO = bit(11, Acc::ro), PVMO = bits(15, 12, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(REGLPS, REGLPF, VOSF, PVDO, PVMO);
};
struct Scr : Reg<Scr, 0x18> {  // clears the flags of SR1
  static constexpr char kName[] = "SCR";
  static constexpr auto CWUF = bits(4, 0, Acc::wo), CSBF = bit(8, Acc::wo);
  static constexpr auto kFields = SIM_FIELDS(CWUF, CSBF);
};
// Pull-up and pull-down control, one bit per pin of the port (port H: PH0, PH1, PH3). Port H's
// pair is at 0x58/0x5C; 0x38 to 0x54 are ports D to G's, which this part lacks.
struct Pucra : Reg<Pucra, 0x20> {
  static constexpr char kName[] = "PUCRA";
  static constexpr auto P = bits(15, 0);
  static constexpr auto kFields = SIM_FIELDS(P);
};
struct Pdcra : Reg<Pdcra, 0x24> {
  static constexpr char kName[] = "PDCRA";
  static constexpr auto P = bits(15, 0);
  static constexpr auto kFields = SIM_FIELDS(P);
};
struct Pucrb : Reg<Pucrb, 0x28> {
  static constexpr char kName[] = "PUCRB";
  static constexpr auto P = bits(15, 0);
  static constexpr auto kFields = SIM_FIELDS(P);
};
struct Pdcrb : Reg<Pdcrb, 0x2C> {
  static constexpr char kName[] = "PDCRB";
  static constexpr auto P = bits(15, 0);
  static constexpr auto kFields = SIM_FIELDS(P);
};
struct Pucrc : Reg<Pucrc, 0x30> {
  static constexpr char kName[] = "PUCRC";
  static constexpr auto P = bits(15, 0);
  static constexpr auto kFields = SIM_FIELDS(P);
};
struct Pdcrc : Reg<Pdcrc, 0x34> {
  static constexpr char kName[] = "PDCRC";
  static constexpr auto P = bits(15, 0);
  static constexpr auto kFields = SIM_FIELDS(P);
};
struct Pucrh : Reg<Pucrh, 0x58> {
  static constexpr char kName[] = "PUCRH";
  static constexpr auto P0 = bit(0), P1 = bit(1), P3 = bit(3);
  static constexpr auto kFields = SIM_FIELDS(P0, P1, P3);
};
struct Pdcrh : Reg<Pdcrh, 0x5C> {
  static constexpr char kName[] = "PDCRH";
  static constexpr auto P0 = bit(0), P1 = bit(1), P3 = bit(3);
  static constexpr auto kFields = SIM_FIELDS(P0, P1, P3);
};

constexpr auto kRegs =
    table<Cr1, Cr2, Cr3, Cr4, Sr1, Sr2, Scr, Pucra, Pdcra, Pucrb, Pdcrb, Pucrc, Pdcrc, Pucrh, Pdcrh>();

}  // namespace

std::string_view power_mode_name(PowerMode m) {
  switch (m) {
    case PowerMode::Run: return "run";
    case PowerMode::Sleep: return "sleep";
    case PowerMode::Stop0: return "stop 0";
    case PowerMode::Stop1: return "stop 1";
    case PowerMode::Stop2: return "stop 2";
    case PowerMode::Standby: return "standby";
    case PowerMode::Shutdown: return "shutdown";
  }
  return "?";
}

Pwr::Pwr(Scheduler& sched, Diagnostics& diag) : RegisterBlock("PWR", diag, kRegs), sched_(sched) { reset(); }

void Pwr::reset() {
  // Cancelled first, so a settling begun before the reset cannot end after it.
  sched_.cancel(vos_event_);
  sched_.cancel(reglpf_event_);
  s_.vos_due.reset();
  s_.reglpf_due.reset();
  s_.vosf = false;
  s_.reglpf = false;
  // Both are read ahead of reset_table(), which puts VOS back to 1 and clears LPR; vos_changed()
  // follows if either was different. The pin levels in wkup_level are not touched, so a pin held
  // high across the reset makes no false edge later.
  const unsigned before = field(Cr1::VOS);
  const bool lpr = is_set(Cr1::LPR);
  reset_table();
  set_mode(PowerMode::Run);
  if (before != field(Cr1::VOS) || lpr) vos_changed();
}

// reset() would wipe these registers, so their raw values are carried round it. CR1 and CR2 are
// not in the list and return to their reset values. Writing through reg() also restores SR1, which
// write_reg() treats as read-only.
void Pwr::standby_exit_reset() {
  const std::uint32_t kept[] = {Cr3::kOffset,   Cr4::kOffset,   Sr1::kOffset,   Pucra::kOffset,
                                Pdcra::kOffset, Pucrb::kOffset, Pdcrb::kOffset, Pucrc::kOffset,
                                Pdcrc::kOffset, Pucrh::kOffset, Pdcrh::kOffset};
  std::uint32_t values[std::size(kept)];
  for (std::size_t i = 0; i < std::size(kept); ++i) values[i] = reg(kept[i]);
  reset();
  for (std::size_t i = 0; i < std::size(kept); ++i) reg(kept[i]) = values[i];
}

// Gives 1 or 2: the reset value 0x200 means 1, and write_reg() turns down 0 and 3.
unsigned Pwr::vos_range() const { return field(Cr1::VOS); }
bool Pwr::backup_writable() const { return is_set(Cr1::DBP); }
bool Pwr::low_power_run() const { return is_set(Cr1::LPR); }
bool Pwr::sram2_retained() const { return is_set(Cr3::RRS); }

void Pwr::set_mode(PowerMode m) {
  // A repeated mode is not announced. s_.mode is set before mode_changed(), so the new mode is in
  // place when it is told.
  if (m == s_.mode) return;
  s_.mode = m;
  mode_changed(m);
}

// ---- Low-power modes ---------------------------------------------------------------------------

void Pwr::core_sleep(bool sleeping, bool deep) {
  if (!sleeping) {
    set_mode(PowerMode::Run);
    return;
  }
  if (!deep) {
    set_mode(PowerMode::Sleep);  // low-power sleep with LPR
    return;
  }
  // Indexed by the 3 bits of LPMS, so eight entries cover the range; 4 to 7 mean Shutdown.
  static constexpr PowerMode kByLpms[] = {PowerMode::Stop0,    PowerMode::Stop1,    PowerMode::Stop2,
                                          PowerMode::Standby,  PowerMode::Shutdown, PowerMode::Shutdown,
                                          PowerMode::Shutdown, PowerMode::Shutdown};
  const PowerMode m = kByLpms[field(Cr1::LPMS)];
  // Set before the check below, as wake_standby() takes the mode being left from s_.mode.
  set_mode(m);
  // A wake-up flag still set with its pin enabled: Standby and Shutdown are left at once.
  if ((m == PowerMode::Standby || m == PowerMode::Shutdown) && (field(Sr1::WUF) & field(Cr3::EWUP)) != 0) {
    warn_once("wuf",
              "Standby or Shutdown entered with a wake-up flag set (SR1.WUFx, clear it through SCR): left at once",
              Category::Info);
    wake_standby(0);
  }
}

Picos Pwr::wake_time(PowerMode m, bool hsi) const {
  // Added for the Stop modes alone; Standby and Shutdown have fixed times.
  const Picos extra = hsi ? kWakeHsiExtra : 0;
  switch (m) {
    case PowerMode::Stop0: return kWakeStop0 + extra;
    case PowerMode::Stop1: return kWakeStop1 + extra;
    case PowerMode::Stop2: return kWakeStop2 + extra;
    case PowerMode::Standby: return kWakeStandby;
    case PowerMode::Shutdown: return kWakeShutdown;
    default: return 0;
  }
}

// Gives the delay and leaves the mode alone; no value means the chip is not in a Stop mode.
std::optional<Picos> Pwr::exti_wakeup(bool hsi) {
  if (s_.mode != PowerMode::Stop0 && s_.mode != PowerMode::Stop1 && s_.mode != PowerMode::Stop2) return std::nullopt;
  return wake_time(s_.mode, hsi);
}

// Goes to Sleep, not Run: the core counts as asleep until core_sleep() reports it awake. Outside
// the Stop modes the call has no effect.
void Pwr::stop_left() {
  if (s_.mode == PowerMode::Stop0 || s_.mode == PowerMode::Stop1 || s_.mode == PowerMode::Stop2)
    set_mode(PowerMode::Sleep);
}

void Pwr::wakeup_pin(unsigned n, bool level) {
  if (n < 1 || n > 5) return;
  const bool was = s_.wkup_level[n - 1];
  // Stored in all modes, so that the first edge in Standby is judged against the pin's last level.
  // Pins count from 1 and the array from 0: pin 3 is index 2 and bit 0x4.
  s_.wkup_level[n - 1] = level;
  if (was == level || (s_.mode != PowerMode::Standby && s_.mode != PowerMode::Shutdown)) return;
  const std::uint32_t bit = 1u << (n - 1);
  if (!(field(Cr3::EWUP) & bit)) return;
  const bool falling = (field(Cr4::WP) & bit) != 0;
  // A set WP bit picks the falling edge, so level 0 wakes; with the bit clear, level 1 does.
  if (level != falling) wake_standby(bit);
}

void Pwr::rtc_event() {
  if ((s_.mode != PowerMode::Standby && s_.mode != PowerMode::Shutdown) || !is_set(Cr3::EIWUL)) return;
  wake_standby(Sr1::WUFI.mask());
}

// SR1 tells why; the chip restarts through a reset (the part and the board carry it out).
void Pwr::wake_standby(std::uint32_t flags) {
  const PowerMode from = s_.mode;
  // SR1 is among the registers standby_exit_reset() keeps, so the cause set here can still be read
  // after the restart. SBF marks Standby and is not set for Shutdown. The mode stays as it is
  // until a reset sets Run.
  reg<Sr1>() |= flags & (Sr1::WUF.mask() | Sr1::WUFI.mask());
  if (from == PowerMode::Standby) reg<Sr1>() |= Sr1::SBF.mask();
  leaving(from, wake_time(from, false));
}

std::uint32_t Pwr::read_reg(std::uint32_t offset, const Access&) {
  switch (offset) {
    // VOSF and REGLPF are held in the state because they change with time; the other SR2 bits read
    // as 0.
    case Sr2::kOffset: return Sr2::VOSF.put(s_.vosf) | Sr2::REGLPF.put(s_.reglpf);
    case Scr::kOffset: return 0;
    default: return reg(offset);
  }
}

void Pwr::write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) {
  switch (offset) {
    case Cr1::kOffset: {
      const std::uint32_t old = reg<Cr1>();
      std::uint32_t v = merged<Cr1>(value, a);
      const unsigned vos = Cr1::VOS.get(v);
      if (vos == 0 || vos == 3) {
        guest_error(strprintf("CR1.VOS = %u is not allowed; write to VOS ignored", vos));
        // A refused VOS keeps the old range, and the other fields of the write still apply.
        v = Cr1::VOS.with(v, Cr1::VOS.get(old));
      }
      if (Cr1::LPR.in(v) && !Cr1::LPR.in(old)) {
        const std::uint64_t hz = system_hz_ ? system_hz_() : 0;
        if (hz > kLowPowerRunMaxHz)
          guest_error(strprintf("CR1.LPR set with the system clock at %llu Hz: low-power run allows 2 MHz at most",
                                static_cast<unsigned long long>(hz)));
        if (Cr1::VOS.get(v) != 2) warn_once("lpr-range", "CR1.LPR set in voltage range 1: low-power run is in range 2");
        // LPR can be set again while the main regulator is settling; the pending event would then
        // clear REGLPF with LPR at 1.
        sched_.cancel(reglpf_event_);
        s_.reglpf_due.reset();
        s_.reglpf = true;
      }
      if (!Cr1::LPR.in(v) && Cr1::LPR.in(old)) {
        // Back to the main regulator: REGLPF clears once it is ready.
        s_.reglpf_due = sched_.now() + kRegulatorSettle;
        reglpf_event_ = sched_.after(kRegulatorSettle, [this] { regulator_settled(); });
      }
      // Stored ahead of vos_changed(), so that vos_range() and low_power_run() already give the
      // new values.
      reg<Cr1>() = v;
      // This condition and the next exclude each other: a write that changes both LPR and VOS
      // calls vos_changed() once, in the branch below.
      if (Cr1::LPR.in(v) != Cr1::LPR.in(old) && Cr1::VOS.get(v) == Cr1::VOS.get(old)) vos_changed();
      if (Cr1::VOS.get(v) != Cr1::VOS.get(old)) {
        s_.vosf = true;
        // A further range change restarts the wait, so it runs from the last one.
        sched_.cancel(vos_event_);
        s_.vos_due = sched_.now() + kVosSettle;
        vos_event_ = sched_.after(kVosSettle, [this] { vos_settled(); });
        vos_changed();
      }
      break;
    }
    case Sr1::kOffset:
    case Sr2::kOffset: warn_once("ro", strprintf("write to read-only %s", reg_name(offset))); break;
    // CWUF and CSBF stand at the same bits as WUF and SBF, so the mask applies to SR1 directly:
    // writing 0x101 clears the first wake-up flag and SBF. WUFI has no bit here and stays.
    case Scr::kOffset: reg<Sr1>() &= ~((value & a.mask) & Scr::kFields.write_only); break;
    default: store(offset, value, a); break;
  }
}

void Pwr::snapshot(StateIo& io) {
  state_io_registers(io, *this);
  SIM_STATE_FIELDS(io, s_, vosf, vos_due, reglpf_due, reglpf, mode, wkup_level);
  io.times(s_.vos_due, s_.reglpf_due);
  // The callbacks are given anew here, so both settling events can be tied to their handlers
  // again.
  io.event(sched_, vos_event_, [this] { vos_settled(); });
  io.event(sched_, reglpf_event_, [this] { regulator_settled(); });
}

}  // namespace sim
