/*
 * Answers the guest's reads and writes of the system control block. State that the interrupt
 * controller model owns (pending, active, enable and priority bits) is assembled from nvic_ on
 * each read and passed on to it on a write, so no second copy can go stale; the remaining
 * registers live in the table of RegisterBlock. Hooks supply the current exception number and
 * carry out a system reset. FPU access follows from CPACR and is announced at reset, on a CPACR
 * write and after a snapshot load.
 */
#include "cortexm/scb.h"

#include "kernel/registers.h"

namespace sim {
namespace {

using Cpuid = Scb::Cpuid;
using Icsr = Scb::Icsr;
using Vtor = Scb::Vtor;
using Aircr = Scb::Aircr;
using Scr = Scb::Scr;
using Ccr = Scb::Ccr;
using Shpr1 = Scb::Shpr1;
using Shpr2 = Scb::Shpr2;
using Shpr3 = Scb::Shpr3;
using Shcsr = Scb::Shcsr;
using Mmfar = Scb::Mmfar;
using Bfar = Scb::Bfar;
using Afsr = Scb::Afsr;
using Cpacr = Scb::Cpacr;

// Built from the same three lists that shcsr() and write_shcsr() walk, so the field set and the
// handling cannot disagree about which bits exist.
constexpr FieldSet shcsr_fields() {
  FieldSet s;
  for (auto b : Shcsr::kActive) s.add(sim::bit<Shcsr>(b.bit, Acc::model));
  for (auto b : Shcsr::kPended) s.add(sim::bit<Shcsr>(b.bit, Acc::model));
  for (auto b : Shcsr::kEnable) s.add(sim::bit<Shcsr>(b.bit, Acc::model));
  return s;
}
}  // namespace

// A static member of Scb cannot be defined inside the unnamed namespace, hence the break between
// the two.
constexpr FieldSet Scb::Shcsr::kFields = shcsr_fields();

namespace {

constexpr auto kTable =
    table<Cpuid, Icsr, Vtor, Aircr, Scr, Ccr, Shpr1, Shpr2, Shpr3, Shcsr, Cfsr, Hfsr, Mmfar, Bfar, Afsr, Cpacr>();

// SHPR n covers exceptions 4n+4 .. 4n+7 (n = 0, 1, 2); these bytes exist.
constexpr bool shpr_byte_exists(unsigned e) {
  // For n = 2 the exceptions are 12 to 15 and 13 is absent: byte 1 of SHPR3 reads as 0 and drops
  // writes.
  return e == exc::kMemManage || e == exc::kBusFault || e == exc::kUsageFault || e == exc::kSVCall ||
         e == exc::kDebugMonitor || e == exc::kPendSV || e == exc::kSysTick;
}

}  // namespace

// The body already calls cpacr_changed through reset(), so whatever that hook touches must exist
// before the Scb is built.
Scb::Scb(Nvic& nvic, Diagnostics& diag, Hooks hooks)
    : RegisterBlock("SCB", diag, kTable), nvic_(nvic), hooks_(std::move(hooks)) {
  reset();
}

void Scb::reset() {
  // The table goes first, because fpu_accessible() reads CPACR from it.
  reset_table();
  if (hooks_.cpacr_changed) hooks_.cpacr_changed(fpu_accessible());
}

// The key reads back as kReadKey, not as the kWriteKey a write must carry, so software has to
// replace it before writing a read value back.
std::uint32_t Scb::aircr() const {
  return Aircr::VECTKEY.put(Aircr::kReadKey) | Aircr::PRIGROUP.put(nvic_.priority_grouping());
}

bool Scb::fpu_accessible() const {
  // The simulated code always runs privileged, so "privileged only" is as good as full.
  const auto ok = [](std::uint32_t v) { return v == Cpacr::kFull || v == Cpacr::kPrivileged; };
  // One coprocessor full and the other privileged still counts as accessible; either one denied
  // closes the FPU.
  return ok(field(Cpacr::CP10)) && ok(field(Cpacr::CP11));
}

std::uint32_t Scb::icsr() const {
  const unsigned current = hooks_.current_exception ? hooks_.current_exception() : 0;
  std::uint32_t v = Icsr::VECTACTIVE.put(current) | Icsr::VECTPENDING.put(nvic_.best_pending());
  // Set only in a handler with nothing else active: a SysTick handler that preempted PendSV makes
  // two active exceptions, so the bit stays clear.
  if (current != 0 && nvic_.active_count() <= 1) v |= Icsr::RETTOBASE.mask();
  if (nvic_.any_device_irq_pending()) v |= Icsr::ISRPENDING.mask();
  if (nvic_.pending(exc::kSysTick)) v |= Icsr::PENDSTSET.mask();
  if (nvic_.pending(exc::kPendSV)) v |= Icsr::PENDSVSET.mask();
  if (nvic_.pending(exc::kNmi)) v |= Icsr::NMIPENDSET.mask();
  return v;
}

std::uint32_t Scb::shpr(unsigned index) const {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < 4; ++i) {
    // For example, index 2 and i 3 give exception 15, SysTick, in bits 31:24.
    const unsigned e = 4 + index * 4 + i;
    if (shpr_byte_exists(e)) v |= std::uint32_t{nvic_.priority_byte(e)} << (8 * i);
  }
  return v;
}

std::uint32_t Scb::shcsr() const {
  std::uint32_t v = 0;
  for (auto b : Shcsr::kActive) v |= std::uint32_t{nvic_.active(b.exc)} << b.bit;
  for (auto b : Shcsr::kPended) v |= std::uint32_t{nvic_.pending(b.exc)} << b.bit;
  for (auto b : Shcsr::kEnable) v |= std::uint32_t{nvic_.exception_enabled(b.exc)} << b.bit;
  return v;
}

// Takes the whole register, with unwritten bytes already filled from the current state.
void Scb::write_shcsr(std::uint32_t value) {
  const std::uint32_t old = shcsr();
  // A changed active bit is reported but still carried out.
  for (auto b : Shcsr::kActive) {
    const bool on = value & (1u << b.bit);
    if (on != nvic_.active(b.exc)) {
      diag_.guest_error("SCB", strprintf("SHCSR write changes the active state of exception %u; software that does "
                                         "this corrupts the exception state",
                                         b.exc));
      nvic_.set_active(b.exc, on);
    }
  }
  // Only bits that differ reach set_pending, so writing back a value just read does not pend
  // anything anew.
  for (auto b : Shcsr::kPended)
    if (((old >> b.bit) & 1u) != ((value >> b.bit) & 1u)) nvic_.set_pending(b.exc, value & (1u << b.bit));
  for (auto b : Shcsr::kEnable) nvic_.set_fault_enabled(b.exc, value & (1u << b.bit));
}

// Bits accumulate over successive faults until the guest clears them by writing ones or the block
// is reset.
void Scb::record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits) {
  reg<Cfsr>() |= cfsr_bits;
  reg<Hfsr>() |= hfsr_bits;
}

std::uint32_t Scb::read_reg(std::uint32_t offset, const Access&) {
  switch (offset) {
    case Icsr::kOffset: return icsr();
    case Aircr::kOffset: return aircr();
    case Shpr1::kOffset: return shpr(0);
    case Shpr2::kOffset: return shpr(1);
    case Shpr3::kOffset: return shpr(2);
    case Shcsr::kOffset: return shcsr();
    default: return reg(offset);  // SHPR bytes are read byte-wise naturally
  }
}

void Scb::write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) {
  switch (offset) {
    case Cpuid::kOffset:
      diag_.guest_error("SCB", strprintf("write of 0x%08x to read-only CPUID ignored", value));
      return;
    case Icsr::kOffset: {
      if (Icsr::PENDSVSET.in(value) && Icsr::PENDSVCLR.in(value))
        diag_.guest_error("SCB", "ICSR: PENDSVSET and PENDSVCLR written together; the result is unpredictable");
      if (Icsr::PENDSTSET.in(value) && Icsr::PENDSTCLR.in(value))
        diag_.guest_error("SCB", "ICSR: PENDSTSET and PENDSTCLR written together; the result is unpredictable");
      // Clears run before sets, so when both bits are written the exception ends up pending.
      if (Icsr::PENDSVCLR.in(value)) nvic_.set_pending(exc::kPendSV, false);
      if (Icsr::PENDSTCLR.in(value)) nvic_.set_pending(exc::kSysTick, false);
      if (Icsr::PENDSVSET.in(value)) nvic_.set_pending(exc::kPendSV, true);
      if (Icsr::PENDSTSET.in(value)) nvic_.set_pending(exc::kSysTick, true);
      if (Icsr::NMIPENDSET.in(value)) nvic_.set_pending(exc::kNmi, true);
      return;
    }
    case Vtor::kOffset: {
      const std::uint32_t v = merged<Vtor>(value, a);
      // A misaligned value is reported and then stored as it is.
      if (v % Vtor::kAlign != 0)
        diag_.guest_error("SCB",
                          strprintf("VTOR 0x%08x is not aligned to %u bytes as 99 vectors require", v, Vtor::kAlign));
      reg<Vtor>() = v;
      return;
    }
    case Aircr::kOffset: {
      // A byte or halfword write is ignored even if it holds the key.
      if (!a.whole_word() || Aircr::VECTKEY.get(value) != Aircr::kWriteKey) {
        diag_.guest_error("SCB", strprintf("AIRCR write of 0x%08x without VECTKEY 0x05FA ignored", value));
        return;
      }
      if (Aircr::VECTRESET.in(value) || Aircr::VECTCLRACTIVE.in(value))
        diag_.guest_error("SCB", "AIRCR: VECTRESET/VECTCLRACTIVE are for debuggers only; ignored");
      nvic_.set_priority_grouping(Aircr::PRIGROUP.get(value));
      if (Aircr::SYSRESETREQ.in(value) && hooks_.system_reset) hooks_.system_reset();
      return;
    }
    case Scr::kOffset:
    case Ccr::kOffset:
    case Mmfar::kOffset:
    case Bfar::kOffset: store(offset, value, a); return;
    case Shpr1::kOffset:
    case Shpr2::kOffset:
    case Shpr3::kOffset: {
      const unsigned index = (offset - Shpr1::kOffset) / 4;
      for (unsigned i = 0; i < 4; ++i) {
        // A halfword write to the top of SHPR3 covers i = 2 and 3 only: PendSV and SysTick change,
        // DebugMonitor keeps its priority.
        if (!a.covers(bits<Shpr1>(8 * i + 7, 8 * i))) continue;
        const unsigned e = 4 + index * 4 + i;
        if (shpr_byte_exists(e)) nvic_.set_priority_byte(e, static_cast<std::uint8_t>(value >> (8 * i)));
      }
      return;
    }
    case Shcsr::kOffset: write_shcsr(a.merge(shcsr(), value, Shcsr::kFields.all)); return;
    // Writing 1 clears: with 0x8200 stored, writing 0x0200 leaves 0x8000. The access mask keeps
    // bytes outside the write untouched.
    case Cfsr::kOffset: reg<Cfsr>() &= ~(value & a.mask & Cfsr::kFields.clear_on_1); return;
    case Hfsr::kOffset: reg<Hfsr>() &= ~(value & a.mask & Hfsr::kFields.clear_on_1); return;
    case Afsr::kOffset: return;
    case Cpacr::kOffset:
      // Stored first, since both the comparison and fpu_accessible() read the new value back from
      // the table.
      store(offset, value, a);
      if (field(Cpacr::CP10) != field(Cpacr::CP11))
        diag_.guest_error("SCB", "CPACR: CP10 and CP11 differ; the FPU's behaviour is unpredictable");
      if (hooks_.cpacr_changed) hooks_.cpacr_changed(fpu_accessible());
      return;
  }
}

// The rest of the block (DFSR, the feature registers) exists on the chip and is not modelled.
std::uint32_t Scb::unmapped_read(std::uint32_t offset, unsigned size) {
  diag_.unimplemented("SCB", strprintf("unimplemented register read at 0x%08x", kBase + Access::of(offset, size).word));
  return 0;
}

void Scb::unmapped_write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Access a = Access::of(offset, size);
  diag_.unimplemented("SCB",
                      strprintf("unimplemented register write of 0x%08x at 0x%08x", a.place(value), kBase + a.word));
}

void Scb::snapshot(StateIo& io) {
  state_io_registers(io, *this);
  // Loading fills the registers without passing through write_reg, so the hook must be told of the
  // restored CPACR here; saving changes nothing and stays silent.
  if (io.loading() && hooks_.cpacr_changed) hooks_.cpacr_changed(fpu_accessible());
}

}  // namespace sim
