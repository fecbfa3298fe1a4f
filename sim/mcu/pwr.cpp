#include "mcu/pwr.h"

namespace sim {
namespace {

// ---- Register map (RM0394 section 5.4) -------------------------------------------------------
struct Cr1 : Reg<Cr1, 0x00, 0x0000'0200> {  // VOS = range 1
  static constexpr char kName[] = "CR1";
  // LPR: the 2 MHz clock limit of low-power run is not checked; LPMS: WFI with SLEEPDEEP does not stop.
  static constexpr auto LPMS = bits(2, 0, Acc::unimp, "LPMS"), DBP = bit(8), VOS = bits(10, 9),
                        LPR = bit(14, Acc::unimp, "LPR"), RES0 = bits(7, 3, Acc::rsvd), RES1 = bits(13, 11, Acc::rsvd),
                        RES2 = bits(31, 15, Acc::rsvd);
  static constexpr auto kFields = SIM_FIELDS(LPMS, DBP, VOS, LPR, RES0, RES1, RES2);
};
struct Cr2 : Reg<Cr2, 0x04> {
  static constexpr char kName[] = "CR2";
  static constexpr auto PVDE = bit(0), PLS = bits(3, 1), PVME = bits(7, 4), USV = bit(10);
  static constexpr auto kFields = SIM_FIELDS(PVDE, PLS, PVME, USV);
};
struct Cr3 : Reg<Cr3, 0x08, 0x0000'8000> {  // EIWUL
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
struct Sr1 : Reg<Sr1, 0x10> {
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

Pwr::Pwr(Scheduler& sched, Diagnostics& diag) : RegisterBlock("PWR", diag, kRegs), sched_(sched) { reset(); }

void Pwr::reset() {
  sched_.cancel(vos_event_);
  s_.vos_due.reset();
  s_.vosf = false;
  const unsigned before = field(Cr1::VOS);
  reset_table();
  if (before != field(Cr1::VOS)) vos_changed();
}

unsigned Pwr::vos_range() const { return field(Cr1::VOS); }
bool Pwr::backup_writable() const { return is_set(Cr1::DBP); }

std::uint32_t Pwr::read_reg(std::uint32_t offset, const Access&) {
  switch (offset) {
    case Sr2::kOffset: return Sr2::VOSF.put(s_.vosf) | Sr2::REGLPF.put(is_set(Cr1::LPR));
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
        v = Cr1::VOS.with(v, Cr1::VOS.get(old));
      }
      reg<Cr1>() = v;
      if (Cr1::VOS.get(v) != Cr1::VOS.get(old)) {
        s_.vosf = true;
        sched_.cancel(vos_event_);
        s_.vos_due = sched_.now() + kVosSettle;
        vos_event_ = sched_.after(kVosSettle, [this] { vos_settled(); });
        vos_changed();
      }
      break;
    }
    case Sr1::kOffset:
    case Sr2::kOffset: warn_once("ro", strprintf("write to read-only %s", reg_name(offset))); break;
    case Scr::kOffset: reg<Sr1>() &= ~((value & a.mask) & Scr::kFields.write_only); break;
    default: store(offset, value, a); break;
  }
}

void Pwr::snapshot(StateIo& io) {
  state_io_registers(io, *this);
  SIM_STATE_FIELDS(io, s_, vosf, vos_due);
  io.event(sched_, vos_event_, [this] { vos_settled(); });
}

}  // namespace sim
