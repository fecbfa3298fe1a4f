// The decoding that places an access at its instruction: every load and store form with the
// registers it reads and writes (encodings from the GNU assembler), and the matching of an
// access to the instruction of a block that made it.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "access_site.h"
#include "case_name.h"
#include "thumb_decode.h"

namespace sim::test {
namespace {

using thumb::MemOp;
using Kind = MemOp::Kind;
// Stands for a register operand the form does not have, in the rm and rt2 columns. Register 0 is a
// real register, so 0 could not say this.
constexpr std::uint8_t kNo = MemOp::kNoReg;

// One instruction with the fields its decoding must give. Some columns are filled but not
// compared: shift counts only when there is an rm, list only for Multiple, and rt and rt2 for
// neither Multiple nor Table.
struct MemCase {
  const char* text;
  // A 16-bit instruction has 0 in hw2.
  std::uint16_t hw1, hw2;
  bool load;
  Kind kind;
  // size is the bytes of one access and count the number of accesses, so ldrd is 4 and 2, a push
  // of five registers is 4 and 5, and vstr of a double is 8 and 1.
  unsigned size, count, rn, rm, shift;
  // With index set this is the distance from the base to the first access; without it the access
  // starts at the base and this is the step past it. Thus push {r4-r7, lr} has -20 and index set
  // (five words below sp), while pop {r4, pc} has 8 and index clear.
  std::int32_t offset;
  // wback says that the base register is changed. An ldmia without "!" still carries its offset of
  // 8 but has wback clear. sign marks a load that extends the sign, as ldrsh does.
  bool index, wback, sign;
  // For strex, rt is the register stored and rt2 the one that gets the status. Floating-point
  // registers count in singles: s6 is 6, d1 is 2 and d8 is 16.
  unsigned rt, rt2;
  // Bit n stands for core register n: {r4-r7, lr} is bits 4 to 7 and 14, 0x40F0.
  std::uint16_t list;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MemCase; without it a failing case would be shown as raw bytes.
void PrintTo(const MemCase& c, std::ostream* os) { *os << c.text; }

class MemOpDecode : public ::testing::TestWithParam<MemCase> {};

// The ASSERT on the optional comes first because each later line dereferences it. The other checks
// are EXPECTs, so one run shows every field that is wrong.
TEST_P(MemOpDecode, GivesTheAccessTheRegistersAndTheWriteBack) {
  const MemCase& c = GetParam();
  const auto op = thumb::decode_memop(c.hw1, c.hw2);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->load, c.load);
  EXPECT_EQ(op->kind, c.kind);
  EXPECT_EQ(op->size, c.size);
  EXPECT_EQ(op->count, c.count);
  EXPECT_EQ(op->rn, c.rn);
  EXPECT_EQ(op->rm, c.rm);
  // Without an index register the shift has no meaning, so the decoder may leave anything in it.
  if (c.rm != kNo) EXPECT_EQ(op->shift, c.shift);
  EXPECT_EQ(op->offset, c.offset);
  EXPECT_EQ(op->index, c.index);
  EXPECT_EQ(op->wback, c.wback);
  EXPECT_EQ(op->sign, c.sign);
  // A Multiple names its registers by the mask and a Table loads no register. FpMultiple takes the
  // second branch, where rt is the first register of its range.
  if (c.kind == Kind::Multiple) {
    EXPECT_EQ(op->list, c.list);
  } else if (c.kind != Kind::Table) {
    EXPECT_EQ(op->rt, c.rt);
    EXPECT_EQ(op->rt2, c.rt2);
  }
}

constexpr bool L = true, S = false;
// Immediates are expected in bytes, after scaling: 0x4b02 holds 2 and gives 8 for a word load, and
// 0x80d1 holds 3 and gives 6 for a halfword store. A load from pc has 15 as its base like any
// other register.
INSTANTIATE_TEST_SUITE_P(
    Forms, MemOpDecode,
    ::testing::Values(
        MemCase{"ldr r3, [pc, #8]", 0x4b02, 0, L, Kind::Single, 4, 1, 15, kNo, 0, 8, true, false, false, 3, kNo, 0},
        MemCase{"str r1, [r2, r4]", 0x5111, 0, S, Kind::Single, 4, 1, 2, 4, 0, 0, true, false, false, 1, kNo, 0},
        MemCase{"ldrsh r4, [r0, r5]", 0x5f44, 0, L, Kind::Single, 2, 1, 0, 5, 0, 0, true, false, true, 4, kNo, 0},
        MemCase{"ldrb r6, [r7, #5]", 0x797e, 0, L, Kind::Single, 1, 1, 7, kNo, 0, 5, true, false, false, 6, kNo, 0},
        MemCase{"strh r1, [r2, #6]", 0x80d1, 0, S, Kind::Single, 2, 1, 2, kNo, 0, 6, true, false, false, 1, kNo, 0},
        MemCase{"ldr r2, [sp, #12]", 0x9a03, 0, L, Kind::Single, 4, 1, 13, kNo, 0, 12, true, false, false, 2, kNo, 0},
        MemCase{"push {r4-r7, lr}", 0xb5f0, 0, S, Kind::Multiple, 4, 5, 13, kNo, 0, -20, true, true, false, 0, 0,
                0x40F0},
        MemCase{"pop {r4, pc}", 0xbd10, 0, L, Kind::Multiple, 4, 2, 13, kNo, 0, 8, false, true, false, 0, 0, 0x8010},
        MemCase{"stmia r3!, {r0, r1}", 0xc303, 0, S, Kind::Multiple, 4, 2, 3, kNo, 0, 8, false, true, false, 0, 0, 0x3},
        MemCase{"ldmia r3, {r0, r3}", 0xcb09, 0, L, Kind::Multiple, 4, 2, 3, kNo, 0, 8, false, false, false, 0, 0, 0x9},
        MemCase{"ldr.w r1, [r2, #291]", 0xf8d2, 0x1123, L, Kind::Single, 4, 1, 2, kNo, 0, 291, true, false, false, 1,
                kNo, 0},
        MemCase{"ldr r1, [r2, #-4]!", 0xf852, 0x1d04, L, Kind::Single, 4, 1, 2, kNo, 0, -4, true, true, false, 1, kNo,
                0},
        MemCase{"strb r2, [r0], #3", 0xf800, 0x2b03, S, Kind::Single, 1, 1, 0, kNo, 0, 3, false, true, false, 2, kNo,
                0},
        MemCase{"ldrsh.w r3, [r4, r5, lsl #2]", 0xf934, 0x3025, L, Kind::Single, 2, 1, 4, 5, 2, 0, true, false, true, 3,
                kNo, 0},
        MemCase{"ldr.w r0, [pc, #-16]", 0xf85f, 0x0010, L, Kind::Single, 4, 1, 15, kNo, 0, -16, true, false, false, 0,
                kNo, 0},
        MemCase{"ldrt r1, [r2, #4]", 0xf852, 0x1e04, L, Kind::Single, 4, 1, 2, kNo, 0, 4, true, false, false, 1, kNo,
                0},
        MemCase{"ldrd r2, r3, [r0, #8]", 0xe9d0, 0x2302, L, Kind::Dual, 4, 2, 0, kNo, 0, 8, true, false, false, 2, 3,
                0},
        MemCase{"strd r4, r5, [r0, #-8]!", 0xe960, 0x4502, S, Kind::Dual, 4, 2, 0, kNo, 0, -8, true, true, false, 4, 5,
                0},
        MemCase{"ldrex r1, [r2, #4]", 0xe852, 0x1f01, L, Kind::Exclusive, 4, 1, 2, kNo, 0, 4, true, false, false, 1,
                kNo, 0},
        MemCase{"strex r3, r1, [r2]", 0xe842, 0x1300, S, Kind::Exclusive, 4, 1, 2, kNo, 0, 0, true, false, false, 1, 3,
                0},
        MemCase{"tbb [r0, r1]", 0xe8d0, 0xf001, L, Kind::Table, 1, 1, 0, 1, 0, 0, true, false, false, 0, 0, 0},
        MemCase{"tbh [r0, r1, lsl #1]", 0xe8d0, 0xf011, L, Kind::Table, 2, 1, 0, 1, 1, 0, true, false, false, 0, 0, 0},
        MemCase{"stmdb r0!, {r4-r7}", 0xe920, 0x00f0, S, Kind::Multiple, 4, 4, 0, kNo, 0, -16, true, true, false, 0, 0,
                0xF0},
        MemCase{"ldmia.w sp!, {r4-r11, pc}", 0xe8bd, 0x8ff0, L, Kind::Multiple, 4, 9, 13, kNo, 0, 36, false, true,
                false, 0, 0, 0x8FF0},
        MemCase{"vldr s6, [r0, #4]", 0xed90, 0x3a01, L, Kind::Fp, 4, 1, 0, kNo, 0, 4, true, false, false, 6, kNo, 0},
        MemCase{"vstr d1, [r0, #8]", 0xed80, 0x1b02, S, Kind::Fp, 8, 1, 0, kNo, 0, 8, true, false, false, 2, kNo, 0},
        MemCase{"vpush {d8-d9}", 0xed2d, 0x8b04, S, Kind::FpMultiple, 8, 2, 13, kNo, 0, -16, true, true, false, 16, kNo,
                0},
        MemCase{"vldmia r1!, {s0-s3}", 0xecb1, 0x0a04, L, Kind::FpMultiple, 4, 4, 1, kNo, 0, 16, false, true, false, 0,
                kNo, 0}),
    test_names::ByPrint{});

// These lie close to real accesses in the encoding: pld is a byte load whose target field is 15,
// and vmov between two core registers and a double shares its leading bits with the floating-point
// loads and stores. A decoder that looked at the leading bits alone would report an access here.
TEST(MemOpDecode, HintsAndOtherInstructionsMoveNothing) {
  const std::array<std::array<std::uint16_t, 2>, 5> none = {{
      {0xf890, 0xf004},  // pld [r0, #4]
      {0x1cd1, 0},       // adds r1, r2, #3
      {0xeb07, 0x0608},  // add.w r6, r7, r8
      {0xbeab, 0},       // bkpt 0xab
      {0xec57, 0x6b12},  // vmov r6, r7, d2
  }};
  for (const auto& i : none) EXPECT_FALSE(thumb::decode_memop(i[0], i[1])) << std::hex << i[0];
}

// An instruction with the core registers it changes, as a mask in which bit n is register n. With
// exact false the result may name more registers than listed, but may not miss one of them.
struct WriteCase {
  const char* text;
  std::uint16_t hw1, hw2;
  std::uint16_t writes;  // at least these
  bool exact;            // and no other
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.text; }

class WrittenRegisters : public ::testing::TestWithParam<WriteCase> {};

// The masked comparison catches a register that was missed; the equality, for exact cases, also
// catches one named without being written.
TEST_P(WrittenRegisters, NamesEveryRegisterTheInstructionWrites) {
  const WriteCase& c = GetParam();
  const std::uint16_t w = thumb::written_registers(c.hw1, c.hw2);
  EXPECT_EQ(w & c.writes, c.writes) << std::hex << "0x" << w;
  if (c.exact) EXPECT_EQ(w, c.writes) << std::hex << "0x" << w;
}

// The cast is needed because the shift yields a 32-bit value. Masks combine with |, so r(0) | r(3)
// is 0x9.
constexpr std::uint16_t r(unsigned n) { return static_cast<std::uint16_t>(1u << n); }
// The less obvious expectations: cmp and tst change only flags, so their mask is 0; bl and blx
// write lr; a store writes just its base, and only with write-back; strex writes its status
// register. Plain branches do not count pc as written, but a load multiple with pc in its list
// does (bit 15 of 0x8FF0). Floating-point registers have no bit here, so vldmia r1! gives r1
// alone.
INSTANTIATE_TEST_SUITE_P(
    Forms, WrittenRegisters,
    ::testing::Values(WriteCase{"adds r1, r2, #3", 0x1cd1, 0, r(1), true},
                      WriteCase{"movs r1, #3", 0x2103, 0, r(1), true}, WriteCase{"cmp r1, #3", 0x2903, 0, 0, true},
                      WriteCase{"ands r2, r3", 0x401a, 0, r(2), true}, WriteCase{"tst r2, r3", 0x421a, 0, 0, true},
                      WriteCase{"add r8, r1", 0x4488, 0, r(8), true}, WriteCase{"mov r1, r2", 0x4611, 0, r(1), true},
                      WriteCase{"blx r3", 0x4798, 0, r(14), true}, WriteCase{"sub sp, #8", 0xb082, 0, r(13), true},
                      WriteCase{"cbz r1", 0xb121, 0, 0, true}, WriteCase{"uxtb r2, r3", 0xb2da, 0, r(2), true},
                      WriteCase{"it eq", 0xbf08, 0, 0, true}, WriteCase{"b.n", 0xe7ff, 0, 0, true},
                      WriteCase{"ldr r2, [sp, #12]", 0x9a03, 0, r(2), true},
                      WriteCase{"ldmia r3, {r0, r3}", 0xcb09, 0, r(0) | r(3), true},
                      WriteCase{"mov.w r5, #1", 0xf04f, 0x0501, r(5), true},
                      WriteCase{"add.w r6, r7, r8", 0xeb07, 0x0608, r(6), true},
                      WriteCase{"mul.w r2, r3, r4", 0xfb03, 0xf204, r(2), true},
                      WriteCase{"umull r1, r2, r3, r4", 0xfba3, 0x1204, r(1) | r(2), true},
                      WriteCase{"bl", 0xf000, 0xf80f, r(14), true},
                      WriteCase{"mrs r4, ipsr", 0xf3ef, 0x8405, r(4), true},
                      WriteCase{"msr msp, r0", 0xf380, 0x8808, r(13), true},
                      WriteCase{"ldr r1, [r2, #-4]!", 0xf852, 0x1d04, r(1) | r(2), true},
                      WriteCase{"strb r2, [r0], #3", 0xf800, 0x2b03, r(0), true},
                      WriteCase{"ldrd r2, r3, [r0, #8]", 0xe9d0, 0x2302, r(2) | r(3), true},
                      WriteCase{"strex r3, r1, [r2]", 0xe842, 0x1300, r(3), true},
                      WriteCase{"ldmia.w sp!, {r4-r11, pc}", 0xe8bd, 0x8ff0, 0x8FF0 | r(13), true},
                      WriteCase{"vldmia r1!, {s0-s3}", 0xecb1, 0x0a04, r(1), true},
                      WriteCase{"vmov r5, s1", 0xee10, 0x5a90, r(5), false},
                      WriteCase{"vmov r6, r7, d2", 0xec57, 0x6b12, r(6) | r(7), false}),
    test_names::ByPrint{});

// A block of 16-bit instructions at 0x0800'0100, registers as given.
class Sites : public ::testing::Test {
 protected:
  // With 16-bit instructions only, the instruction at index i is at kBlock + 2 * i, which links
  // the pc and index checks below.
  static constexpr std::uint32_t kBlock = 0x0800'0100;
  static constexpr std::uint32_t kData = 0x2000'0040;

  // Lays the halfwords out as a block and asks which instruction made a four-byte access at the
  // address. value is the data stored, or empty for a load; previous is the site to go on from, or
  // null to search without one. Returns nothing when no instruction fits. The block points into
  // bytes_, which the next call refills.
  std::optional<AccessSite> find(const std::vector<std::uint16_t>& code, std::uint32_t address, bool store,
                                 std::optional<std::uint32_t> value, const AccessSite* previous = nullptr) {
    bytes_.clear();
    for (std::uint16_t h : code) {
      // Thumb code is little-endian by halfword, so 0x6001 becomes the bytes 01 60.
      bytes_.push_back(static_cast<std::uint8_t>(h));
      bytes_.push_back(static_cast<std::uint8_t>(h >> 8));
    }
    const AccessSites::Block block{bytes_.data(), kBlock, static_cast<std::uint32_t>(bytes_.size()), false, 0};
    // A lambda without captures converts to a function pointer, so the fixture travels beside it
    // as self. Registers are thus read from regs during the search, and a test must set them
    // before it calls find.
    const AccessSites::Registers read{[](void* self, unsigned n) { return static_cast<Sites*>(self)->regs[n]; }, this};
    AccessSite out;
    if (!sites_.find(block, {address, 4, store, value}, previous, read, out)) return std::nullopt;
    return out;
  }

  // Entries 0 to 15 are the core registers and 16 holds the status flags. All start at zero for
  // each test, since GoogleTest builds a new fixture every time.
  std::array<std::uint32_t, 17> regs{};

 private:
  AccessSites sites_;
  std::vector<std::uint8_t> bytes_;
};

// The first and third stores go to the same address, so the address alone cannot tell them apart.
// The stored values 1 and 3 do, as r1 and r3 differ, and so does the previous site: after index 1
// only the third store is left.
TEST_F(Sites, AccessesFollowEachOtherThroughTheBlock) {
  // str r1, [r0]; str r2, [r0, #4]; str r3, [r0]; bx lr
  const std::vector<std::uint16_t> code = {0x6001, 0x6042, 0x6003, 0x4770};
  regs[0] = kData;
  regs[1] = 1, regs[2] = 2, regs[3] = 3;
  const auto first = find(code, kData, true, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pc, kBlock);
  EXPECT_EQ(first->index, 0u);
  EXPECT_FALSE(first->uncertain);
  const auto second = find(code, kData + 4, true, 2, &*first);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->index, 1u);
  const auto third = find(code, kData, true, 3, &*second);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->pc, kBlock + 4);
  EXPECT_EQ(third->index, 2u);
  // Without the one before, the value tells the third from the first.
  EXPECT_EQ(find(code, kData, true, 3)->index, 2u);
  EXPECT_FALSE(find(code, kData, false, std::nullopt)) << "no load in the block";
}

// With r0 and r5 equal, the registers look the same before and after the mov, so both stores fit
// the address and the value 7; the search gives the earlier one and marks it uncertain. In the
// second block 0x4629 is mov r1, r5, which leaves the base alone and would make the last store
// write kData, so 7 fits the first store only.
TEST_F(Sites, ALaterStoreAfterItsBaseWasWrittenMakesTheEarlierUncertain) {
  // str r1, [r0]; mov r0, r5; str r1, [r0]: the first may have gone elsewhere.
  regs[0] = regs[5] = kData;
  regs[1] = 7;
  const auto site = find({0x6001, 0x4628, 0x6001}, kData, true, 7);
  ASSERT_TRUE(site);
  EXPECT_EQ(site->index, 0u);
  EXPECT_TRUE(site->uncertain);
  // Without the write between, the first is the only one it can be.
  EXPECT_FALSE(find({0x6001, 0x4629, 0x6001}, kData, true, 7)->uncertain);
}

// Both stores have the same address and the same value, 5, so only the condition can decide
// between them.
TEST_F(Sites, AConditionalStoreCountsOnlyWhenItsConditionHolds) {
  // cmp r1, r1; ite ne; strne r1, [r0]; streq r2, [r0]  (Z set: the second)
  regs[0] = kData;
  regs[1] = regs[2] = 5;
  regs[16] = 0x6000'0000;  // Z, C
  const auto site = find({0x4289, 0xbf14, 0x6001, 0x6002}, kData, true, 5);
  ASSERT_TRUE(site);
  // The cmp and the it count as instructions too, which puts streq at index 3.
  EXPECT_EQ(site->index, 3u);
  // The upper four bits of the IT state are the condition of the current instruction, and EQ is
  // encoded as 0.
  EXPECT_EQ(site->it >> 4, 0u) << "the second arm runs on EQ";
}

// The list bits of 0xc00e are 1 to 3, so the three words go to kData, kData + 4 and kData + 8. All
// share index 0, and access tells which word it is. The search for the third goes on from the
// first, so it may pass over a word in between.
TEST_F(Sites, EachAccessOfAStoreMultipleIsNamed) {
  // stmia r0!, {r1, r2, r3}
  regs[0] = kData;
  regs[1] = 1, regs[2] = 2, regs[3] = 3;
  const auto first = find({0xc00e, 0x4770}, kData, true, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->access, 0u);
  const auto third = find({0xc00e, 0x4770}, kData + 8, true, 3, &*first);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->index, 0u);
  EXPECT_EQ(third->access, 2u);
  // The address fits the third word, yet a stored value that differs from the register rules the
  // site out; no nearest match is given instead.
  EXPECT_FALSE(find({0xc00e, 0x4770}, kData + 8, true, 9)) << "r3 does not hold 9";
}

}  // namespace
}  // namespace sim::test
