// The register block applies the field kinds a model does not handle itself: reserved bits,
// unimplemented fields and clear-on-read bits; and the same storage serves byte-wide registers.
#include <gtest/gtest.h>

#include "kernel/register_block.h"

namespace sim::test {
namespace {

// Offset 0x00 and reset value 1, so ON is set after a reset. DMA and TI can be written but have no
// behaviour behind them, and bits 8 to 15 are reserved.
struct Mode : Reg<Mode, 0x00, 0x0000'0001> {
  static constexpr char kName[] = "MODE";
  static constexpr auto ON = bit(0), DMA = bit(4, Acc::unimp, "DMA"), TI = bit(5, Acc::unimp, "TI"),
                        RES = bits(15, 8, Acc::rsvd);
  static constexpr auto kFields = fields(ON, DMA, TI, RES);
};
// One bit of each read-only sort, DONE cleared by a read and LEVEL not, so a read can be seen to
// clear just the one.
struct Event : Reg<Event, 0x04> {
  static constexpr char kName[] = "EVENT";
  static constexpr auto DONE = bit(0, Acc::cor), LEVEL = bit(1, Acc::ro);
  static constexpr auto kFields = fields(DONE, LEVEL);
};
constexpr auto kTable = table<Mode, Event>();

// A block whose model does only the plain store: everything else is the block's.
class Plain final : public RegisterBlock {
 public:
  explicit Plain(Diagnostics& d) : RegisterBlock("PLAIN", d, kTable) {}
  void reset() override { reset_table(); }
  // Sets the bits in the storage directly, as hardware would. A write over the bus could not,
  // since both are read-only to the guest.
  void raise() { reg<Event>() |= Event::DONE.mask() | Event::LEVEL.mask(); }
  using RegisterFile::values;

 protected:
  // Returns the stored value and nothing more; the clearing of DONE seen in the tests is done by
  // the base class around this call.
  std::uint32_t read_reg(std::uint32_t offset, const Access&) override { return reg(offset); }
  void write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) override { store(offset, value, a); }
  // Promises stability for any offset. The base class must still overrule it for a register with
  // clear-on-read bits.
  Picos reg_stable_until(std::uint32_t) const override { return kUntilNextEvent; }
};

// 0x31 is bits 0, 4 and 5: ON with the two unimplemented fields, which are stored too.
static_assert(Mode::kFields.writable == 0x31 && Mode::kFields.unimplemented == 0x30, "unimp stores as rw");
static_assert(Mode::kFields.reserved == 0xFF00 && (Mode::kFields.writable & 0xFF00) == 0, "rsvd is not stored");
static_assert(Event::kFields.clear_on_read == 0x1 && Event::kFields.readonly == 0x3, "cor is read-only");

class RegisterKinds : public ::testing::Test {
 protected:
  Scheduler clock;
  Diagnostics diag{clock};
  Plain block{diag};
};

TEST_F(RegisterKinds, AnUnimplementedFieldIsStoredAndReportedOnceByName) {
  // 0x11 is ON and DMA. The same write twice gives one report, naming the register and the field.
  block.write(0x00, 0x11, 4);
  block.write(0x00, 0x11, 4);
  EXPECT_EQ(block.read(0x00, 4), 0x11u) << "stored as a plain field";
  EXPECT_EQ(diag.count_from("PLAIN", Category::Unimplemented), 1u);
  EXPECT_NE(diag.reports().back().message.find("MODE.DMA"), std::string::npos) << diag.reports().back().message;
  // 0x20 sets TI for the first time, so it is reported although DMA has been already.
  block.write(0x00, 0x20, 4);
  EXPECT_EQ(diag.count_from("PLAIN", Category::Unimplemented), 2u) << "each field once";
  block.write(0x00, 0x01, 4);
  EXPECT_EQ(diag.count_from("PLAIN", Category::Unimplemented), 2u) << "a write that clears it says nothing";
}

TEST_F(RegisterKinds, ReservedBitsWrittenOneAreReportedAndNotStored) {
  block.write(0x00, 0x0000'0001, 4);
  EXPECT_EQ(diag.count(Category::GuestError), 0u) << "reserved bits written 0";
  // Bit 15 is reserved: it is reported and dropped, while ON in the same write is stored.
  block.write(0x00, 0x0000'8001, 4);
  EXPECT_EQ(block.read(0x00, 4), 0x01u);
  EXPECT_EQ(diag.count_from("PLAIN", Category::GuestError), 1u);
  // Offset 1 with size 1 touches only bits 8 to 15, so a narrow write is judged by the lanes it
  // covers.
  block.write(0x01, 0x00, 1);
  EXPECT_EQ(diag.count_from("PLAIN", Category::GuestError), 1u) << "a byte write of 0 to those lanes";
}

TEST_F(RegisterKinds, ClearOnReadBitsClearWhenReadNotWhenPeeked) {
  block.raise();
  EXPECT_EQ(block.peek(0x04, 4), 0x3u);
  EXPECT_EQ(block.peek(0x04, 4), 0x3u) << "the debugger's read changes nothing";
  // Code that skips over a polling loop relies on this time. Zero forces every read of EVENT to
  // happen, while MODE, which no read changes, keeps the model's answer.
  EXPECT_EQ(block.stable_until(0x04, 4), 0u) << "a read that changes the register is never skipped";
  EXPECT_EQ(block.read(0x04, 4), 0x3u);
  EXPECT_EQ(block.read(0x04, 4), 0x2u) << "DONE cleared by the read, LEVEL kept";
  EXPECT_EQ(block.stable_until(0x00, 4), MmioDevice::kUntilNextEvent);
}

TEST_F(RegisterKinds, TheValuesAreTheWholeStateAndRestore) {
  block.write(0x00, 0x11, 4);
  block.raise();
  // The copy must be taken before reset(), which puts the reset values back into the storage.
  const std::vector<std::uint32_t> saved(block.values().begin(), block.values().end());
  block.reset();
  EXPECT_EQ(block.read(0x00, 4), 0x01u);
  block.set_values(saved);
  EXPECT_EQ(block.read(0x00, 4), 0x11u);
  // EVENT returns with both bits although a guest cannot write them, so set_values() goes past the
  // access rules. peek() is used so that the check does not clear DONE.
  EXPECT_EQ(block.peek(0x04, 4), 0x3u);
}

// Offsets with no register: a guest error unless the model reports them its own way.
class Sparse final : public RegisterBlock {
 public:
  // Uses the same table as Plain, so 0x08 and beyond have no register; only the two unmapped hooks
  // differ.
  explicit Sparse(Diagnostics& d) : RegisterBlock("SPARSE", d, kTable) {}
  void reset() override { reset_table(); }

 protected:
  std::uint32_t read_reg(std::uint32_t offset, const Access&) override { return reg(offset); }
  void write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) override { store(offset, value, a); }
  std::uint32_t unmapped_read(std::uint32_t offset, unsigned) override {
    diag_.unimplemented(name(), strprintf("read at +0x%03x", offset));
    return 0xBAD;  // what the model answers goes to the bus
  }
  void unmapped_write(std::uint32_t offset, std::uint32_t value, unsigned size) override {
    diag_.unimplemented(name(), strprintf("write of 0x%x (%u bytes) at +0x%03x", value, size, offset));
  }
};

TEST_F(RegisterKinds, AnOffsetWithoutARegisterIsAGuestErrorByDefault) {
  // Without the hooks a read of a missing register answers 0, and the read and the write are one
  // guest error each.
  EXPECT_EQ(block.read(0x08, 4), 0u);
  block.write(0x0C, 1, 2);
  EXPECT_EQ(diag.count_from("PLAIN", Category::GuestError), 2u);
  EXPECT_FALSE(block.peek(0x08, 4).has_value());
}

TEST_F(RegisterKinds, AModelMayReportOffsetsWithoutARegisterItsOwnWay) {
  Sparse sparse{diag};
  EXPECT_EQ(sparse.read(0x08, 4), 0xBADu);
  // A one-byte write at an offset that is not a multiple of 4 shows that the hook gets the offset,
  // size and value without rounding to a word.
  sparse.write(0x0E, 0x12, 1);
  ASSERT_EQ(diag.count_from("SPARSE", Category::Unimplemented), 2u);
  EXPECT_EQ(diag.count_from("SPARSE", Category::GuestError), 0u);
  EXPECT_EQ(diag.reports().back().message, "write of 0x12 (1 bytes) at +0x00e") << "the access as the bus made it";
  EXPECT_FALSE(sparse.peek(0x08, 4).has_value()) << "a debugger's read of it fails, without a report";
  // Still the two reports from the read and the write: the peek has added none.
  EXPECT_EQ(diag.reports().size(), 2u);
}

// A device's byte-wide registers, addressed 0, 1, 2, ...
struct Config : Reg<Config, 0x00, 0x08> {
  static constexpr char kName[] = "CONFIG";
  static constexpr auto PWR = bit(1), CRC = bit(3), RES = bit(7, Acc::rsvd);
  static constexpr auto kFields = fields(PWR, CRC, RES);
};
// The reset value 0x0E sets bits 1 to 3, the whole of PIPE, and leaves SENT clear.
struct Status : Reg<Status, 0x07, 0x0E> {
  static constexpr char kName[] = "STATUS";
  static constexpr auto PIPE = bits(3, 1, Acc::ro), SENT = bit(5, Acc::w1c);
  static constexpr auto kFields = fields(PIPE, SENT);
};
constexpr auto kByteTable = table<Config, Status>();

// Offsets count bytes here, so 0x07 is a register of its own and 0x03, which is not in the table,
// finds nothing.
TEST(ByteRegisters, AByteWideFileAddressesEveryByteAndKeepsItsResetValues) {
  Scheduler clock;
  Diagnostics diag{clock};
  RegisterFile<std::uint8_t> file("radio", diag, kByteTable);
  EXPECT_EQ(file.reg<Config>(), 0x08u);
  EXPECT_EQ(file.reg<Status>(), 0x0Eu);
  EXPECT_STREQ(file.reg_name(0x07), "STATUS");
  EXPECT_EQ(file.find(0x03), nullptr);
  // 0x82 is the reserved bit 7 with PWR. Checking and storing are separate calls on a bare file;
  // together they give one guest error and leave 0x02, with CRC cleared because the write had 0
  // there.
  file.check_write(*file.find(0x00), 0x82, 0xFF);
  file.store(0x00, 0x82);
  EXPECT_EQ(file.reg<Config>(), 0x02u) << "the reserved bit is not stored";
  EXPECT_EQ(diag.count(Category::GuestError), 1u);
  // A field is read shifted down to bit 0: 0x0E gives 7.
  EXPECT_EQ(file.field(Status::PIPE), 7u);
}

}  // namespace
}  // namespace sim::test
