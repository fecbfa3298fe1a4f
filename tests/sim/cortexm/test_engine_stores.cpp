// Guest stores to RAM with the engine's page locks skipped (unicorn_page_locks.cpp): the engine
// must still call ours, and code that a store overwrites must still be translated again.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdint>

#include "image_fixture.h"

extern "C" void* page_collection_lock_arm(void* uc, std::uint64_t start, std::uint64_t end);

namespace sim::test {
namespace {

// Without the export the engine would bind its own locks, and nothing but the speed would show it.
TEST(EngineStores, TheEngineFindsOurPageLocks) {
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "page_collection_lock_arm"), reinterpret_cast<void*>(&page_collection_lock_arm));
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

}  // namespace
}  // namespace sim::test
