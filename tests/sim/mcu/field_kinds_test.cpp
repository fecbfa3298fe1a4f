// Fields the models declare but do not model, and reserved bits, as the firmware meets them on
// the bus: the first write that sets an unmodelled field is reported once, by its register and
// field name; reserved bits written 1 are a guest error and are not stored.
#include "case_name.h"
#include "mcu_test_support.h"

namespace mcu_test {
namespace {

// Switches the block clocks on first, since a gated block would ignore the writes these tests
// make.
class FieldKinds : public Chip {
 protected:
  FieldKinds() {
    enable_block_clocks([this](std::uint32_t a, std::uint32_t v) { w32(a, v); });
  }
  // Counts only reports that a field is not modelled, a separate category from the guest errors
  // the tests check through `warnings`.
  std::size_t unimplemented(const char* source) const { return diag.count_from(source, sim::Category::Unimplemented); }
};

// One unmodelled field. `written` keeps the rest of the register at its reset value, so the field
// named here is the only thing that can cause a report.
struct UnimpCase {
  const char* block;
  std::uint32_t address;
  std::uint32_t written;  // the register's reset value with the field set
  const char* name;       // as the report names it
};
void PrintTo(const UnimpCase& c, std::ostream* os) { *os << c.block << " " << c.name; }
class UnmodelledFields : public FieldKinds, public ::testing::WithParamInterface<UnimpCase> {};

// Writes the reset value, then the field, then both again. The second round makes the field go
// from 0 to 1 once more, which must stay silent because it has been reported already.
TEST_P(UnmodelledFields, AreReportedOnceByNameWhenFirstSet) {
  const auto& c = GetParam();
  const std::uint32_t reset = r32(c.address);
  w32(c.address, reset);
  EXPECT_EQ(unimplemented(c.block), 0u) << "a write that leaves the field clear says nothing";
  w32(c.address, c.written);
  // An ASSERT and not an EXPECT: the next line takes `back()` of the report list, which must not
  // be empty.
  ASSERT_EQ(unimplemented(c.block), 1u) << log();
  EXPECT_EQ(diag.reports().back().message, std::string("not modelled: ") + c.name);
  w32(c.address, reset);
  w32(c.address, c.written);
  EXPECT_EQ(unimplemented(c.block), 1u) << "reported once";
  // Setting an unmodelled field is legal for the firmware, so it must not also count as a guest
  // error.
  EXPECT_EQ(warnings(c.block), 0u) << log();
}
// Where the reset value is not 0 it is or-ed in. For SPI1 CR2, 0x0700 | 1 << 4 = 0x0710 changes
// only FRF, while a bare 0x10 would alter the frame size as well.
INSTANTIATE_TEST_SUITE_P(Table, UnmodelledFields,
                         ::testing::Values(UnimpCase{"USART2", addr::USART2_CR1, 1u << 14, "CR1.CMIE"},
                                           UnimpCase{"USART2", addr::USART2_CR2, 1u << 11, "CR2.CLKEN"},
                                           UnimpCase{"USART2", addr::USART2_CR3, 1u << 7, "CR3.DMAT"},
                                           UnimpCase{"USART2", addr::USART2_RQR, 1u << 1, "RQR.SBKRQ"},
                                           UnimpCase{"SPI1", addr::SPI1_CR1, 1u << 13, "CR1.CRCEN"},
                                           UnimpCase{"SPI1", addr::SPI1_CR2, 0x0700u | 1u << 4, "CR2.FRF"},
                                           UnimpCase{"PWR", addr::PWR_CR3, 0x8000u | 1u << 10, "CR3.APC"},
                                           UnimpCase{"SYSCFG", addr::SYSCFG_SCSR, 1u << 0, "SCSR.SRAM2ER"},
                                           UnimpCase{"FLASH", addr::FLASH_OPTKEYR, 0x0819'2A3Bu, "OPTKEYR.OPTKEY"},
                                           UnimpCase{"ADC1", addr::ADC_CFGR, 0x8000'0000u | 1u << 0, "CFGR.DMAEN"},
                                           UnimpCase{"ADC1", addr::ADC_CFGR2, 1u << 0, "CFGR2.ROVSE"},
                                           UnimpCase{"ADC1", addr::ADC_JSQR, 1u << 0, "JSQR.JL"},
                                           UnimpCase{"ADC1", addr::ADC_AWD2CR, 1u << 5, "AWD2CR.AWD2CH"},
                                           UnimpCase{"RCC", addr::RCC_CR, 0x0000'0063u | 1u << 19, "CR.CSSON"}),
                         test_names::ByPrint{});

// An unmodelled field the model keeps stores as a plain bit; CSSON stays set-only.
TEST_F(FieldKinds, UnmodelledFieldsStoreAsTheChipHasThem) {
  w32(addr::USART2_CR3, 1u << 7);
  EXPECT_EQ(r32(addr::USART2_CR3), 1u << 7);
  w32(addr::USART2_RQR, 1u << 1);
  EXPECT_EQ(r32(addr::USART2_RQR), 0u) << "a request register reads 0";
  w32(addr::SYSCFG_SWPR, 1u << 3);
  // Bit 3 is 0 in this second write, yet both bits read back (0x08 | 0x20 = 0x28), so the write
  // adds to the register instead of replacing it.
  w32(addr::SYSCFG_SWPR, 1u << 5);
  EXPECT_EQ(r32(addr::SYSCFG_SWPR), (1u << 3) | (1u << 5)) << "set-only";
  set_bits(addr::RCC_CR, 1u << 19);
  // This does write the bit as 0 over the bus, but the model keeps it at 1.
  clear_bits(addr::RCC_CR, 1u << 19);
  EXPECT_NE(r32(addr::RCC_CR) & (1u << 19), 0u) << "CSSON clears only by reset";
}

// One reserved bit and a legal value to write beside it. `kept` must raise no report by itself and
// must read back unchanged.
struct ReservedCase {
  const char* block;
  std::uint32_t address;
  std::uint32_t kept;      // written and read back
  std::uint32_t reserved;  // written 1 besides
};
void PrintTo(const ReservedCase& c, std::ostream* os) { *os << c.block << sim::strprintf(" 0x%08x", c.reserved); }
class ReservedBits : public FieldKinds, public ::testing::WithParamInterface<ReservedCase> {};

// The legal value goes in alone first, which proves it is silent; the one report after the second
// write can then only come from the reserved bit.
TEST_P(ReservedBits, WrittenOneAreAGuestErrorAndNotStored) {
  const auto& c = GetParam();
  w32(c.address, c.kept);
  EXPECT_EQ(warnings(c.block), 0u) << log();
  w32(c.address, c.kept | c.reserved);
  // Only the reserved bit is dropped, not the whole write. For the first FLASH row 0x604 | 0x008 =
  // 0x60C is written and 0x604 reads back.
  EXPECT_EQ(r32(c.address), c.kept);
  EXPECT_EQ(warnings(c.block), 1u) << log();
}
// A block may appear in several rows: each row runs on a fresh fixture, so its report count starts
// at 0.
INSTANTIATE_TEST_SUITE_P(Table, ReservedBits,
                         ::testing::Values(ReservedCase{"FLASH", addr::FLASH_ACR, 0x0000'0604u, 1u << 3},
                                           ReservedCase{"FLASH", addr::FLASH_ACR, 0x0000'0604u, 1u << 20},
                                           ReservedCase{"PWR", addr::PWR_CR1, 0x0000'0200u, 1u << 12},
                                           ReservedCase{"SPI1", addr::SPI1_CR1, 0x0000'0304u, 1u << 16},
                                           ReservedCase{"SPI1", addr::SPI1_CR2, 0x0000'0700u, 1u << 15},
                                           ReservedCase{"USART2", addr::USART2_CR1, 0x0000'000Cu, 1u << 30},
                                           ReservedCase{"ADC1", addr::ADC_CFGR, 0x8000'0000u, 1u << 15}),
                         test_names::ByPrint{});

}  // namespace
}  // namespace mcu_test
