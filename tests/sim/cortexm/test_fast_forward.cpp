// The idle fast-forward: the pass evaluator on hand-assembled loops (which ranges of passes it
// accepts, where it must refuse), and whole images run with and without the fast-forward,
// compared at many instants.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <array>
#include <cstring>
#include <map>
#include <vector>

#include "image_fixture.h"
#include "pass_eval.h"

namespace sim::test {
namespace {

using ff::PassResult;
using Verdict = PassResult::Verdict;

constexpr std::uint32_t kCode = 0x0800'0000;
constexpr std::uint32_t kRam = 0x2000'0000;
constexpr std::uint32_t kReg = 0x4000'4400;

// B<cond> (16-bit) at `from` to `to`.
std::uint16_t bcond(unsigned cond, std::uint32_t from, std::uint32_t to) {
  return static_cast<std::uint16_t>(0xD000 | (cond << 8) | (((to - (from + 4)) >> 1) & 0xFF));
}
std::uint16_t b(std::uint32_t from, std::uint32_t to) {
  return static_cast<std::uint16_t>(0xE000 | (((to - (from + 4)) >> 1) & 0x7FF));
}
std::vector<std::uint16_t> bl(std::uint32_t from, std::uint32_t to) {
  const std::int32_t off = static_cast<std::int32_t>(to - (from + 4));
  const std::uint32_t s = off < 0, i1 = (off >> 23) & 1, i2 = (off >> 22) & 1;
  const std::uint32_t j1 = (!i1) ^ s, j2 = (!i2) ^ s;
  return {static_cast<std::uint16_t>(0xF000 | (s << 10) | ((off >> 12) & 0x3FF)),
          static_cast<std::uint16_t>(0xD000 | (j1 << 13) | (j2 << 11) | ((off >> 1) & 0x7FF))};
}
constexpr unsigned kEq = 0, kNe = 1;

class FakeMemory final : public ff::PassMemory {
 public:
  std::vector<std::uint16_t> code_;
  std::map<std::uint32_t, std::uint32_t> ram_;  // words
  bool register_pure_ = true;
  std::uint32_t register_value_ = 0;
  std::array<std::uint32_t, 15> regs_{};

  std::uint32_t reg(int n) override { return regs_[n]; }

  std::optional<std::uint16_t> code(std::uint32_t addr) override {
    const std::uint32_t i = (addr - kCode) / 2;
    if (addr < kCode || i >= code_.size()) return std::nullopt;
    return code_[i];
  }
  Kind kind(std::uint32_t addr, unsigned) override {
    if (addr >= kRam && addr < kRam + 0x1'0000) return Kind::Ram;
    if (addr == kReg) return Kind::Register;
    if (addr >= kCode && addr < kCode + 0x4'0000) return Kind::Rom;
    return Kind::None;
  }
  std::optional<std::uint32_t> load(std::uint32_t addr, unsigned size) override {
    if (addr == kReg) return register_pure_ ? std::optional<std::uint32_t>(register_value_) : std::nullopt;
    const std::uint32_t word = ram_.count(addr & ~3u) ? ram_[addr & ~3u] : 0;
    const std::uint32_t v = word >> (8 * (addr & 3));
    return size == 4 ? v : v & ((1u << (8 * size)) - 1);
  }
};

struct EvalCase {
  const char* name;
  std::vector<std::uint16_t> code;  // at kCode, the loop head first
  std::vector<std::pair<int, std::uint32_t>> regs;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ram;
  bool register_pure = true;
  // Passes to check after the first (the range is 0..last), and what must come of it.
  std::int64_t last = 0;
  Verdict verdict = Verdict::Ok;
  std::uint32_t instructions = 0;  // of one pass (checked when the first pass is accepted)
};

void PrintTo(const EvalCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::uint16_t> cat(std::vector<std::uint16_t> a, const std::vector<std::uint16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const EvalCase kEvalCases[] = {
    // ldr r3, [r2]; cmp r3, #0; beq head: nothing moves, any number of passes.
    {"BusyWaitOnRam", {0x6813, 0x2B00, bcond(kEq, kCode + 4, kCode)}, {{2, kRam}}, {}, true, 1'000'000, Verdict::Ok, 3},
    // adds r0, #1; cmp r0, r1; bne head, from 0 to 100: 99 passes stay in the loop...
    {"RegisterCountStaysInLoop",
     {0x3001, 0x4288, bcond(kNe, kCode + 4, kCode)},
     {{0, 0}, {1, 100}},
     {},
     true,
     98,
     Verdict::Ok,
     3},
    // ...and the hundredth leaves it.
    {"RegisterCountReachesItsEnd",
     {0x3001, 0x4288, bcond(kNe, kCode + 4, kCode)},
     {{0, 0}, {1, 100}},
     {},
     true,
     99,
     Verdict::Range,
     3},
    // ldr r3, [r0]; subs r3, #1; str r3, [r0]; bne head: a count-down in RAM from 10.
    {"RamCountDownStaysInLoop",
     {0x6803, 0x3B01, 0x6003, bcond(kNe, kCode + 6, kCode)},
     {{0, kRam}},
     {{kRam, 10}},
     true,
     8,
     Verdict::Ok,
     4},
    {"RamCountDownReachesZero",
     {0x6803, 0x3B01, 0x6003, bcond(kNe, kCode + 6, kCode)},
     {{0, kRam}},
     {{kRam, 10}},
     true,
     9,
     Verdict::Range,
     4},
    // adds r0, #1; b head: unsigned wrap-around of the counter within the range.
    {"CounterWrapsAround", {0x3001, b(kCode + 2, kCode)}, {{0, 0xFFFF'FFF0u}}, {}, true, 20, Verdict::Range, 2},
    {"CounterBeforeItWraps", {0x3001, b(kCode + 2, kCode)}, {{0, 0xFFFF'FFF0u}}, {}, true, 14, Verdict::Ok, 2},
    // The same counter crossing the sign boundary (its N flag would change).
    {"CounterCrossesTheSign", {0x3001, b(kCode + 2, kCode)}, {{0, 0x7FFF'FFF0u}}, {}, true, 20, Verdict::Range, 2},
    // clz r1, r0; adds r0, #1; b head: CLZ is constant only until r0 reaches 2^28.
    {"ClzConstantBelowAPowerOfTwo",
     {0xFAB0, 0xF180, 0x3001, b(kCode + 6, kCode)},
     {{0, 0x0FFF'FFF0u}},
     {},
     true,
     15,
     Verdict::Ok,
     3},
    {"ClzChangesAtAPowerOfTwo",
     {0xFAB0, 0xF180, 0x3001, b(kCode + 6, kCode)},
     {{0, 0x0FFF'FFF0u}},
     {},
     true,
     16,
     Verdict::Range,
     3},
    // str r1, [r0]; adds r0, #4; b head: a store that moves is never skipped.
    {"StoreAtAMovingAddress",
     {0x6001, 0x3004, b(kCode + 4, kCode)},
     {{0, kRam}},
     {},
     true,
     10,
     Verdict::Unsupported,
     3},
    // ldr r3, [r2]; cmp r3, #0; beq head on a peripheral register.
    {"PollOfAStableRegister",
     {0x6813, 0x2B00, bcond(kEq, kCode + 4, kCode)},
     {{2, kReg}},
     {},
     true,
     1000,
     Verdict::Ok,
     3},
    {"PollOfARegisterWithASideEffect",
     {0x6813, 0x2B00, bcond(kEq, kCode + 4, kCode)},
     {{2, kReg}},
     {},
     false,
     0,
     Verdict::Unsupported,
     0},
    // it eq; addeq r0, #1; b head with Z clear: the conditional add never runs, a fixed point.
    {"ItBlockNotTaken", {0xBF08, 0x3001, b(kCode + 4, kCode)}, {{0, 5}}, {}, true, 1000, Verdict::Ok, 3},
    // cmp r1, #0; it eq; addeq r0, #1; b head with r1 = 0: the add runs in every pass, a counter;
    // inside the block it leaves the flags alone, so the next pass takes the same path.
    {"ItBlockTakenCounts",
     {0x2900, 0xBF08, 0x3001, b(kCode + 6, kCode)},
     {{0, 0}, {1, 0}},
     {},
     true,
     1000,
     Verdict::Ok,
     4},
    // cmp r0, #3; ite ls; addls r0, #1; movhi r2, #7; b head, from 0: the condition changes
    // after the fourth pass, so the range stops short of it.
    {"ItElseChangesWithTheCount",
     {0x2803, 0xBF94, 0x3001, 0x2207, b(kCode + 8, kCode)},
     {{0, 0}},
     {},
     true,
     10,
     Verdict::Range,
     5},
    // bl f; b head; f: push {r4, lr}; pop {r4, pc}: a call with its stack traffic (LR and the
    // stack as an earlier pass left them).
    {"CallWithPushAndPop",
     cat(cat(bl(kCode, kCode + 6), {b(kCode + 4, kCode)}), {0xB510, 0xBD10}),
     {{13, kRam + 0x100}, {14, kCode + 5}},
     {{kRam + 0xFC, kCode + 5}},
     true,
     1000,
     Verdict::Ok,
     4},
    // bx r0 with r0 an exception return value: never followed.
    {"ExceptionReturn", {0x4700}, {{0, 0xFFFF'FFF9u}}, {}, true, 0, Verdict::Unsupported, 0},
};

class PassEvalTest : public ::testing::TestWithParam<EvalCase> {};

TEST_P(PassEvalTest, AcceptsExactlyTheRangeWherePassesRepeat) {
  const EvalCase& c = GetParam();
  FakeMemory mem;
  mem.code_ = c.code;
  mem.register_pure_ = c.register_pure;
  for (const auto& [a, v] : c.ram) mem.ram_[a] = v;
  for (const auto& [r, v] : c.regs) mem.regs_[r] = v;
  ff::PassState in;
  in.flags = ff::Flags{};  // the loops above set the flags before they test them

  PassResult first;
  ff::eval_pass(kCode, in, 0, mem, first);
  if (c.last == 0) {
    EXPECT_EQ(first.verdict, c.verdict);
    return;
  }
  ASSERT_EQ(first.verdict, Verdict::Ok);
  EXPECT_EQ(first.instructions, c.instructions);
  // The change per pass, as the CPU derives it.
  in.known = first.used;
  for (int i = 0; i < 15; ++i) {
    if (!(first.used & (1u << i))) continue;
    in.r[i] = mem.regs_[i];
    in.dr[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(first.r[i].a) - in.r[i]);
  }
  for (std::size_t i = 0; i < first.cell_count; ++i) {
    const ff::Cell& cell = first.cells[i];
    if (cell.stored)
      in.dmem[in.dmem_count++] = {cell.addr,
                                  static_cast<std::int32_t>(static_cast<std::uint32_t>(cell.after.a - cell.before.a))};
  }
  PassResult range;
  ff::eval_pass(kCode, in, c.last, mem, range);
  EXPECT_EQ(range.verdict, c.verdict);
}

INSTANTIATE_TEST_SUITE_P(Loops, PassEvalTest, ::testing::ValuesIn(kEvalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Whole images, with and without the fast-forward, stopped at the same instants: the
// instruction count, the registers and all of RAM must agree every time, and so must every
// sleep, wake, exception entry and return, with its time and instruction count.
struct ImageCase {
  const char* image;
  bool expect_skips;
  bool expect_wake_skips = false;
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.image; }

class FastForwardImageTest : public ::testing::TestWithParam<ImageCase> {};

TEST_P(FastForwardImageTest, SameCoreStateAsPlainSteppingAtEveryInstant) {
  constexpr std::uint64_t kHclk = 80'000'000;
  ImageRun plain(GetParam().image, kHclk), fast(GetParam().image, kHclk);
  plain.cpu.set_fast_forward(false);
  plain.cpu.reset();
  fast.cpu.reset();
  std::string log_plain, log_fast;
  for (auto* run : {&plain, &fast}) {
    std::string& log = run == &plain ? log_plain : log_fast;
    const auto stamp = [run, &log](const char* what, unsigned v) {
      log += std::to_string(run->sched.now()) + " " + std::to_string(run->cpu.instructions()) + " " + what + " " +
             std::to_string(v) + "\n";
    };
    run->cpu.sleep_changed.connect_forever(
        [stamp](bool sleeping, bool deep) { stamp(sleeping ? "sleep" : "wake", deep); });
    run->cpu.exception_entered.connect_forever([stamp](unsigned e) { stamp("entry", e); });
    run->cpu.exception_returned.connect_forever([stamp](unsigned e) { stamp("return", e); });
  }
  std::vector<std::uint8_t> ram_plain(Cpu::kSram1Size + Cpu::kSram2Size), ram_fast(ram_plain.size());
  // Instants that fall inside the waits, not only at their ends.
  for (Picos t = 37 * kPicosPerUs; t < 12 * kPicosPerMs; t += 173 * kPicosPerUs) {
    plain.cpu.run_until(t);
    fast.cpu.run_until(t);
    ASSERT_EQ(fast.cpu.instructions(), plain.cpu.instructions()) << "at " << to_ms(t) << " ms";
    for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r)
      ASSERT_EQ(fast.cpu.reg(r), plain.cpu.reg(r)) << "register " << r - UC_ARM_REG_R0 << " at " << to_ms(t) << " ms";
    ASSERT_EQ(fast.cpu.reg(UC_ARM_REG_SP), plain.cpu.reg(UC_ARM_REG_SP));
    ASSERT_EQ(fast.cpu.pc(), plain.cpu.pc()) << "at " << to_ms(t) << " ms";
    ASSERT_TRUE(plain.cpu.read_mem(Cpu::kSram1Base, ram_plain.data(), ram_plain.size()));
    ASSERT_TRUE(fast.cpu.read_mem(Cpu::kSram1Base, ram_fast.data(), ram_fast.size()));
    ASSERT_TRUE(ram_fast == ram_plain) << "RAM differs at " << to_ms(t) << " ms";
  }
  EXPECT_EQ(plain.cpu.stats().fast_forwarded, 0u);
  EXPECT_EQ(fast.cpu.stats().exceptions, plain.cpu.stats().exceptions);
  EXPECT_EQ(log_fast, log_plain) << "sleeps, wakes, entries or returns differ";
  if (GetParam().expect_wake_skips)
    EXPECT_GT(fast.cpu.stats().wakes_skipped, plain.cpu.stats().exceptions / 2);
  else
    EXPECT_EQ(fast.cpu.stats().wakes_skipped, 0u);
  if (GetParam().expect_skips) {
    EXPECT_GT(fast.cpu.stats().fast_forwarded, fast.cpu.instructions() / 2);
  }
  EXPECT_EQ(fast.reports(), plain.reports());
}

INSTANTIATE_TEST_SUITE_P(Images, FastForwardImageTest,
                         ::testing::Values(ImageCase{"idle_loops", true}, ImageCase{"bench_poll", true},
                                           ImageCase{"bench_store", false}, ImageCase{"systick_period", false, true},
                                           ImageCase{"nesting", false}),
                         [](const auto& info) { return std::string(info.param.image); });

// The phases of idle_loops are all reached, so each kind of loop was run through.
TEST(FastForwardImage, IdleLoopsGoesThroughEveryPhase) {
  ImageRun run("idle_loops", 80'000'000);
  run.cpu.reset();
  run.cpu.run_until(30 * kPicosPerMs);
  EXPECT_GT(run.cpu.read_u32(run.sym("result") + 8), 0u) << "no round was completed";
  EXPECT_EQ(run.cpu.read_u32(run.sym("result")), 0u) << "the flag wait ends by its count";
  EXPECT_GE(run.cpu.read_u32(run.sym("result") + 4), 50'000u);
}

}  // namespace
}  // namespace sim::test
