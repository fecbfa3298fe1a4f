// The peripheral bus as the firmware sees it: blocks sharing a page, holes, clock gating,
// access widths, and the register trace.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "image_fixture.h"
#include "thumb_decode.h"

namespace sim::test {
namespace {

// One access as a device saw it: offset counts from the start of its block, and value is the data
// written or, for a read, the data returned. The equality lets a whole log be compared with a
// list.
struct Access {
  char rw;
  std::uint32_t offset;
  unsigned size;
  std::uint32_t value;
  bool operator==(const Access&) const = default;
};

// Lets GoogleTest print the entries of two logs that differ. The size is switched back to decimal
// between the hexadecimal fields.
std::ostream& operator<<(std::ostream& os, const Access& a) {
  return os << a.rw << " +0x" << std::hex << a.offset << " size " << std::dec << a.size << " 0x" << std::hex << a.value;
}

// A device that logs its accesses and answers a read with its tag and the offset combined, so the
// value the firmware got shows which block and which register answered. Writes are logged but
// never change what a read returns.
class Recorder : public MmioDevice {
 public:
  Recorder(std::string name, std::uint32_t read_tag) : name_(std::move(name)), tag_(read_tag) {}
  std::string_view name() const override { return name_; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override {
    // A narrow read keeps only the low bytes: tag 0xB000'0000 at offset 0x13 gives 0x13 for one
    // byte. Size 4 is handled apart because shifting a 32-bit value by 32 is undefined.
    const std::uint32_t v = (tag_ | offset) & (size == 4 ? 0xFFFF'FFFFu : (1u << (8 * size)) - 1);
    log.push_back({'R', offset, size, v});
    return v;
  }
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override {
    log.push_back({'W', offset, size, value});
  }
  std::vector<Access> log;

 private:
  std::string name_;
  std::uint32_t tag_;
};

class Bus : public ::testing::Test {
 protected:
  // The recorders are declared after run, but the body executes once all members exist, so they
  // can be mapped here. BLKA and BLKB lie back to back within one 4 KiB page.
  Bus() : run("bus_probe", 4'000'000) {
    run.cpu.bus().map(0x4800'0000, 0x400, a);
    run.cpu.bus().map(0x4800'0400, 0x400, b);
    // The last argument tells whether the block's clock is on; here it never is.
    run.cpu.bus().map(0x4002'1000, 0x400, gated, [] { return false; });
    run.cpu.reset();
  }
  // Checks that the image reached its end, so that the logs are complete. A failed ASSERT leaves
  // only this function, and the calling test goes on.
  void run_image() {
    ASSERT_EQ(run.cpu.run_until(kPicosPerMs), Cpu::StopReason::TimeReached) << run.reports();
    ASSERT_EQ(run.word("done"), 0x600D'D0E5u) << run.reports();
  }
  ImageRun run;
  Recorder a{"BLKA", 0xA000'0000};
  Recorder b{"BLKB", 0xB000'0000};
  Recorder gated{"GATED", 0xC000'0000};
};

// Offsets restart at each block: address 0x4800'0402 is offset 2 of BLKB. Each log keeps the order
// within its own block, not the order between the two.
TEST_F(Bus, AccessesReachTheBlockOwningTheAddressWithOffsetAndWidth) {
  run_image();
  const std::vector<Access> want_a = {{'W', 0x14, 4, 0x1234'5678}, {'W', 0x01, 1, 0x5A}};
  const std::vector<Access> want_b = {{'R', 0x10, 4, 0xB000'0010}, {'W', 0x02, 2, 0xBEEF}, {'R', 0x13, 1, 0x13}};
  EXPECT_EQ(a.log, want_a);
  EXPECT_EQ(b.log, want_b);
  EXPECT_EQ(run.word("read_b"), 0xB000'0010u);
  EXPECT_EQ(run.word("read_byte_b"), 0x13u);
}

TEST_F(Bus, AHoleInAMappedPageIsReportedWithAddressValueAndPcAndReadsZero) {
  run_image();
  EXPECT_EQ(run.word("read_hole"), 0u);
  std::vector<const Report*> bus;
  for (const auto& r : run.diag.reports())
    if (r.source == "bus") bus.push_back(&r);
  // An ASSERT, so that the loop below cannot pass by having nothing to look at.
  ASSERT_EQ(bus.size(), 2u) << run.reports();
  for (const Report* r : bus) {
    EXPECT_EQ(r->category, Category::Unimplemented) << r->message;
    EXPECT_GE(r->pc, run.code_address("main"));
    // If the symbol had no size, the range would be empty and this check would fail rather than
    // pass unnoticed.
    EXPECT_LT(r->pc, run.code_address("main") + run.elf.symbol_size("main").value_or(0));
  }
}

// The empty log shows that the device is not called at all. The zero therefore comes from the bus,
// as the recorder itself would have answered with its tag, 0xC000'0000.
TEST_F(Bus, ABlockWithItsClockOffIgnoresWritesAndReadsZeroAndSaysSoOnce) {
  run_image();
  EXPECT_TRUE(gated.log.empty());
  EXPECT_EQ(run.word("read_gated"), 0u);
  EXPECT_EQ(run.diag.count_from("GATED", Category::GuestError), 1u) << run.reports();
}

TEST_F(Bus, TraceGivesOneLinePerAccessOfTheChosenBlock) {
  std::vector<std::string> only_b, all;
  run.cpu.trace_mmio("BLKB", [&](const std::string& l) { only_b.push_back(l); });
  run_image();
  ASSERT_EQ(only_b.size(), 3u);
  for (const auto& l : only_b) EXPECT_NE(l.find("BLKB"), std::string::npos) << l;
  // The line gives the offset in the block, the full address, the direction with the width in
  // bytes, and the value.
  EXPECT_NE(only_b[1].find("+0x002 (0x48000402) W2 0xbeef"), std::string::npos) << only_b[1];

  ImageRun again("bus_probe", 4'000'000);
  Recorder a2{"BLKA", 0}, b2{"BLKB", 0};
  again.cpu.bus().map(0x4800'0000, 0x400, a2);
  again.cpu.bus().map(0x4800'0400, 0x400, b2);
  // Set before the reset and the run, so that the accesses of the start-up code are in the trace
  // too.
  again.cpu.trace_mmio("all", [&](const std::string& l) { all.push_back(l); });
  again.cpu.reset();
  again.cpu.run_until(kPicosPerMs);
  // Start-up's CPACR read and write, 5 accesses to the two blocks, 2 into the hole. The
  // block at 0x40021000 is not mapped in this run: that access faults instead of tracing.
  ASSERT_EQ(all.size(), 9u);
  EXPECT_NE(all[0].find("SCB"), std::string::npos) << all[0];
  // Entries 0 and 1 are the start-up's, 2 to 6 those of the two blocks, so 7 is the first access
  // into the hole, which has no block name to show.
  EXPECT_NE(all[7].find("(none)"), std::string::npos) << all[7];
  EXPECT_EQ(again.cpu.faults().size(), 1u);
}

// Each access is seen at its own instruction: the PC the block sees, the trace line and a report
// name that instruction; the clock and the instruction count are those before it (one
// instruction a cycle at 4 MHz: 250 ns each, from reset).
TEST_F(Bus, EachAccessIsTimedAtItsInstructionAndNamedByItsPc) {
  struct Seen {
    std::uint32_t pc;
    Picos time;
    std::uint64_t instructions;
    bool store;
  };
  std::vector<Seen> seen;
  std::vector<std::string> lines;
  ImageRun timed("bus_probe", 4'000'000);
  // Called by the devices in the middle of an access, so it records the core's state at that
  // moment and not after the run.
  const auto note = [&](bool store) {
    seen.push_back({timed.cpu.pc(), timed.sched.now(), timed.cpu.instructions(), store});
  };
  // Notes the state first and then calls the base class by its qualified name; an unqualified call
  // would recurse.
  struct Timed : Recorder {
    Timed(std::string name, std::function<void(bool)> f) : Recorder(std::move(name), 0), note(std::move(f)) {}
    std::uint32_t read(std::uint32_t offset, unsigned size) override {
      note(false);
      return Recorder::read(offset, size);
    }
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override {
      note(true);
      Recorder::write(offset, value, size);
    }
    std::function<void(bool)> note;
  };
  Timed ta{"BLKA", note}, tb{"BLKB", note};
  timed.cpu.bus().map(0x4800'0000, 0x400, ta);
  timed.cpu.bus().map(0x4800'0400, 0x400, tb);
  timed.cpu.trace_mmio("BLKB", [&](const std::string& l) { lines.push_back(l); });
  timed.cpu.reset();
  ASSERT_EQ(timed.cpu.run_until(kPicosPerMs), Cpu::StopReason::TimeReached) << timed.reports();
  ASSERT_EQ(seen.size(), 5u);
  const std::uint32_t main = timed.code_address("main");
  const std::uint32_t end = main + timed.elf.symbol_size("main").value_or(0);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    const Seen& s = seen[i];
    // Time is in picoseconds, so 250 ns is 250'000: an access made after 100 instructions must be
    // at 25'000'000.
    EXPECT_EQ(s.time, s.instructions * 250'000) << "the clock at the instruction";
    ASSERT_TRUE(s.pc >= main && s.pc < end) << std::hex << s.pc;
    std::uint16_t hw[2] = {};
    // Reads four bytes whatever the instruction's length; the second halfword matters only for a
    // 32-bit one.
    timed.cpu.read_mem(s.pc, hw, 4);
    const auto op = thumb::decode_memop(hw[0], hw[1]);
    ASSERT_TRUE(op) << std::hex << "no load or store at 0x" << s.pc;
    EXPECT_EQ(op->load, !s.store);
    if (i > 0) EXPECT_GT(s.pc, seen[i - 1].pc) << "main runs straight through";
    if (i > 0) EXPECT_GT(s.instructions, seen[i - 1].instructions);
  }
  ASSERT_EQ(lines.size(), 3u);
  // seen holds the accesses of both blocks in program order and lines only those of BLKB. The
  // first access goes to BLKA, so the first line belongs to entry 1.
  EXPECT_NE(lines[0].find(strprintf("pc 0x%08x", seen[1].pc)), std::string::npos) << lines[0];
  // The write into the hole is reported by the instruction after the last block access.
  for (const auto& r : timed.diag.reports())
    if (r.source == "bus") EXPECT_GT(r.pc, seen.back().pc) << r.message;
}

// The range 0x4800'03F0 to 0x4800'040F takes the last 16 bytes of BLKA and the first 16 of BLKB.
// The image writes to 0x4800'0402, inside it, so the empty log shows that the refused block gets
// no accesses. The report is a SimError because the mistake is in the simulator's setup and not in
// the firmware.
TEST_F(Bus, OverlappingMapIsRefused) {
  Recorder c{"OVER", 0};
  run.cpu.bus().map(0x4800'03F0, 0x20, c);
  EXPECT_EQ(run.diag.count_from("bus", Category::SimError), 1u);
  run_image();
  EXPECT_TRUE(c.log.empty());
}

}  // namespace
}  // namespace sim::test
