#include "cortexm/nvic.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "kernel/registers.h"

namespace sim {
namespace {

// Register map (offsets from 0xE000E100). Each set/clear/status block is 16 words wide in
// the architecture, one bit per interrupt; this part implements the first three words (IRQ 0..82),
// the rest read as zero.
struct Iser : Reg<Iser, 0x000> {  // write 1: enable; read: enabled
  static constexpr char kName[] = "ISER";
  static constexpr auto SETENA = bits(31, 0, Acc::w1s);
  static constexpr auto kFields = SIM_FIELDS(SETENA);
};
struct Icer : Reg<Icer, 0x080> {  // write 1: disable; read: enabled
  static constexpr char kName[] = "ICER";
  static constexpr auto CLRENA = bits(31, 0, Acc::w1c);
  static constexpr auto kFields = SIM_FIELDS(CLRENA);
};
struct Ispr : Reg<Ispr, 0x100> {  // write 1: pend; read: pending
  static constexpr char kName[] = "ISPR";
  static constexpr auto SETPEND = bits(31, 0, Acc::w1s);
  static constexpr auto kFields = SIM_FIELDS(SETPEND);
};
struct Icpr : Reg<Icpr, 0x180> {  // write 1: clear pending; read: pending
  static constexpr char kName[] = "ICPR";
  static constexpr auto CLRPEND = bits(31, 0, Acc::w1c);
  static constexpr auto kFields = SIM_FIELDS(CLRPEND);
};
struct Iabr : Reg<Iabr, 0x200> {  // active
  static constexpr char kName[] = "IABR";
  static constexpr auto ACTIVE = bits(31, 0, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(ACTIVE);
};
struct Ipr : Reg<Ipr, 0x300> {  // one priority byte per IRQ, accessed byte by byte
  static constexpr char kName[] = "IPR";
  static constexpr auto PRI = repeated<Ipr, 4>(8, Acc::model);
  static constexpr auto kFields = SIM_FIELDS(PRI);
};
constexpr std::uint32_t kBlockWords = 16;
constexpr std::uint32_t kImplementedWords = (kDeviceIrqs + 31) / 32;  // 3
constexpr std::uint32_t kPriorityWords = (kDeviceIrqs + 3) / 4;       // 21
// The words this part has: the first three of each set/clear/status block and the priority
// bytes of its interrupts. The rest of the block is reported as the model finds it.
constexpr auto kTable = join_rows(row_array<Iser, kImplementedWords>(), row_array<Icer, kImplementedWords>(),
                                  row_array<Ispr, kImplementedWords>(), row_array<Icpr, kImplementedWords>(),
                                  row_array<Iabr, kImplementedWords>(), row_array<Ipr, kPriorityWords>());

// The software trigger interrupt register, a block of its own.
struct StirRegister : Reg<StirRegister, 0x00> {
  static constexpr char kName[] = "STIR";
  static constexpr auto INTID = bits(8, 0, Acc::wo);  // IRQ number to pend
  static constexpr auto kFields = SIM_FIELDS(INTID);
};
constexpr auto kStirTable = table<StirRegister>();

}  // namespace

Nvic::Nvic(Diagnostics& diag) : RegisterBlock("NVIC", diag, kTable), stir_(*this, diag) { reset(); }

void Nvic::reset() {
  s_.pending.fill(false);
  s_.active.fill(false);
  s_.prio.fill(0);
  s_.enabled.fill(false);
  s_.fault_enabled.fill(false);
  s_.prigroup = 0;
  // Line levels belong to the devices and survive a reset of the controller; a line that is
  // still high pends its interrupt again.
  for (unsigned n = 0; n < kDeviceIrqs; ++n) s_.pending[exc::irq(n)] = s_.level[n];
  update();
}

void Nvic::set_pending(unsigned e, bool on) {
  if (e == 0 || e >= kExceptions) return;
  // A level interrupt whose line is high stays pending: clearing it has no lasting effect.
  if (!on && e >= 16 && s_.level[e - 16] && !s_.active[e]) on = true;
  s_.pending[e] = on;
  update();
}

void Nvic::set_active(unsigned e, bool on) {
  if (e == 0 || e >= kExceptions) return;
  s_.active[e] = on;
  update();
}

unsigned Nvic::active_count() const {
  // A bool is one byte of 0 or 1: the product sums eight of them into the top byte.
  unsigned n = 0;
  for (unsigned base = 0; base < kExceptions; base += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, &s_.active[base], std::min(8u, kExceptions - base));
    n += static_cast<unsigned>((w * 0x0101'0101'0101'0101ull) >> 56);
  }
  return n;
}

void Nvic::activate(unsigned e) {
  if (e == 0 || e >= kExceptions) return;
  s_.pending[e] = false;
  s_.active[e] = true;
  update();
}

void Nvic::deactivate(unsigned e) {
  if (e == 0 || e >= kExceptions) return;
  s_.active[e] = false;
  if (e >= 16 && s_.level[e - 16]) s_.pending[e] = true;
  update();
}

void Nvic::set_enabled(unsigned irq, bool on) {
  if (irq >= kDeviceIrqs) return;
  s_.enabled[irq] = on;
  update();
}

bool Nvic::exception_enabled(unsigned e) const {
  if (e >= 16) return e < kExceptions && s_.enabled[e - 16];
  if (e >= exc::kMemManage && e <= exc::kUsageFault) return s_.fault_enabled[e];
  // DebugMonitor needs a debugger; the reserved numbers never fire.
  return e == exc::kNmi || e == exc::kHardFault || e == exc::kSVCall || e == exc::kPendSV || e == exc::kSysTick;
}

void Nvic::set_fault_enabled(unsigned e, bool on) {
  if (e < exc::kMemManage || e > exc::kUsageFault) return;
  s_.fault_enabled[e] = on;
  update();
}

void Nvic::set_priority_byte(unsigned e, std::uint8_t value) {
  if (e < exc::kMemManage || e >= kExceptions) return;
  s_.prio[e] = value & kPriorityMask;
  update();
}

int Nvic::priority(unsigned e) const {
  switch (e) {
    case exc::kReset: return -3;
    case exc::kNmi: return -2;
    case exc::kHardFault: return -1;
    default: return e < kExceptions ? s_.prio[e] : kNoActivePriority;
  }
}

int Nvic::group_priority(int prio) const {
  if (prio < 0 || prio >= kNoActivePriority) return prio;
  const int sub_mask = (2 << s_.prigroup) - 1;  // bits g..0 are the sub-priority
  return prio & ~sub_mask;
}

void Nvic::set_priority_grouping(unsigned g) {
  s_.prigroup = g & 7u;
  update();
}

bool Nvic::any_device_irq_pending() const {
  for (unsigned e = 16; e < kExceptions; ++e)
    if (s_.pending[e]) return true;
  return false;
}

void Nvic::update() {
  best_pending_ = 0;
  int best = kNoActivePriority + 1;
  active_priority_ = kNoActivePriority;
  // Few exceptions are pending or active at a time: skip eight clear ones at once.
  for (unsigned base = 0; base < kExceptions; base += 8) {
    const unsigned n = std::min(8u, kExceptions - base);
    std::uint64_t any_p = 0, any_a = 0;
    std::memcpy(&any_p, &s_.pending[base], n);
    std::memcpy(&any_a, &s_.active[base], n);
    for (std::uint64_t any = any_p | any_a; any != 0; any &= any - 1) {
      const unsigned e = base + static_cast<unsigned>(std::countr_zero(any)) / 8;
      if (e == 0) continue;
      if (s_.pending[e] && exception_enabled(e) && priority(e) < best) {
        best = priority(e);
        best_pending_ = e;
      }
      if (s_.active[e]) {
        const int g = group_priority(priority(e));
        if (g < active_priority_) active_priority_ = g;
      }
    }
  }
  changed();
}

void Nvic::set_irq_level(unsigned irq, bool asserted) {
  if (irq >= kDeviceIrqs) {
    diag_.sim_error("NVIC", strprintf("interrupt line %u does not exist (the part has %u)", irq, kDeviceIrqs));
    return;
  }
  const bool rising = asserted && !s_.level[irq];
  s_.level[irq] = asserted;
  if (rising) set_pending(exc::irq(irq), true);
}

std::uint32_t Nvic::bits_of(const std::array<bool, kExceptions>& v, unsigned word) const {
  std::uint32_t out = 0;
  for (unsigned b = 0; b < 32; ++b) {
    const unsigned irq = word * 32 + b;
    if (irq < kDeviceIrqs && v[exc::irq(irq)]) out |= 1u << b;
  }
  return out;
}

// IPR: a byte per interrupt, read and written byte by byte.
std::uint32_t Nvic::read_priorities(std::uint32_t offset, unsigned size, bool report) {
  std::uint32_t out = 0;
  for (unsigned i = 0; i < size; ++i) {
    const unsigned irq = offset - Ipr::kOffset + i;
    if (irq < kDeviceIrqs) out |= std::uint32_t{s_.prio[exc::irq(irq)]} << (8 * i);
  }
  if (report && offset - Ipr::kOffset + size > kDeviceIrqs)
    diag_.guest_error("NVIC", strprintf("read of IPR beyond IRQ %u at 0x%08x", kDeviceIrqs - 1, kBase + offset));
  return out;
}

void Nvic::write_priorities(std::uint32_t offset, std::uint32_t value, unsigned size) {
  for (unsigned i = 0; i < size; ++i) {
    const unsigned irq = offset - Ipr::kOffset + i;
    if (irq < kDeviceIrqs) {
      s_.prio[exc::irq(irq)] = static_cast<std::uint8_t>(value >> (8 * i)) & kPriorityMask;
    } else {
      diag_.guest_error("NVIC",
                        strprintf("write of IPR beyond IRQ %u at 0x%08x ignored", kDeviceIrqs - 1, kBase + offset + i));
      break;
    }
  }
  update();
}

std::uint32_t Nvic::read_reg(std::uint32_t offset, const Access& a) {
  if (offset >= Ipr::kOffset) return a.place(read_priorities(offset + a.lane, a.size, true));
  return read_word(offset);
}

std::uint32_t Nvic::peek_reg(std::uint32_t offset, const Access& a) {
  if (offset >= Ipr::kOffset) return a.place(read_priorities(offset + a.lane, a.size, false));
  return read_word(offset);  // a word of the table: no report
}

void Nvic::write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) {
  if (offset >= Ipr::kOffset)
    write_priorities(offset + a.lane, a.extract(value), a.size);
  else
    write_word(offset, value);
}

// The words of the block this part does not have: the set/clear/status words beyond its
// interrupts, the reserved words after each block and the priority bytes beyond IRQ 82.
std::uint32_t Nvic::unmapped_read(std::uint32_t offset, unsigned size) {
  if (offset >= Ipr::kOffset) return read_priorities(offset, size, true);
  const Access a = Access::of(offset, size);
  return a.extract(read_word(a.word));
}

void Nvic::unmapped_write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (offset >= Ipr::kOffset) {
    write_priorities(offset, value, size);
    return;
  }
  const Access a = Access::of(offset, size);
  write_word(a.word, a.place(value));
}

std::uint32_t Nvic::read_word(std::uint32_t offset) {
  const std::uint32_t block = offset / (kBlockWords * 4) * (kBlockWords * 4);
  const unsigned word = (offset - block) / 4;
  if (block > Iabr::kOffset) {
    diag_.unimplemented("NVIC", strprintf("unimplemented register read at 0x%08x", kBase + offset));
    return 0;
  }
  if (word >= kImplementedWords) {
    diag_.guest_error("NVIC",
                      strprintf("read at 0x%08x: beyond the %u interrupts of this part", kBase + offset, kDeviceIrqs));
    return 0;
  }
  switch (block) {
    case Iser::kOffset:
    case Icer::kOffset: {
      std::uint32_t out = 0;
      for (unsigned b = 0; b < 32; ++b)
        if (enabled(word * 32 + b)) out |= 1u << b;
      return out;
    }
    case Ispr::kOffset:
    case Icpr::kOffset: return bits_of(s_.pending, word);
    case Iabr::kOffset: return bits_of(s_.active, word);
  }
  return 0;
}

void Nvic::write_word(std::uint32_t offset, std::uint32_t value) {
  const std::uint32_t block = offset / (kBlockWords * 4) * (kBlockWords * 4);
  const unsigned word = (offset - block) / 4;
  if (block >= Iabr::kOffset) {
    diag_.guest_error("NVIC", strprintf("write of 0x%08x to %s register at 0x%08x ignored", value,
                                        block == Iabr::kOffset ? "read-only" : "unimplemented", kBase + offset));
    return;
  }
  if (word >= kImplementedWords) {
    if (value != 0)
      diag_.guest_error("NVIC", strprintf("write of 0x%08x at 0x%08x: beyond the %u interrupts of this part", value,
                                          kBase + offset, kDeviceIrqs));
    return;
  }
  for (unsigned b = 0; b < 32; ++b) {
    const unsigned irq = word * 32 + b;
    if (!(value & (1u << b)) || irq >= kDeviceIrqs) continue;
    const unsigned e = exc::irq(irq);
    switch (block) {
      case Iser::kOffset: s_.enabled[irq] = true; break;
      case Icer::kOffset: s_.enabled[irq] = false; break;
      case Ispr::kOffset: s_.pending[e] = true; break;
      case Icpr::kOffset: s_.pending[e] = s_.level[irq] && !s_.active[e]; break;
    }
  }
  update();
}

Nvic::Stir::Stir(Nvic& n, Diagnostics& diag) : RegisterBlock("NVIC", diag, kStirTable), nvic_(n) {}

std::uint32_t Nvic::Stir::read_reg(std::uint32_t, const Access& a) {
  diag_.guest_error("NVIC", strprintf("read of write-only STIR at 0x%08x returns 0", kStirAddress + a.word + a.lane));
  return 0;
}

void Nvic::Stir::write_reg(std::uint32_t, std::uint32_t value, const Access& a) {
  if (!a.whole_word()) {
    diag_.guest_error("NVIC", strprintf("STIR written with a %u-byte access at +%u; ignored", a.size, a.lane));
    return;
  }
  const unsigned irq = StirRegister::INTID.get(value);
  if (irq >= kDeviceIrqs) {
    diag_.guest_error("NVIC", strprintf("STIR: interrupt %u does not exist on this part", irq));
    return;
  }
  nvic_.set_pending(exc::irq(irq), true);
}

void Nvic::snapshot(StateIo& io) {
  SIM_STATE_FIELDS(io, s_, pending, active, prio, enabled, level, fault_enabled, prigroup);
  if (io.loading()) update();
}

}  // namespace sim
