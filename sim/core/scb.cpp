/*
 * Serves the System Control Block registers of the simulated Cortex-M core. Reads and writes of
 * any size are turned into aligned word accesses, with a lane mask on writes to say which bytes
 * take part, and end in read_word() and write_word(). Vector table, sleep, configuration, fault
 * and coprocessor registers are stored here, while pending, active, enable and priority state
 * stays in the Nvic and is assembled afresh at each read. Hooks supply the current exception and
 * pass on resets and coprocessor access changes; questionable guest accesses go to Diagnostics.
 */
#include "core/scb.h"

#include "core/reg_field.h"

namespace sim {
namespace {

// Register map (offsets from 0xE000ED00).
namespace reg {
constexpr std::uint32_t CPUID = 0x00;  // read-only identification
constexpr std::uint32_t ICSR = 0x04;   // interrupt control and state
constexpr std::uint32_t VTOR = 0x08;   // vector table offset
constexpr std::uint32_t AIRCR = 0x0C;  // reset control, priority grouping (VECTKEY protected)
constexpr std::uint32_t SCR = 0x10;    // sleep control
constexpr std::uint32_t CCR = 0x14;    // configuration and control
constexpr std::uint32_t SHPR1 = 0x18;  // MemManage, BusFault, UsageFault priorities
constexpr std::uint32_t SHPR2 = 0x1C;  // SVCall priority (byte 3)
constexpr std::uint32_t SHPR3 = 0x20;  // DebugMonitor (byte 0), PendSV (byte 2), SysTick (byte 3)
constexpr std::uint32_t SHCSR = 0x24;  // system handler control and state
constexpr std::uint32_t CFSR = 0x28;   // configurable fault status, write 1 to clear
constexpr std::uint32_t HFSR = 0x2C;   // HardFault status, write 1 to clear
constexpr std::uint32_t MMFAR = 0x34;  // MemManage fault address
constexpr std::uint32_t BFAR = 0x38;   // BusFault address
constexpr std::uint32_t AFSR = 0x3C;   // auxiliary fault status: nothing implemented, reads 0
constexpr std::uint32_t CPACR = 0x88;  // coprocessor access control
}  // namespace reg

namespace icsr {
constexpr Field VECTACTIVE{0, 9};
constexpr Field RETTOBASE = bit(11);
constexpr Field VECTPENDING{12, 9};
constexpr Field ISRPENDING = bit(22);
constexpr Field PENDSTCLR = bit(25);
constexpr Field PENDSTSET = bit(26);
constexpr Field PENDSVCLR = bit(27);
constexpr Field PENDSVSET = bit(28);
constexpr Field NMIPENDSET = bit(31);
}  // namespace icsr

namespace aircr {
constexpr Field VECTRESET = bit(0);
constexpr Field VECTCLRACTIVE = bit(1);
constexpr Field SYSRESETREQ = bit(2);
constexpr Field PRIGROUP{8, 3};
constexpr Field VECTKEY{16, 16};
// The key reads back as a different value from the one to write, so software that changes AIRCR by
// read-modify-write has to replace the upper half.
constexpr std::uint32_t kWriteKey = 0x05FA;
constexpr std::uint32_t kReadKey = 0xFA05;
}  // namespace aircr

namespace scr {
constexpr Field SLEEPONEXIT = bit(1);
constexpr Field SLEEPDEEP = bit(2);
constexpr Field SEVONPEND = bit(4);
constexpr std::uint32_t kWritable = SLEEPONEXIT.mask() | SLEEPDEEP.mask() | SEVONPEND.mask();
}  // namespace scr

namespace ccr {
constexpr Field NONBASETHRDENA = bit(0);
constexpr Field USERSETMPEND = bit(1);
constexpr Field UNALIGN_TRP = bit(3);
constexpr Field DIV_0_TRP = bit(4);
constexpr Field BFHFNMIGN = bit(8);
constexpr Field STKALIGN = bit(9);
constexpr std::uint32_t kWritable = NONBASETHRDENA.mask() | USERSETMPEND.mask() | UNALIGN_TRP.mask() |
                                    DIV_0_TRP.mask() | BFHFNMIGN.mask() | STKALIGN.mask();
// Only STKALIGN is set after a reset, so CCR starts as 0x200.
constexpr std::uint32_t kReset = STKALIGN.mask();
}  // namespace ccr

// SHCSR: active bits by exception number, pended bits, enables.
namespace shcsr {
struct ActiveBit { unsigned bit; unsigned exc; };
constexpr ActiveBit kActive[] = {{0, exc::kMemManage}, {1, exc::kBusFault},  {3, exc::kUsageFault},
                                 {7, exc::kSVCall},    {8, exc::kDebugMonitor}, {10, exc::kPendSV},
                                 {11, exc::kSysTick}};
// The pended bits do not follow the order of the active bits (UsageFault comes first here), so a
// shared offset would not work and each group has its own table.
constexpr ActiveBit kPended[] = {{12, exc::kUsageFault}, {13, exc::kMemManage}, {14, exc::kBusFault},
                                 {15, exc::kSVCall}};
constexpr ActiveBit kEnable[] = {{16, exc::kMemManage}, {17, exc::kBusFault}, {18, exc::kUsageFault}};
}  // namespace shcsr

namespace cpacr {
constexpr Field CP10{20, 2};
constexpr Field CP11{22, 2};
constexpr std::uint32_t kWritable = CP10.mask() | CP11.mask();
constexpr std::uint32_t kFull = 3, kPrivileged = 1;
}  // namespace cpacr

// Bits 8:7 can still be set after masking although the table needs 512-byte alignment, which is
// why write_word() checks the alignment separately.
constexpr std::uint32_t kVtorMask = 0x3FFF'FF80;  // TBLOFF, bits 29:7
// 99 vectors need the table aligned to 512 bytes.
constexpr std::uint32_t kVtorAlign = 512;

// SHPR n covers exceptions 4n+4 .. 4n+7 (n = 0, 1, 2); these bytes exist.
constexpr bool shpr_byte_exists(unsigned e) {
  // The other bytes read as zero and ignore writes. SHPR2, for example, covers exceptions 8 to 11,
  // of which only SVCall (11) has a priority here.
  return e == exc::kMemManage || e == exc::kBusFault || e == exc::kUsageFault || e == exc::kSVCall ||
         e == exc::kDebugMonitor || e == exc::kPendSV || e == exc::kSysTick;
}

}  // namespace

// Through reset() the cpacr_changed hook already runs before this constructor returns, so it must
// cope with an owner that is still being built.
Scb::Scb(Nvic& nvic, Diagnostics& diag, Hooks hooks) : nvic_(nvic), diag_(diag), hooks_(std::move(hooks)) {
  reset();
}

// Clears just the registers stored here. Pending bits, priorities and the priority grouping belong
// to nvic_ and are not touched.
void Scb::reset() {
  vtor_ = 0;
  scr_ = 0;
  ccr_ = ccr::kReset;
  cfsr_ = 0;
  hfsr_ = 0;
  mmfar_ = 0;
  bfar_ = 0;
  cpacr_ = 0;
  if (hooks_.cpacr_changed) hooks_.cpacr_changed();
}

// Built at each read from the grouping in nvic_. With grouping 0 it reads 0xFA050000.
std::uint32_t Scb::aircr() const {
  return aircr::VECTKEY.put(aircr::kReadKey) | aircr::PRIGROUP.put(nvic_.priority_grouping());
}

bool Scb::sleep_on_exit() const { return scr::SLEEPONEXIT.in(scr_); }
bool Scb::stack_align_8() const { return ccr::STKALIGN.in(ccr_); }
bool Scb::nonbase_thread_enable() const { return ccr::NONBASETHRDENA.in(ccr_); }

// Both fields must grant access; 0 (denied) or 2 in either one makes the FPU inaccessible.
bool Scb::fpu_accessible() const {
  const std::uint32_t cp10 = cpacr::CP10.get(cpacr_);
  const std::uint32_t cp11 = cpacr::CP11.get(cpacr_);
  // The simulated code always runs privileged, so "privileged only" is as good as full.
  const auto ok = [](std::uint32_t v) { return v == cpacr::kFull || v == cpacr::kPrivileged; };
  return ok(cp10) && ok(cp11);
}

std::uint32_t Scb::icsr() const {
  // Without a hook the core counts as being in thread mode, exception 0.
  const unsigned current = hooks_.current_exception ? hooks_.current_exception() : 0;
  std::uint32_t v = icsr::VECTACTIVE.put(current) | icsr::VECTPENDING.put(nvic_.best_pending());
  // Set inside a handler when no other exception is active beneath it, so that returning would
  // lead back to thread mode.
  if (current != 0 && nvic_.active_count() <= 1) v |= icsr::RETTOBASE.mask();
  if (nvic_.any_device_irq_pending()) v |= icsr::ISRPENDING.mask();
  // The set bits double as status bits. The matching clear bits are not filled in and read as 0.
  if (nvic_.pending(exc::kSysTick)) v |= icsr::PENDSTSET.mask();
  if (nvic_.pending(exc::kPendSV)) v |= icsr::PENDSVSET.mask();
  if (nvic_.pending(exc::kNmi)) v |= icsr::NMIPENDSET.mask();
  return v;
}

std::uint32_t Scb::shpr(unsigned index) const {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < 4; ++i) {
    // Byte i of register `index` belongs to exception 4 + 4 * index + i. In SHPR3 a PendSV (14)
    // priority of 0xF0 appears as 0x00F00000, and byte 1 stays zero.
    const unsigned e = 4 + index * 4 + i;
    if (shpr_byte_exists(e)) v |= std::uint32_t{nvic_.priority_byte(e)} << (8 * i);
  }
  return v;
}

std::uint32_t Scb::shcsr() const {
  std::uint32_t v = 0;
  for (auto b : shcsr::kActive) v |= std::uint32_t{nvic_.active(b.exc)} << b.bit;
  for (auto b : shcsr::kPended) v |= std::uint32_t{nvic_.pending(b.exc)} << b.bit;
  for (auto b : shcsr::kEnable) v |= std::uint32_t{nvic_.exception_enabled(b.exc)} << b.bit;
  return v;
}

// Expects a complete word, with bits the guest did not address already filled in from the current
// state.
void Scb::write_shcsr(std::uint32_t value) {
  const std::uint32_t old = shcsr();
  for (auto b : shcsr::kActive) {
    const bool on = value & (1u << b.bit);
    if (on != nvic_.active(b.exc)) {
      diag_.guest_error("SCB", strprintf("SHCSR write changes the active state of exception %u; software that does "
                                  "this corrupts the exception state",
                                  b.exc));
      // The change is reported but still carried out.
      nvic_.set_active(b.exc, on);
    }
  }
  // Only bits that differ from the state before the write are passed on, so writing back an
  // unchanged value leaves pending exceptions alone. The enables below are set each time.
  for (auto b : shcsr::kPended)
    if (((old >> b.bit) & 1u) != ((value >> b.bit) & 1u)) nvic_.set_pending(b.exc, value & (1u << b.bit));
  for (auto b : shcsr::kEnable) nvic_.set_fault_enabled(b.exc, value & (1u << b.bit));
}

// Causes accumulate: a new fault is ORed in, and the bits stay until the guest writes ones to them
// or reset() runs.
void Scb::record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits) {
  cfsr_ |= cfsr_bits;
  hfsr_ |= hfsr_bits;
}

// A byte read at offset 0x23, for example, takes the word at 0x20 (SHPR3) and picks out the
// SysTick priority.
std::uint32_t Scb::read(std::uint32_t offset, unsigned size) {
  // SHPR bytes are read byte-wise naturally; everything else is a word register.
  return lanes_of(read_word(offset & ~3u), offset, size);
}

// Lets a caller look without causing a diagnostic. The offsets accepted here must match the cases
// of read_word(); a register added there needs to be let through here too.
std::optional<std::uint32_t> Scb::peek(std::uint32_t offset, unsigned size) {
  const std::uint32_t word = offset & ~3u;
  // The registers read_word knows; the rest it reports (DFSR, between HFSR and MMFAR, too).
  if ((word > reg::AFSR && word != reg::CPACR) || word == reg::HFSR + 4) return std::nullopt;
  return lanes_of(read_word(word), offset, size);
}

// No case changes state, which peek() relies on. An unknown offset is reported and reads as 0.
std::uint32_t Scb::read_word(std::uint32_t offset) {
  switch (offset) {
    case reg::CPUID: return kCpuid;
    case reg::ICSR: return icsr();
    case reg::VTOR: return vtor_;
    case reg::AIRCR: return aircr();
    case reg::SCR: return scr_;
    case reg::CCR: return ccr_;
    case reg::SHPR1: return shpr(0);
    case reg::SHPR2: return shpr(1);
    case reg::SHPR3: return shpr(2);
    case reg::SHCSR: return shcsr();
    case reg::CFSR: return cfsr_;
    case reg::HFSR: return hfsr_;
    case reg::MMFAR: return mmfar_;
    case reg::BFAR: return bfar_;
    case reg::AFSR: return 0;
    case reg::CPACR: return cpacr_;
    default:
      diag_.unimplemented("SCB", strprintf("unimplemented register read at 0x%08x", kBase + offset));
      return 0;
  }
}

void Scb::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const WordAccess w = word_access(offset, value, size);
  write_word(w.word_offset, w.value, w.lanes);
}

// `lanes` has ones in the bytes being written. merge() replaces a bit only if it is in a written
// lane and writable: with CCR at 0x200, writing 0x10 to the low byte gives 0x210, so STKALIGN in
// the next byte survives.
void Scb::write_word(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
  const auto merge = [&](std::uint32_t old, std::uint32_t writable) {
    return (old & ~(lanes & writable)) | (value & lanes & writable);
  };
  switch (offset) {
    case reg::CPUID:
      diag_.guest_error("SCB", strprintf("write of 0x%08x to read-only CPUID ignored", value));
      return;
    case reg::ICSR: {
      if (icsr::PENDSVSET.in(value) && icsr::PENDSVCLR.in(value))
        diag_.guest_error("SCB", "ICSR: PENDSVSET and PENDSVCLR written together; the result is unpredictable");
      if (icsr::PENDSTSET.in(value) && icsr::PENDSTCLR.in(value))
        diag_.guest_error("SCB", "ICSR: PENDSTSET and PENDSTCLR written together; the result is unpredictable");
      // Nothing is stored: ones trigger actions and zeros do nothing. The clears come before the
      // sets, so when both are written together the exception ends up pending.
      if (icsr::PENDSVCLR.in(value)) nvic_.set_pending(exc::kPendSV, false);
      if (icsr::PENDSTCLR.in(value)) nvic_.set_pending(exc::kSysTick, false);
      if (icsr::PENDSVSET.in(value)) nvic_.set_pending(exc::kPendSV, true);
      if (icsr::PENDSTSET.in(value)) nvic_.set_pending(exc::kSysTick, true);
      if (icsr::NMIPENDSET.in(value)) nvic_.set_pending(exc::kNmi, true);
      return;
    }
    case reg::VTOR: {
      const std::uint32_t v = merge(vtor_, kVtorMask);
      if (v % kVtorAlign != 0)
        diag_.guest_error("SCB", strprintf("VTOR 0x%08x is not aligned to %u bytes as 99 vectors require", v, kVtorAlign));
      // A misaligned table is reported but still used. 0x08000080, for instance, passes the mask
      // but not the 512-byte check.
      vtor_ = v;
      return;
    }
    case reg::AIRCR: {
      // The key fills the upper half, so nothing less than a full word write can be accepted.
      if (lanes != 0xFFFF'FFFFu || aircr::VECTKEY.get(value) != aircr::kWriteKey) {
        diag_.guest_error("SCB", strprintf("AIRCR write of 0x%08x without VECTKEY 0x05FA ignored", value));
        return;
      }
      if (aircr::VECTRESET.in(value) || aircr::VECTCLRACTIVE.in(value))
        diag_.guest_error("SCB", "AIRCR: VECTRESET/VECTCLRACTIVE are for debuggers only; ignored");
      // The debugger-only bits do not stop the rest of the write. The grouping is stored before
      // the reset hook runs, which comes last.
      nvic_.set_priority_grouping(aircr::PRIGROUP.get(value));
      if (aircr::SYSRESETREQ.in(value) && hooks_.system_reset) hooks_.system_reset();
      return;
    }
    case reg::SCR: scr_ = merge(scr_, scr::kWritable); return;
    case reg::CCR: {
      const std::uint32_t v = merge(ccr_, ccr::kWritable);
      // Reported only when a trap bit goes from 0 to 1, so rewriting CCR with it still set does
      // not repeat the message. The bit is stored anyway and reads back.
      if ((ccr::UNALIGN_TRP.in(v) && !ccr::UNALIGN_TRP.in(ccr_)) || (ccr::DIV_0_TRP.in(v) && !ccr::DIV_0_TRP.in(ccr_)))
        diag_.unimplemented("SCB", "CCR: unaligned-access and divide-by-zero traps are not simulated");
      ccr_ = v;
      return;
    }
    case reg::SHPR1:
    case reg::SHPR2:
    case reg::SHPR3: {
      const unsigned index = (offset - reg::SHPR1) / 4;
      for (unsigned i = 0; i < 4; ++i) {
        // Each priority byte is written on its own, so a byte access to one exception leaves its
        // neighbours as they were.
        if (!(lanes & (0xFFu << (8 * i)))) continue;
        const unsigned e = 4 + index * 4 + i;
        if (shpr_byte_exists(e)) nvic_.set_priority_byte(e, static_cast<std::uint8_t>(value >> (8 * i)));
      }
      return;
    }
    // Merging with the live state makes the bytes outside the access equal to the current bits, so
    // write_shcsr() sees no change in them.
    case reg::SHCSR: write_shcsr(merge(shcsr(), 0xFFFF'FFFFu)); return;
    // Ones clear and zeros keep: 0x8200 written with 0x0200 leaves 0x8000. Bytes outside the
    // access are kept as well.
    case reg::CFSR: cfsr_ &= ~(value & lanes); return;
    case reg::HFSR: hfsr_ &= ~(value & lanes); return;
    case reg::MMFAR: mmfar_ = merge(mmfar_, 0xFFFF'FFFFu); return;
    case reg::BFAR: bfar_ = merge(bfar_, 0xFFFF'FFFFu); return;
    case reg::AFSR: return;
    case reg::CPACR:
      // The new value is stored before the hook runs, so fpu_accessible() already answers for it.
      // The hook is called on each write, even if nothing changed, and also when the two fields
      // differ.
      cpacr_ = merge(cpacr_, cpacr::kWritable);
      if (cpacr::CP10.get(cpacr_) != cpacr::CP11.get(cpacr_))
        diag_.guest_error("SCB", "CPACR: CP10 and CP11 differ; the FPU's behaviour is unpredictable");
      if (hooks_.cpacr_changed) hooks_.cpacr_changed();
      return;
    default:
      diag_.unimplemented("SCB", strprintf("unimplemented register write of 0x%08x at 0x%08x", value, kBase + offset));
      return;
  }
}

}  // namespace sim
