// Guest stores to RAM with the engine's page locks skipped (unicorn_page_locks.cpp) and, on pages
// without code, past the engine's store check (unicorn_stores.cpp): the engine must still call
// ours, code that a store overwrites must still be translated again, and a watched store must
// still stop.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdint>
#include <utility>

#include "image_fixture.h"

extern "C" {
void* page_collection_lock_arm(void* uc, std::uint64_t start, std::uint64_t end);
void page_collection_unlock_arm(void* set);
void tlb_protect_code_arm(struct uc_struct* uc, std::uint64_t ram_addr);
}
namespace sim::cpu_detail {
struct TxAttrs;
}
extern "C" void tlb_set_page_with_attrs_arm(void* cpu, std::uint32_t vaddr, std::uint64_t paddr,
                                            sim::cpu_detail::TxAttrs attrs, int prot, int mmu_idx, std::uint32_t size);

namespace sim::test {
namespace {

// Without the exports the engine would bind its own functions, and nothing but the speed would
// show it.
TEST(EngineStores, TheEngineFindsOurFunctions) {
  const std::pair<const char*, void*> ours[] = {
      {"page_collection_lock_arm", reinterpret_cast<void*>(&page_collection_lock_arm)},
      {"page_collection_unlock_arm", reinterpret_cast<void*>(&page_collection_unlock_arm)},
      {"tlb_set_page_with_attrs_arm", reinterpret_cast<void*>(&tlb_set_page_with_attrs_arm)},
      {"tlb_protect_code_arm", reinterpret_cast<void*>(&tlb_protect_code_arm)},
  };
  for (const auto& [name, fn] : ours) EXPECT_EQ(dlsym(RTLD_DEFAULT, name), fn) << name;
}

// A loop in RAM that rewrites its own first instruction: the first pass runs MOVS r0, #1 and
// stores MOVS r0, #2 over it; every later pass must run the new instruction.
TEST(EngineStores, CodeAStoreOverwritesRunsAsStored) {
  ImageRun run("idle_loops", 8'000'000);
  constexpr std::uint32_t kLoop = 0x2000'8000;
  const std::uint16_t code[] = {
      0x2001,  // movs r0, #1
      0x801A,  // strh r2, [r3]
      0x3401,  // adds r4, #1
      0xE7FB,  // b kLoop
  };
  ASSERT_TRUE(run.cpu.write_mem(kLoop, code, sizeof code));
  run.cpu.set_reg(UC_ARM_REG_R2, 0x2002);  // movs r0, #2
  run.cpu.set_reg(UC_ARM_REG_R3, kLoop);
  run.cpu.set_reg(UC_ARM_REG_R4, 0);
  run.cpu.set_reg(UC_ARM_REG_PC, kLoop | 1);
  run.cpu.run_until(run.sched.now() + 20 * kPicosPerUs);

  EXPECT_GT(run.cpu.reg(UC_ARM_REG_R4), 2u) << run.reports();
  EXPECT_EQ(run.cpu.read_u32(kLoop) & 0xFFFF, 0x2002u);
  EXPECT_EQ(run.cpu.reg(UC_ARM_REG_R0), 2u) << "the overwritten instruction still runs as it was";
}

// Code put on a page by guest stores that went fast (the page held no code then), run, then
// overwritten by a store and run again: the second call must run the new instruction. The page
// must have taken the store check back the moment its code was translated.
TEST(EngineStores, CodeOnAPageStoredToFastRunsAsStoredAgain) {
  ImageRun run("idle_loops", 8'000'000);
  constexpr std::uint32_t kCaller = 0x2000'8000, kCallee = 0x2000'9000;  // other 1 KB pages
  const std::uint16_t caller[] = {
      0x801A,  // strh r2, [r3]: the callee's first instruction, movs r0, #1
      0x1C5D,  // adds r5, r3, #1
      0x47A8,  // blx r5
      0x4606,  // mov r6, r0
      0x801C,  // strh r4, [r3]: movs r0, #2 over it
      0x47A8,  // blx r5
      0x4607,  // mov r7, r0
      0xE7FE,  // b .
  };
  const std::uint16_t callee[] = {0x2000, 0x4770};  // movs r0, #0; bx lr
  ASSERT_TRUE(run.cpu.write_mem(kCaller, caller, sizeof caller));
  ASSERT_TRUE(run.cpu.write_mem(kCallee, callee, sizeof callee));
  // Stores to the callee's page before it holds code: its TLB entry takes them fast.
  const std::uint16_t warm[] = {
      0x8018,  // strh r0, [r3]
      0xE7FD,  // b kWarm
  };
  constexpr std::uint32_t kWarm = 0x2000'A000;
  ASSERT_TRUE(run.cpu.write_mem(kWarm, warm, sizeof warm));
  run.cpu.set_reg(UC_ARM_REG_R0, 0x2000);  // movs r0, #0, as it is
  run.cpu.set_reg(UC_ARM_REG_R3, kCallee);
  run.cpu.set_reg(UC_ARM_REG_PC, kWarm | 1);
  run.cpu.run_until(run.sched.now() + 10 * kPicosPerUs);
  ASSERT_LT((run.cpu.pc() & ~1u) - kWarm, 4u) << run.reports();

  run.cpu.set_reg(UC_ARM_REG_R2, 0x2001);  // movs r0, #1
  run.cpu.set_reg(UC_ARM_REG_R4, 0x2002);  // movs r0, #2
  run.cpu.set_reg(UC_ARM_REG_R6, 0);
  run.cpu.set_reg(UC_ARM_REG_R7, 0);
  run.cpu.set_reg(UC_ARM_REG_PC, kCaller | 1);
  run.cpu.run_until(run.sched.now() + 20 * kPicosPerUs);

  EXPECT_EQ(run.cpu.pc() & ~1u, kCaller + 14) << run.reports();
  EXPECT_EQ(run.cpu.reg(UC_ARM_REG_R6), 1u);
  EXPECT_EQ(run.cpu.reg(UC_ARM_REG_R7), 2u) << "the overwritten instruction still runs as it was";
}

// A watchpoint set on a word that a loop has been storing to fast must stop at the next store.
TEST(EngineStores, AWatchpointOnAWordStoredFastStops) {
  ImageRun run("idle_loops", 8'000'000);
  constexpr std::uint32_t kLoop = 0x2000'8000, kWord = 0x2000'9000;
  const std::uint16_t loop[] = {
      0x3401,  // adds r4, #1
      0x601C,  // str r4, [r3]
      0xE7FC,  // b kLoop
  };
  ASSERT_TRUE(run.cpu.write_mem(kLoop, loop, sizeof loop));
  run.cpu.set_reg(UC_ARM_REG_R3, kWord);
  run.cpu.set_reg(UC_ARM_REG_R4, 0);
  run.cpu.set_reg(UC_ARM_REG_PC, kLoop | 1);
  ASSERT_EQ(run.cpu.run_until(run.sched.now() + 50 * kPicosPerUs), Cpu::StopReason::TimeReached) << run.reports();
  const std::uint32_t before = run.cpu.read_u32(kWord);
  ASSERT_GT(before, 10u);

  ASSERT_TRUE(run.cpu.debugger().add_watchpoint(kWord, 4, WatchKind::Write));
  EXPECT_EQ(run.cpu.run_until(run.sched.now() + 50 * kPicosPerUs), Cpu::StopReason::Debug) << run.reports();
  EXPECT_EQ(run.cpu.debugger().event().kind, DebugEvent::Kind::Watchpoint);
  EXPECT_EQ(run.cpu.read_u32(kWord), before + 1) << "the watched store went by";
}

}  // namespace
}  // namespace sim::test
