/*
 * Models the DWT cycle counter without ticking it: the count is stored with the cycle time at
 * which it was true, and a read adds the cycles passed since. It advances only while both
 * CYCCNTENA in CTRL and TRCENA in DEMCR are set, two bits that sit in separate register blocks. A
 * write to any of the three registers therefore settles the count first, under the old enables,
 * and only then stores the new value.
 */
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
  static constexpr auto kFields =
      SIM_FIELDS(CYCCNTENA, POSTPRESET, POSTINIT, CYCTAP, SYNCTAP, PCSAMPLENA, EXCTRCENA, CPIEVTENA, EXCEVTENA,
                 SLEEPEVTENA, LSUEVTENA, FOLDEVTENA, CYCEVTENA, NOPRFCNT, NUMCOMP);
  // Bits a read of CTRL shows whatever was written: 4 in NUMCOMP and the NOPRFCNT bit give
  // 0x41000000.
  static constexpr std::uint32_t kFixed = NUMCOMP.put(4) | NOPRFCNT.mask();
};
struct Cyccnt : Reg<Cyccnt, 0x04> {
  static constexpr char kName[] = "DWT_CYCCNT";
  static constexpr auto COUNT = bits(31, 0, Acc::model);
  static constexpr auto kFields = SIM_FIELDS(COUNT);
};
constexpr auto kTable = table<Ctrl, Cyccnt>();
// DEMCR: the vector catches and the debug monitor bits are kept; there is no debugger to act on them.
struct DemcrReg : Reg<DemcrReg, 0x00> {
  static constexpr char kName[] = "DEMCR";
  static constexpr auto VC_CORERESET = bit(0), VC_MMERR = bit(4), VC_NOCPERR = bit(5), VC_CHKERR = bit(6),
                        VC_STATERR = bit(7), VC_BUSERR = bit(8), VC_INTERR = bit(9), VC_HARDERR = bit(10),
                        MON_EN = bit(16), MON_PEND = bit(17), MON_STEP = bit(18), MON_REQ = bit(19), TRCENA = bit(24);
  static constexpr auto kFields = SIM_FIELDS(VC_CORERESET, VC_MMERR, VC_NOCPERR, VC_CHKERR, VC_STATERR, VC_BUSERR,
                                             VC_INTERR, VC_HARDERR, MON_EN, MON_PEND, MON_STEP, MON_REQ, TRCENA);
};
constexpr auto kDemcrTable = table<DemcrReg>();

}  // namespace

Dwt::Dwt(Diagnostics& diag, std::function<std::uint64_t()> cycles)
    : RegisterBlock("DWT", diag, kTable), cycles_(std::move(cycles)), demcr_(*this, diag) {}

void Dwt::reset() {
  reset_table();
  demcr_.reset();
  s_.count = 0;
  s_.since = cycles_();
}

bool Dwt::counting() const { return demcr_.trace_enabled() && is_set(Ctrl::CYCCNTENA); }

// The 64-bit difference is cut to 32 bits before the addition, which stays right however long ago
// the count was settled: 0xFFFFFFF0 with 0x20 cycles passed reads 0x10.
std::uint32_t Dwt::cyccnt() const {
  if (!counting()) return s_.count;
  return s_.count + static_cast<std::uint32_t>(cycles_() - s_.since);  // wraps at 32 bits, as the counter does
}

// Must run before either enable changes. While counting, it folds the elapsed cycles into the
// count; while stopped, it only moves the start time up, so the stopped stretch is not counted
// once the counter is enabled. The count is taken first because cyccnt() still needs the old start
// time.
void Dwt::settle() {
  s_.count = cyccnt();
  s_.since = cycles_();
}

std::uint32_t Dwt::read_reg(std::uint32_t offset, const Access&) {
  return offset == Ctrl::kOffset ? reg<Ctrl>() | Ctrl::kFixed : cyccnt();
}

void Dwt::write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) {
  settle();
  if (offset == Ctrl::kOffset)
    store(offset, value, a);
  else
    s_.count = a.merge(s_.count, value, Cyccnt::COUNT.mask());
}

std::uint32_t Dwt::unmapped_read(std::uint32_t offset, unsigned) {
  diag_.unimplemented("DWT", strprintf("register read at 0x%08x (only CTRL and CYCCNT are modelled)", kBase + offset));
  return 0;
}

void Dwt::unmapped_write(std::uint32_t offset, std::uint32_t value, unsigned) {
  diag_.unimplemented("DWT", strprintf("register write of 0x%08x at 0x%08x (only CTRL and CYCCNT are modelled)", value,
                                       kBase + offset));
}

Dwt::Demcr::Demcr(Dwt& dwt, Diagnostics& diag) : RegisterBlock("DEMCR", diag, kDemcrTable), dwt_(dwt) {}

bool Dwt::Demcr::trace_enabled() const { return is_set(DemcrReg::TRCENA); }

void Dwt::Demcr::write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) {
  dwt_.settle();
  store(offset, value, a);
}

// The count and its start time mean something only as a pair, and whether time is added to them
// depends on both register blocks, so all of these go into the state together.
void Dwt::snapshot(StateIo& io) {
  state_io_registers(io, *this);
  state_io_registers(io, demcr_);
  SIM_STATE_FIELDS(io, s_, count, since);
}

}  // namespace sim
