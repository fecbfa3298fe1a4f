// The register declaration idiom shared by every model: masks derived from the fields' access
// kinds, fields bound to their register, and the split of byte and halfword bus accesses.
#include <gtest/gtest.h>

#include "case_name.h"
#include "kernel/registers.h"

namespace sim::test {
namespace {

// Each access kind that gets a mask of its own in the first test has a field here, so a kind
// sorted into the wrong mask shows up. The reset value 0x10 sets bit 4, which is MODE = 1. Bits
// that no field names, such as 1 to 3, belong to no mask.
struct Ctl : Reg<Ctl, 0x04, 0x0000'0010> {
  static constexpr char kName[] = "CTL";
  static constexpr auto EN = bit(0), MODE = bits(5, 4), READY = bit(8, Acc::ro), ERR = bit(9, Acc::w1c),
                        START = bit(12, Acc::w1s), LOCK = bit(13, Acc::w0c), KEY = bits(31, 24, Acc::wo);
  static constexpr auto kFields = fields(EN, MODE, READY, ERR, START, LOCK, KEY);
};
struct Other : Reg<Other, 0x08> {
  static constexpr char kName[] = "OTHER";
  static constexpr auto ON = bit(0);
  static constexpr auto kFields = fields(ON);
};

TEST(Registers, MasksAreDerivedFromTheFieldsAccessKinds) {
  constexpr FieldSet f = Ctl::kFields;
  // The expected masks share no bit, and together they give the total: 0x31 + 0x100 + 0x200 +
  // 0x1000 + 0x2000 + 0xFF00'0000 = 0xFF00'3331.
  EXPECT_EQ(f.writable, 0x0000'0031u) << "EN and MODE[5:4]";
  EXPECT_EQ(f.readonly, 0x0000'0100u);
  EXPECT_EQ(f.clear_on_1, 0x0000'0200u);
  EXPECT_EQ(f.set_on_1, 0x0000'1000u);
  EXPECT_EQ(f.clear_on_0, 0x0000'2000u);
  EXPECT_EQ(f.write_only, 0xFF00'0000u);
  EXPECT_EQ(f.all, 0xFF00'3331u);
  constexpr RegDef r = row<Ctl>();
  EXPECT_EQ(r.offset, 0x04u);
  EXPECT_STREQ(r.name, "CTL");
  EXPECT_EQ(r.reset, 0x10u);
  EXPECT_EQ(r.writable, f.writable);
  EXPECT_EQ(row<Ctl>(0x11).reset, 0x11u) << "an instance's own reset value";
}

TEST(Registers, FieldsReadAndWriteTheirBitsOnly) {
  // Bit 4 is the one clear bit of the argument, so MODE reads binary 10.
  EXPECT_EQ(Ctl::MODE.get(0xFFFF'FFEFu), 2u);
  // Of 7 (binary 111) the two-bit field keeps 11, which moves up by 4 to 0x30; the third bit must
  // not spill into bit 6.
  EXPECT_EQ(Ctl::MODE.put(7), 0x30u) << "cut to the field's width";
  // Writing 1 has to clear bit 5 as well as set bit 4, so the old field value is replaced and not
  // ORed into.
  EXPECT_EQ(Ctl::MODE.with(0xFFFF'FFFFu, 1), 0xFFFF'FFDFu);
  EXPECT_TRUE(Ctl::EN.in(1));
  EXPECT_FALSE(Ctl::EN.in(0xFFFF'FFFEu));
  // Sixteen fields of two bits fill the word exactly: the last one is bits 31:30, and the list as
  // a whole is writable everywhere.
  constexpr auto pins = repeated<Other, 16>(2);
  EXPECT_EQ(pins[15].mask(), 0xC000'0000u);
  EXPECT_EQ(fields(pins).writable, 0xFFFF'FFFFu);
}

// A field list takes the fields of one register only.
template <class A, class B>
concept OneRegister = requires(A a, B b) {
  fields(a, b);
};
static_assert(OneRegister<Field<Ctl>, Field<Ctl>>);
// This is false instead of a build error only while the mismatch makes the call itself ill-formed;
// an error raised inside the body of fields() would stop the compilation.
static_assert(!OneRegister<Field<Ctl>, Field<Other>>);

TEST(Registers, OverlappingFieldsAreRefused) {
  FieldSet s;
  s.add(Ctl::MODE);
  // MODE holds bits 5:4, so sharing bit 4 alone is enough to be refused.
  EXPECT_ANY_THROW(s.add(bits<Ctl>(4, 4)));
}

// One bus access and what it must become: the aligned word it falls in, the mask of its byte
// lanes, 0x1234'5678 moved into those lanes, and the value taken out of 0xAABB'CCDD.
struct LaneCase {
  std::uint32_t offset;
  unsigned size;
  std::uint32_t word, mask, placed, extracted;
  bool inside;
};

// The size is part of the text because two cases share the offset 0x13.
void PrintTo(const LaneCase& c, std::ostream* os) {
  *os << (c.size == 1 ? "byte" : c.size == 2 ? "halfword" : "word") << " at 0x" << std::hex << c.offset;
}

class Lanes : public ::testing::TestWithParam<LaneCase> {};

TEST_P(Lanes, ByteAndHalfwordAccessesMeetTheirWord) {
  const LaneCase c = GetParam();
  const Access a = Access::of(c.offset, c.size);
  EXPECT_EQ(a.word, c.word);
  EXPECT_EQ(a.mask, c.mask);
  // Write data comes in at the low end and moves up to its lanes, while extract goes the other
  // way. A halfword at 0x12 places 0x5678 as 0x5678'0000 and extracts 0xAABB.
  EXPECT_EQ(a.place(0x1234'5678), c.placed);
  EXPECT_EQ(a.extract(0xAABB'CCDD), c.extracted);
  // False for the halfword at 0x13, whose second byte lies in the next word: mask and data then
  // cover only the top byte of word 0x10.
  EXPECT_EQ(a.inside_word(), c.inside);
  // A plain write changes the writable bits of the accessed bytes only.
  EXPECT_EQ(a.merge(0, 0xFFFF'FFFF, 0x0F0F'0F0F), c.mask & 0x0F0F'0F0F);
}

INSTANTIATE_TEST_SUITE_P(Accesses, Lanes,
                         ::testing::Values(LaneCase{0x10, 4, 0x10, 0xFFFF'FFFF, 0x1234'5678, 0xAABB'CCDD, true},
                                           LaneCase{0x12, 2, 0x10, 0xFFFF'0000, 0x5678'0000, 0xAABB, true},
                                           LaneCase{0x13, 1, 0x10, 0xFF00'0000, 0x7800'0000, 0xAA, true},
                                           LaneCase{0x11, 1, 0x10, 0x0000'FF00, 0x0000'7800, 0xCC, true},
                                           LaneCase{0x13, 2, 0x10, 0xFF00'0000, 0x7800'0000, 0xAA, false}),
                         test_names::ByPrint{});

// Equal registers from one declaration: each row at its offset with its own name, and the
// rows of several lists in one table in the order given.
struct Prio : Reg<Prio, 0x300> {
  static constexpr char kName[] = "IPR";
  // Four fields of eight bits cover the whole word, hence the model mask of 0xFFFF'FFFF in each
  // row.
  static constexpr auto PRI = repeated<Prio, 4>(8, Acc::model);
  static constexpr auto kFields = fields(PRI);
};

TEST(Registers, ARowArrayNamesAndPlacesEachRegister) {
  constexpr auto rows = row_array<Prio, 12>();
  EXPECT_EQ(rows[0].offset, 0x300u);
  // Rows are 4 bytes apart unless told otherwise: 0x300 + 11 * 4 = 0x32C.
  EXPECT_EQ(rows[11].offset, 0x32Cu);
  EXPECT_STREQ(rows[0].name, "IPR0");
  EXPECT_STREQ(rows[9].name, "IPR9");
  EXPECT_STREQ(rows[10].name, "IPR10");
  EXPECT_EQ(rows[5].fields.model, 0xFFFF'FFFFu) << "every row has the declaration's fields";
  // The third argument is the distance between rows, here one byte, and the indices reach three
  // digits to test the longest names.
  constexpr auto wide = row_array<Prio, 124, 1>();
  EXPECT_EQ(wide[123].offset, 0x300u + 123);
  EXPECT_STREQ(wide[123].name, "IPR123");
  EXPECT_STREQ(wide[100].name, "IPR100");
}

TEST(Registers, JoinedRowsKeepTheirOrder) {
  // OTHER (0x08) is listed before CTL (0x04), so a join that sorted by offset would fail here.
  constexpr auto joined = join_rows(table<Other, Ctl>(), row_array<Prio, 2>());
  ASSERT_EQ(joined.size(), 4u);
  EXPECT_STREQ(joined[0].name, "OTHER");
  EXPECT_STREQ(joined[1].name, "CTL");
  EXPECT_EQ(joined[1].writable, Ctl::kFields.writable);
  EXPECT_STREQ(joined[3].name, "IPR1");
  EXPECT_EQ(joined[3].offset, 0x304u);
}

// Both conditions count: the halfword at 0x0C is aligned but too short, and the four bytes at 0x0D
// are long enough but start off a word boundary.
TEST(Registers, OnlyAnAlignedWordIsAWholeWord) {
  EXPECT_TRUE(Access::of(0x0C, 4).whole_word());
  EXPECT_FALSE(Access::of(0x0C, 2).whole_word());
  EXPECT_FALSE(Access::of(0x0D, 4).whole_word());
}

}  // namespace
}  // namespace sim::test
