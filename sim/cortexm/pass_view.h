// The core's memory and registers as the pass evaluator sees them, and the checks the idle
// fast-forward and the wake skip share (fast_forward.cpp, wake_skip.cpp).
#pragma once
#include <unicorn/unicorn.h>

#include <cstring>
#include <optional>

#include "core_access.h"
#include "core_memory.h"
#include "cortexm/mmio_router.h"
#include "cpu_internal.h"
#include "cycle_model.h"
#include "pass_eval.h"

namespace sim {

inline constexpr int kPassRegs[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
                                    UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                                    UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
// Memory as the evaluator may see it: code in flash, RAM at 0x2000_0000 (SRAM2 only through
// that alias, so that one location has one address), and peripheral registers that promise
// a pure read.
class PassView final : public ff::PassMemory {
 public:
  explicit PassView(CoreAccess& core)
      : core_(core), mem_(core.memory()), bus_(core.bus()), now_(core.scheduler().now()) {}

  std::optional<std::uint16_t> code(std::uint32_t addr) override {
    using namespace memory_map;
    std::uint32_t off = addr - kFlashBase;
    if (off >= kFlashSize) off = addr;
    if (off >= kFlashSize - 1 || (off & 1u)) return std::nullopt;
    return thumb::halfword(mem_.flash() + off);
  }

  Kind kind(std::uint32_t addr, unsigned size) override {
    using namespace memory_map;
    if (addr % size != 0) return Kind::None;  // unaligned accesses are not followed
    const auto in = [&](std::uint32_t base, std::uint32_t bytes) {
      return addr - base < bytes && addr - base + size <= bytes;
    };
    if (in(kFlashBase, kFlashSize) || in(0, kFlashSize)) return Kind::Rom;
    if (in(kSram1Base, kSram1Size + kSram2Size)) return Kind::Ram;
    if (addr >= 0x4000'0000u && bus_.device_at(addr)) return Kind::Register;
    return Kind::None;
  }

  std::optional<std::uint32_t> load(std::uint32_t addr, unsigned size) override {
    const Kind k = kind(addr, size);
    if (k == Kind::Rom || k == Kind::Ram) {
      std::uint32_t v = 0;
      std::memcpy(&v, mem_.at(addr, size), size);
      return v;
    }
    if (k != Kind::Register) return std::nullopt;
    const Picos until = bus_.stable_until(addr, size);
    if (until <= now_) return std::nullopt;
    horizon_ = std::min(horizon_, until);
    return bus_.read(addr, size);
  }

  std::uint32_t reg(int n) override { return core_.reg(kPassRegs[n]); }
  unsigned wait_cycles(std::uint32_t addr) override {
    const CycleModel* m = core_.cycle_model();
    return m ? m->bus_wait(addr) : 0;
  }
  // The code's halfword at `addr` (flash or RAM), as the cycle model reads a path.
  std::uint16_t code_at(std::uint32_t addr) const {
    using namespace memory_map;
    std::uint32_t off = addr - kFlashBase;
    if (off >= kFlashSize) off = addr;
    if (off + 2 <= kFlashSize) return thumb::halfword(mem_.flash() + off);
    const std::uint8_t* p = mem_.at(addr, 2);
    return p ? thumb::halfword(p) : 0;
  }

  Picos horizon() const { return horizon_; }

  // After the first pass from `in`: the registers it wrote before reading them are read now, and
  // how much each register and stored RAM cell moved in it is its step.
  void take_steps(ff::PassState& in, const ff::PassResult& first);

  // Moves the counters of `first` (registers and RAM cells that change by a fixed step a pass)
  // on by k passes from where `in` found them.
  void advance(const ff::PassState& in, const ff::PassResult& first, std::int64_t k);

 private:
  CoreAccess& core_;
  CoreMemory& mem_;
  MmioRouter& bus_;
  Picos now_;  // a pass is evaluated at one instant
  Picos horizon_ = MmioDevice::kUntilNextEvent;
};

inline constexpr int kRegCount = 15;
inline constexpr std::int64_t kMaxPasses = std::int64_t{1} << 30;

inline std::int64_t wrap_diff(std::int64_t a, std::int64_t b, unsigned bytes) {
  const int bits = static_cast<int>(8 * bytes);
  const std::uint64_t mask = bits == 64 ? ~0ull : (1ull << bits) - 1;
  const std::uint64_t d = static_cast<std::uint64_t>(a - b) & mask;
  const std::uint64_t sign = 1ull << (bits - 1);
  return static_cast<std::int64_t>(d ^ sign) - static_cast<std::int64_t>(sign);
}

// Whether the state after the evaluated pass is the state before it moved on by one step:
// then it is so for every pass in the range (the evaluation showed the path is the same).
inline bool periodic(const ff::PassState& in, const ff::PassResult& out) {
  if (!(out.flags == in.flags)) return false;
  for (int i = 0; i < kRegCount; ++i) {
    if (!(out.used & (1u << i))) continue;
    if (out.r[i].b != in.dr[i] || wrap_diff(out.r[i].a, in.r[i] + in.dr[i], 4) != 0) return false;
  }
  for (std::size_t i = 0; i < out.cell_count; ++i) {
    const ff::Cell& c = out.cells[i];
    if (!c.stored) continue;
    const std::int64_t e = in.slope_of(c.addr);
    if (c.after.b != e || wrap_diff(c.after.a, c.before.a + e, c.size) != 0) return false;
  }
  return true;
}

inline void PassView::advance(const ff::PassState& in, const ff::PassResult& first, std::int64_t k) {
  const auto steps = static_cast<std::uint64_t>(k);
  cpu_detail::RegWrites wr;
  for (int i = 0; i < kRegCount; ++i) {
    if (in.dr[i] == 0) continue;
    wr.add(kPassRegs[i], static_cast<std::uint32_t>(in.r[i] + static_cast<std::uint64_t>(in.dr[i]) * steps));
  }
  core_.write_regs(wr);
  for (std::size_t i = 0; i < first.cell_count; ++i) {
    const ff::Cell& c = first.cells[i];
    const std::int64_t e = c.stored ? in.slope_of(c.addr) : 0;
    if (e == 0) continue;
    const auto v = static_cast<std::uint32_t>(c.before.a + static_cast<std::uint64_t>(e) * steps);
    std::memcpy(mem_.at(c.addr, c.size), &v, c.size);
  }
}

inline void PassView::take_steps(ff::PassState& in, const ff::PassResult& first) {
  in.known = first.used;
  cpu_detail::RegReads rd;
  for (int i = 0; i < kRegCount; ++i) {
    const auto bit = 1u << i;
    if (first.read & bit)
      in.r[i] = first.head[i];
    else if (first.used & bit)
      rd.add(kPassRegs[i], in.r[i]);  // written before it is read
  }
  core_.read_regs(rd);
  for (int i = 0; i < kRegCount; ++i)
    if (first.used & (1u << i)) in.dr[i] = wrap_diff(first.r[i].a, in.r[i], 4);
  for (std::size_t i = 0; i < first.cell_count; ++i) {
    const ff::Cell& c = first.cells[i];
    if (c.stored) in.dmem[in.dmem_count++] = {c.addr, wrap_diff(c.after.a, c.before.a, c.size)};
  }
}

// The condition flags as the xPSR holds them.
inline ff::Flags flags_of(std::uint32_t xpsr) {
  return ff::Flags{(xpsr >> 31 & 1) != 0, (xpsr >> 30 & 1) != 0, (xpsr >> 29 & 1) != 0, (xpsr >> 28 & 1) != 0};
}

// A pass that leaves everything as it found it is the same pass every time: no range to check.
inline bool fixed_point(const ff::PassState& in) {
  for (int i = 0; i < kRegCount; ++i)
    if (in.dr[i] != 0) return false;
  for (std::size_t i = 0; i < in.dmem_count; ++i)
    if (in.dmem[i].second != 0) return false;
  return true;
}

// The largest n in [1, k] for which `fits(n)` holds, when it holds for 1: k itself, or, where
// the path changes (the loop leaves, a counter wraps) within k, the last n before. Nothing when
// an evaluation cannot be followed.
template <class Fits>
std::optional<std::int64_t> largest_fitting(std::int64_t k, Fits fits) {
  auto verdict = fits(k);
  if (verdict == ff::PassResult::Verdict::Ok) return k;
  if (verdict != ff::PassResult::Verdict::Range) return std::nullopt;
  std::int64_t good = 1, bad = k;
  while (bad - good > 1) {
    const std::int64_t mid = good + (bad - good) / 2;
    verdict = fits(mid);
    if (verdict == ff::PassResult::Verdict::Ok)
      good = mid;
    else if (verdict == ff::PassResult::Verdict::Range)
      bad = mid;
    else
      return std::nullopt;
  }
  return good;
}

}  // namespace sim
