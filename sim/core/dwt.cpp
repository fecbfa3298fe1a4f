#include "core/dwt.h"

#include "core/reg_field.h"

namespace sim {
namespace {

namespace reg {
constexpr std::uint32_t CTRL = 0x00;
constexpr std::uint32_t CYCCNT = 0x04;
}  // namespace reg

namespace ctrl {
constexpr Field CYCCNTENA = bit(0);
constexpr Field NOPRFCNT = bit(24);  // the profiling counters are not there
constexpr Field NUMCOMP{28, 4};
// POSTPRESET[4:1], POSTINIT[8:5], CYCTAP 9, SYNCTAP[11:10], PCSAMPLENA 12, EXCTRCENA 16,
// CPIEVTENA 17 .. CYCEVTENA 22: kept as written, without effect.
constexpr std::uint32_t kWritable = 0x007F'1FFF;
constexpr std::uint32_t kFixed = NUMCOMP.put(4) | NOPRFCNT.mask();
}  // namespace ctrl

namespace demcr {
constexpr Field TRCENA = bit(24);
// VC_* vector catch [10:0], MON_* [19:16]: kept, no debugger to act on them.
constexpr std::uint32_t kWritable = 0x010F'07F1;
}  // namespace demcr

}  // namespace

Dwt::Dwt(Diagnostics& diag, std::function<std::uint64_t()> cycles) : diag_(diag), cycles_(std::move(cycles)) {}

void Dwt::reset() {
  demcr_value_ = 0;
  ctrl_ = 0;
  count_ = 0;
  since_ = cycles_();
}

bool Dwt::counting() const { return demcr::TRCENA.in(demcr_value_) && ctrl::CYCCNTENA.in(ctrl_); }

std::uint32_t Dwt::cyccnt() const {
  if (!counting()) return count_;
  // With count_ at 0xFFFFFFF0 and 0x20 cycles gone by, this gives 0x10.
  return count_ + static_cast<std::uint32_t>(cycles_() - since_);  // wraps at 32 bits, as the counter does
}

void Dwt::settle() {
  // cyccnt() needs the old since_; moving since_ first would lose the cycles run up to now.
  count_ = cyccnt();
  since_ = cycles_();
}

std::uint32_t Dwt::read(std::uint32_t offset, unsigned size) {
  switch (offset & ~3u) {
    case reg::CTRL: return lanes_of(ctrl_ | ctrl::kFixed, offset, size);
    case reg::CYCCNT: return lanes_of(cyccnt(), offset, size);
    default:
      diag_.unimplemented("DWT", strprintf("register read at 0x%08x (only CTRL and CYCCNT are modelled)", kBase + offset));
      return 0;
  }
}

void Dwt::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const WordAccess w = word_access(offset, value, size);
  switch (w.word_offset) {
    case reg::CTRL: {
      settle();
      const std::uint32_t m = w.lanes & ctrl::kWritable;
      ctrl_ = (ctrl_ & ~m) | (w.value & m);
      return;
    }
    case reg::CYCCNT:
      settle();
      count_ = (count_ & ~w.lanes) | w.value;
      return;
    default:
      diag_.unimplemented("DWT", strprintf("register write of 0x%08x at 0x%08x (only CTRL and CYCCNT are modelled)",
                                           value, kBase + offset));
      return;
  }
}

std::uint32_t Dwt::Demcr::read(std::uint32_t offset, unsigned size) { return lanes_of(dwt_.demcr_value_, offset, size); }

void Dwt::Demcr::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const WordAccess w = word_access(offset, value, size);
  dwt_.settle();
  const std::uint32_t m = w.lanes & demcr::kWritable;
  dwt_.demcr_value_ = (dwt_.demcr_value_ & ~m) | (w.value & m);
}

}  // namespace sim
