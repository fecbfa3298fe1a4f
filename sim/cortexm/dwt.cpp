#include "cortexm/dwt.h"

#include "kernel/registers.h"

namespace sim {
namespace {

struct Ctrl : Reg<Ctrl, 0x00> {
  static constexpr char kName[] = "DWT_CTRL";
  // POSTPRESET, POSTINIT, CYCTAP, SYNCTAP, PCSAMPLENA, EXCTRCENA and the event enables are kept as
  // written, without effect; NOPRFCNT and NUMCOMP describe this core (no profiling counters, four
  // comparators).
  static constexpr auto CYCCNTENA = bit(0), POSTPRESET = bits(4, 1), POSTINIT = bits(8, 5), CYCTAP = bit(9),
                        SYNCTAP = bits(11, 10), PCSAMPLENA = bit(12), EXCTRCENA = bit(16), CPIEVTENA = bit(17),
                        EXCEVTENA = bit(18), SLEEPEVTENA = bit(19), LSUEVTENA = bit(20), FOLDEVTENA = bit(21),
                        CYCEVTENA = bit(22), NOPRFCNT = bit(24, Acc::ro), NUMCOMP = bits(31, 28, Acc::ro);
  static constexpr auto kFields = fields(CYCCNTENA, POSTPRESET, POSTINIT, CYCTAP, SYNCTAP, PCSAMPLENA, EXCTRCENA,
                                         CPIEVTENA, EXCEVTENA, SLEEPEVTENA, LSUEVTENA, FOLDEVTENA, CYCEVTENA,
                                         NOPRFCNT, NUMCOMP);
  static constexpr std::uint32_t kFixed = NUMCOMP.put(4) | NOPRFCNT.mask();
};
struct Cyccnt : Reg<Cyccnt, 0x04> {
  static constexpr char kName[] = "DWT_CYCCNT";
  static constexpr auto COUNT = bits(31, 0, Acc::model);
  static constexpr auto kFields = fields(COUNT);
};
// DEMCR: the vector catches and the debug monitor bits are kept; there is no debugger to act on them.
struct DemcrReg : Reg<DemcrReg, 0x00> {
  static constexpr char kName[] = "DEMCR";
  static constexpr auto VC_CORERESET = bit(0), VC_MMERR = bit(4), VC_NOCPERR = bit(5), VC_CHKERR = bit(6),
                        VC_STATERR = bit(7), VC_BUSERR = bit(8), VC_INTERR = bit(9), VC_HARDERR = bit(10),
                        MON_EN = bit(16), MON_PEND = bit(17), MON_STEP = bit(18), MON_REQ = bit(19), TRCENA = bit(24);
  static constexpr auto kFields = fields(VC_CORERESET, VC_MMERR, VC_NOCPERR, VC_CHKERR, VC_STATERR, VC_BUSERR,
                                         VC_INTERR, VC_HARDERR, MON_EN, MON_PEND, MON_STEP, MON_REQ, TRCENA);
};

}  // namespace

Dwt::Dwt(Diagnostics& diag, std::function<std::uint64_t()> cycles) : diag_(diag), cycles_(std::move(cycles)) {}

void Dwt::reset() {
  demcr_value_ = 0;
  ctrl_ = 0;
  count_ = 0;
  since_ = cycles_();
}

bool Dwt::counting() const { return DemcrReg::TRCENA.in(demcr_value_) && Ctrl::CYCCNTENA.in(ctrl_); }

std::uint32_t Dwt::cyccnt() const {
  if (!counting()) return count_;
  return count_ + static_cast<std::uint32_t>(cycles_() - since_);  // wraps at 32 bits, as the counter does
}

void Dwt::settle() {
  count_ = cyccnt();
  since_ = cycles_();
}

std::uint32_t Dwt::read(std::uint32_t offset, unsigned size) {
  const Access a = Access::of(offset, size);
  switch (a.word) {
    case Ctrl::kOffset: return a.extract(ctrl_ | Ctrl::kFixed);
    case Cyccnt::kOffset: return a.extract(cyccnt());
    default:
      diag_.unimplemented("DWT", strprintf("register read at 0x%08x (only CTRL and CYCCNT are modelled)", kBase + offset));
      return 0;
  }
}

void Dwt::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Access a = Access::of(offset, size);
  const std::uint32_t placed = a.place(value);
  switch (a.word) {
    case Ctrl::kOffset:
      settle();
      ctrl_ = a.merge(ctrl_, placed, Ctrl::kFields.writable);
      return;
    case Cyccnt::kOffset:
      settle();
      count_ = a.merge(count_, placed, Cyccnt::COUNT.mask());
      return;
    default:
      diag_.unimplemented("DWT", strprintf("register write of 0x%08x at 0x%08x (only CTRL and CYCCNT are modelled)",
                                           value, kBase + offset));
      return;
  }
}

std::uint32_t Dwt::Demcr::read(std::uint32_t offset, unsigned size) {
  return Access::of(offset, size).extract(dwt_.demcr_value_);
}

void Dwt::Demcr::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Access a = Access::of(offset, size);
  dwt_.settle();
  dwt_.demcr_value_ = a.merge(dwt_.demcr_value_, a.place(value), DemcrReg::kFields.writable);
}

}  // namespace sim
