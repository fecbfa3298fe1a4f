#include "cortexm/scb.h"

#include "kernel/registers.h"

namespace sim {
namespace {

// Register map (offsets from 0xE000ED00).
struct Cpuid : Reg<Cpuid, 0x00, Scb::kCpuid> {
  static constexpr char kName[] = "CPUID";
  static constexpr auto REVISION = bits(3, 0, Acc::ro), PARTNO = bits(15, 4, Acc::ro), ARCHITECTURE = bits(19, 16, Acc::ro),
                        VARIANT = bits(23, 20, Acc::ro), IMPLEMENTER = bits(31, 24, Acc::ro);
  static constexpr auto kFields = fields(REVISION, PARTNO, ARCHITECTURE, VARIANT, IMPLEMENTER);
};
// Interrupt control and state: a view on the Nvic.
struct Icsr : Reg<Icsr, 0x04> {
  static constexpr char kName[] = "ICSR";
  static constexpr auto VECTACTIVE = bits(8, 0, Acc::ro), RETTOBASE = bit(11, Acc::ro), VECTPENDING = bits(20, 12, Acc::ro),
                        ISRPENDING = bit(22, Acc::ro), PENDSTCLR = bit(25, Acc::wo), PENDSTSET = bit(26, Acc::w1s),
                        PENDSVCLR = bit(27, Acc::wo), PENDSVSET = bit(28, Acc::w1s), NMIPENDSET = bit(31, Acc::w1s);
  static constexpr auto kFields = fields(VECTACTIVE, RETTOBASE, VECTPENDING, ISRPENDING, PENDSTCLR, PENDSTSET,
                                         PENDSVCLR, PENDSVSET, NMIPENDSET);
};
struct Vtor : Reg<Vtor, 0x08> {
  static constexpr char kName[] = "VTOR";
  static constexpr auto TBLOFF = bits(29, 7);
  static constexpr auto kFields = fields(TBLOFF);
  // 99 vectors need the table aligned to 512 bytes.
  static constexpr std::uint32_t kAlign = 512;
};
// Reset control and priority grouping; a write takes effect only with VECTKEY 0x05FA.
struct Aircr : Reg<Aircr, 0x0C> {
  static constexpr char kName[] = "AIRCR";
  static constexpr auto VECTRESET = bit(0, Acc::wo), VECTCLRACTIVE = bit(1, Acc::wo), SYSRESETREQ = bit(2, Acc::wo),
                        PRIGROUP = bits(10, 8, Acc::model), ENDIANNESS = bit(15, Acc::ro),
                        VECTKEY = bits(31, 16, Acc::model);
  static constexpr auto kFields = fields(VECTRESET, VECTCLRACTIVE, SYSRESETREQ, PRIGROUP, ENDIANNESS, VECTKEY);
  static constexpr std::uint32_t kWriteKey = 0x05FA;
  static constexpr std::uint32_t kReadKey = 0xFA05;
};
struct Scr : Reg<Scr, 0x10> {
  static constexpr char kName[] = "SCR";
  static constexpr auto SLEEPONEXIT = bit(1), SLEEPDEEP = bit(2), SEVONPEND = bit(4);
  static constexpr auto kFields = fields(SLEEPONEXIT, SLEEPDEEP, SEVONPEND);
};
struct Ccr : Reg<Ccr, 0x14, 0x0000'0200> {  // STKALIGN
  static constexpr char kName[] = "CCR";
  // The unaligned-access and divide-by-zero traps are not simulated.
  static constexpr auto NONBASETHRDENA = bit(0), USERSETMPEND = bit(1), UNALIGN_TRP = bit(3, Acc::unimp, "UNALIGN_TRP"),
                        DIV_0_TRP = bit(4, Acc::unimp, "DIV_0_TRP"), BFHFNMIGN = bit(8), STKALIGN = bit(9);
  static constexpr auto kFields = fields(NONBASETHRDENA, USERSETMPEND, UNALIGN_TRP, DIV_0_TRP, BFHFNMIGN, STKALIGN);
};
// System handler priorities: one byte per exception 4..15, SHPR n covering 4n+4 .. 4n+7; the
// bytes live in the Nvic, with 4 implemented bits.
struct Shpr1 : Reg<Shpr1, 0x18> {
  static constexpr char kName[] = "SHPR1";
  static constexpr auto PRI_4 = bits(7, 0, Acc::model), PRI_5 = bits(15, 8, Acc::model), PRI_6 = bits(23, 16, Acc::model);
  static constexpr auto kFields = fields(PRI_4, PRI_5, PRI_6);
};
struct Shpr2 : Reg<Shpr2, 0x1C> {
  static constexpr char kName[] = "SHPR2";
  static constexpr auto PRI_11 = bits(31, 24, Acc::model);
  static constexpr auto kFields = fields(PRI_11);
};
struct Shpr3 : Reg<Shpr3, 0x20> {
  static constexpr char kName[] = "SHPR3";
  static constexpr auto PRI_12 = bits(7, 0, Acc::model), PRI_14 = bits(23, 16, Acc::model), PRI_15 = bits(31, 24, Acc::model);
  static constexpr auto kFields = fields(PRI_12, PRI_14, PRI_15);
};
// System handler control and state: active bits by exception number, pended bits, enables; a
// view on the Nvic, from these tables.
struct Shcsr : Reg<Shcsr, 0x24> {
  static constexpr char kName[] = "SHCSR";
  struct Bit { unsigned bit; unsigned exc; };
  static constexpr Bit kActive[] = {{0, exc::kMemManage}, {1, exc::kBusFault},     {3, exc::kUsageFault},
                                    {7, exc::kSVCall},    {8, exc::kDebugMonitor}, {10, exc::kPendSV},
                                    {11, exc::kSysTick}};
  static constexpr Bit kPended[] = {{12, exc::kUsageFault}, {13, exc::kMemManage}, {14, exc::kBusFault},
                                    {15, exc::kSVCall}};
  static constexpr Bit kEnable[] = {{16, exc::kMemManage}, {17, exc::kBusFault}, {18, exc::kUsageFault}};
  static const FieldSet kFields;
};
constexpr FieldSet shcsr_fields() {
  FieldSet s;
  for (auto b : Shcsr::kActive) s.add(sim::bit<Shcsr>(b.bit, Acc::model));
  for (auto b : Shcsr::kPended) s.add(sim::bit<Shcsr>(b.bit, Acc::model));
  for (auto b : Shcsr::kEnable) s.add(sim::bit<Shcsr>(b.bit, Acc::model));
  return s;
}
constexpr FieldSet Shcsr::kFields = shcsr_fields();
struct Mmfar : Reg<Mmfar, 0x34> {
  static constexpr char kName[] = "MMFAR";
  static constexpr auto ADDRESS = bits(31, 0);
  static constexpr auto kFields = fields(ADDRESS);
};
struct Bfar : Reg<Bfar, 0x38> {
  static constexpr char kName[] = "BFAR";
  static constexpr auto ADDRESS = bits(31, 0);
  static constexpr auto kFields = fields(ADDRESS);
};
struct Afsr : Reg<Afsr, 0x3C> {  // auxiliary fault status: nothing implemented, reads 0
  static constexpr char kName[] = "AFSR";
  static constexpr auto IMPDEF = bits(31, 0, Acc::ro);
  static constexpr auto kFields = fields(IMPDEF);
};
struct Cpacr : Reg<Cpacr, 0x88> {
  static constexpr char kName[] = "CPACR";
  static constexpr auto CP10 = bits(21, 20), CP11 = bits(23, 22);
  static constexpr auto kFields = fields(CP10, CP11);
  static constexpr std::uint32_t kFull = 3, kPrivileged = 1;
};
constexpr auto kTable = table<Cpuid, Icsr, Vtor, Aircr, Scr, Ccr, Shpr1, Shpr2, Shpr3, Shcsr, Cfsr, Hfsr, Mmfar, Bfar,
                              Afsr, Cpacr>();

// SHPR n covers exceptions 4n+4 .. 4n+7 (n = 0, 1, 2); these bytes exist.
constexpr bool shpr_byte_exists(unsigned e) {
  return e == exc::kMemManage || e == exc::kBusFault || e == exc::kUsageFault || e == exc::kSVCall ||
         e == exc::kDebugMonitor || e == exc::kPendSV || e == exc::kSysTick;
}

}  // namespace

Scb::Scb(Nvic& nvic, Diagnostics& diag, Hooks hooks)
    : RegisterBlock("SCB", diag, kTable), nvic_(nvic), hooks_(std::move(hooks)) {
  reset();
}

void Scb::reset() {
  reset_table();
  if (hooks_.cpacr_changed) hooks_.cpacr_changed(fpu_accessible());
}

std::uint32_t Scb::vtor() const { return reg<Vtor>(); }
std::uint32_t Scb::scr() const { return reg<Scr>(); }
std::uint32_t Scb::ccr() const { return reg<Ccr>(); }
std::uint32_t Scb::cpacr() const { return reg<Cpacr>(); }
std::uint32_t Scb::mmfar() const { return reg<Mmfar>(); }
std::uint32_t Scb::bfar() const { return reg<Bfar>(); }
void Scb::set_bfar(std::uint32_t a) { reg<Bfar>() = a; }
void Scb::set_mmfar(std::uint32_t a) { reg<Mmfar>() = a; }

std::uint32_t Scb::aircr() const {
  return Aircr::VECTKEY.put(Aircr::kReadKey) | Aircr::PRIGROUP.put(nvic_.priority_grouping());
}

bool Scb::sleep_on_exit() const { return is_set(Scr::SLEEPONEXIT); }
bool Scb::sleep_deep() const { return is_set(Scr::SLEEPDEEP); }
bool Scb::stack_align_8() const { return is_set(Ccr::STKALIGN); }
bool Scb::nonbase_thread_enable() const { return is_set(Ccr::NONBASETHRDENA); }

bool Scb::fpu_accessible() const {
  // The simulated code always runs privileged, so "privileged only" is as good as full.
  const auto ok = [](std::uint32_t v) { return v == Cpacr::kFull || v == Cpacr::kPrivileged; };
  return ok(field(Cpacr::CP10)) && ok(field(Cpacr::CP11));
}

std::uint32_t Scb::icsr() const {
  const unsigned current = hooks_.current_exception ? hooks_.current_exception() : 0;
  std::uint32_t v = Icsr::VECTACTIVE.put(current) | Icsr::VECTPENDING.put(nvic_.best_pending());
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

void Scb::write_shcsr(std::uint32_t value) {
  const std::uint32_t old = shcsr();
  for (auto b : Shcsr::kActive) {
    const bool on = value & (1u << b.bit);
    if (on != nvic_.active(b.exc)) {
      diag_.guest_error("SCB", strprintf("SHCSR write changes the active state of exception %u; software that does "
                                  "this corrupts the exception state",
                                  b.exc));
      nvic_.set_active(b.exc, on);
    }
  }
  for (auto b : Shcsr::kPended)
    if (((old >> b.bit) & 1u) != ((value >> b.bit) & 1u)) nvic_.set_pending(b.exc, value & (1u << b.bit));
  for (auto b : Shcsr::kEnable) nvic_.set_fault_enabled(b.exc, value & (1u << b.bit));
}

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
      if (Icsr::PENDSVCLR.in(value)) nvic_.set_pending(exc::kPendSV, false);
      if (Icsr::PENDSTCLR.in(value)) nvic_.set_pending(exc::kSysTick, false);
      if (Icsr::PENDSVSET.in(value)) nvic_.set_pending(exc::kPendSV, true);
      if (Icsr::PENDSTSET.in(value)) nvic_.set_pending(exc::kSysTick, true);
      if (Icsr::NMIPENDSET.in(value)) nvic_.set_pending(exc::kNmi, true);
      return;
    }
    case Vtor::kOffset: {
      const std::uint32_t v = merged<Vtor>(value, a);
      if (v % Vtor::kAlign != 0)
        diag_.guest_error("SCB", strprintf("VTOR 0x%08x is not aligned to %u bytes as 99 vectors require", v, Vtor::kAlign));
      reg<Vtor>() = v;
      return;
    }
    case Aircr::kOffset: {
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
    case Ccr::kOffset:  // the traps, unimplemented fields, are reported by the block
    case Mmfar::kOffset:
    case Bfar::kOffset: store(offset, value, a); return;
    case Shpr1::kOffset:
    case Shpr2::kOffset:
    case Shpr3::kOffset: {
      const unsigned index = (offset - Shpr1::kOffset) / 4;
      for (unsigned i = 0; i < 4; ++i) {
        if (!a.covers(bits<Shpr1>(8 * i + 7, 8 * i))) continue;
        const unsigned e = 4 + index * 4 + i;
        if (shpr_byte_exists(e)) nvic_.set_priority_byte(e, static_cast<std::uint8_t>(value >> (8 * i)));
      }
      return;
    }
    case Shcsr::kOffset: write_shcsr(a.merge(shcsr(), value, Shcsr::kFields.all)); return;
    case Cfsr::kOffset: reg<Cfsr>() &= ~(value & a.mask & Cfsr::kFields.clear_on_1); return;
    case Hfsr::kOffset: reg<Hfsr>() &= ~(value & a.mask & Hfsr::kFields.clear_on_1); return;
    case Afsr::kOffset: return;
    case Cpacr::kOffset:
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
  diag_.unimplemented("SCB", strprintf("unimplemented register write of 0x%08x at 0x%08x", a.place(value), kBase + a.word));
}

}  // namespace sim
