// The images the firmware build makes: the default image with full debug information and the
// same flash bytes as without it, its named operations kept as functions, the debug image (-Og,
// each file on its own) that fits the chip and runs as the default one does, and the low-power
// image built from the default image's layers.
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <set>

#include "../sim/case_name.h"
#include "cortexm/cpu.h"
#include "cortexm/elf_image.h"
#include "node_fixture.h"

namespace systest {
namespace {

// The names of an image's sections.
std::set<std::string> section_names(const std::string& path) {
  std::set<std::string> out;
  elf_version(EV_CURRENT);
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  if (Elf* e = elf_begin(fd, ELF_C_READ, nullptr)) {
    std::size_t strings = 0;
    if (elf_getshdrstrndx(e, &strings) == 0) {
      for (Elf_Scn* s = elf_nextscn(e, nullptr); s; s = elf_nextscn(e, s)) {
        GElf_Shdr h;
        if (!gelf_getshdr(s, &h)) continue;
        if (const char* name = elf_strptr(e, strings, h.sh_name)) out.insert(name);
      }
    }
    elf_end(e);
  }
  close(fd);
  return out;
}

TEST(FirmwareImages, DebugInformationLeavesTheFlashBytesAsTheyAre) {
  const sim::ElfImage with(FIRMWARE_ELF), without(FIRMWARE_NODEBUG_ELF);
  ASSERT_EQ(with.segments().size(), without.segments().size());
  ASSERT_FALSE(with.segments().empty());
  for (std::size_t i = 0; i < with.segments().size(); ++i) {
    const auto &a = with.segments()[i], &b = without.segments()[i];
    EXPECT_EQ(a.load_address, b.load_address) << "segment " << i;
    EXPECT_EQ(a.mem_size, b.mem_size) << "segment " << i;
    EXPECT_TRUE(a.data == b.data) << "segment " << i << " at 0x" << std::hex << a.load_address << " differs";
  }
  EXPECT_EQ(with.entry(), without.entry());
  // -g3: lines, types and the macros too.
  const auto sections = section_names(FIRMWARE_ELF);
  for (const char* s : {".debug_info", ".debug_line", ".debug_macro", ".debug_frame"})
    EXPECT_TRUE(sections.count(s)) << FIRMWARE_ELF << " has no " << s;
  EXPECT_FALSE(section_names(FIRMWARE_NODEBUG_ELF).count(".debug_macro"));
  EXPECT_TRUE(section_names(FIRMWARE_DEBUG_ELF).count(".debug_macro"));
}

// The operations of the application and the radio driver that a debugger stops at by name: each
// a function of its own under its own name, not inlined into its callers or renamed as a clone.
class NamedOperation : public ::testing::TestWithParam<const char*> {};

TEST_P(NamedOperation, IsAFunctionOfItsOwnInTheImage) {
  static const sim::ElfImage image(FIRMWARE_ELF);
  const auto it = image.symbols().find(GetParam());
  ASSERT_NE(it, image.symbols().end()) << GetParam() << " is not a symbol of " << FIRMWARE_ELF;
  EXPECT_TRUE(it->second.function);
  EXPECT_GT(it->second.size, 0u);
  for (const auto& [name, symbol] : image.symbols())
    EXPECT_FALSE(symbol.function && name.rfind(std::string(GetParam()) + ".", 0) == 0) << "a clone beside it: " << name;
}

INSTANTIATE_TEST_SUITE_P(
    FirmwareImages, NamedOperation,
    ::testing::Values("main", "SystemClock_Config", "MX_GPIO_Init", "MX_ADC1_Init", "MX_SPI1_Init",
                      "MX_USART2_UART_Init", "Error_Handler", "SysTick_Handler", "EXTI9_5_IRQHandler",
                      "HAL_GPIO_EXTI_Callback", "HAL_GPIO_EXTI_IRQHandler", "HAL_Init", "HAL_Delay", "HAL_GetTick",
                      "HAL_IncTick", "HAL_ADC_Start", "HAL_ADC_GetValue", "HAL_UART_Transmit",
                      "HAL_SPI_TransmitReceive", "HAL_GPIO_WritePin", "HAL_nRF24L01P_SendCommand",
                      "HAL_nRF24L01P_ReadRegister", "HAL_nRF24L01P_WriteRegister", "HAL_nRF24L01P_WriteTXPayload",
                      "HAL_nRF24L01P_FlushTX", "HAL_nRF24L01P_FlushRX", "HAL_nRF24L01P_nSS_High",
                      "HAL_nRF24L01P_nSS_Low", "HAL_nRF24L01P_CE_High", "HAL_nRF24L01P_CE_Low", "HAL_nRF24L01P_PowerUP",
                      "HAL_nRF24L01P_TXRX", "HAL_nRF24L01P_CRC", "HAL_nRF24L01P_SetCRCWidth",
                      "HAL_nRF24L01P_RXDataReadyIRQ", "HAL_nRF24L01P_TXDataSentIRQ", "HAL_nRF24L01P_MaxReTransmitIRQ",
                      "HAL_nRF24L01P_AutoACK", "HAL_nRF24L01P_RXPipe", "HAL_nRF24L01P_DPLPipe", "HAL_nRF24L01P_DynACK",
                      "HAL_nRF24L01P_ACKPayload", "HAL_nRF24L01P_DynPayload", "HAL_nRF24L01P_SetAddressWidth",
                      "HAL_nRF24L01P_SetRetransmissionCount", "HAL_nRF24L01P_SetRetransmissionDelay",
                      "HAL_nRF24L01P_SetDataRate", "HAL_nRF24L01P_ClearInterrupts", "HAL_nRF24L01P_SetRFChannel",
                      "HAL_nRF24L01P_SetPRXWidth", "HAL_nRF24L01P_SetPRXAddress", "HAL_nRF24L01P_SetPTXAddress",
                      "HAL_nRF24L01P_Init", "HAL_nRF24L01P_TransmitPacket", "HAL_nRF24L01P_IRQ_Handler"),
    test_names::ByPrint{});

TEST(FirmwareImages, DebugImageFitsTheChip) {
  const sim::ElfImage debug(FIRMWARE_DEBUG_ELF), image(FIRMWARE_ELF);
  const sim::MemoryRegion memory[] = {{sim::Cpu::kFlashBase, sim::Cpu::kFlashSize, "flash"},
                                      {sim::Cpu::kSram1Base, sim::Cpu::kSram1Size, "SRAM1"}};
  EXPECT_EQ(debug.check_fits(memory, sim::Cpu::kFlashBase), "");
  // Built otherwise: the helpers the default image folds into their callers are functions here.
  EXPECT_GT(debug.symbols().size(), image.symbols().size());
  EXPECT_TRUE(debug.symbol("_ZN12_GLOBAL__N_18exchangeEP9nRF24L01PPht")) << "the driver's transfer helper";
}

// The console text and the packets of a few passes, times left out (the images' code differs).
struct Seen {
  std::vector<std::string> lines;
  std::vector<std::string> packets;
};

Seen run_image(const char* path, Picos seconds) {
  sim::Board board;
  std::string error;
  EXPECT_TRUE(board.load(path, &error)) << error;
  Seen r;
  board.base_station()->packet_received.connect_forever(
      [&](const sim::ReceivedPacket& p) { r.packets.emplace_back(p.payload.begin(), p.payload.end()); });
  board.run_until(seconds);
  for (const auto& line : board.console_lines()) r.lines.push_back(line.text);
  EXPECT_TRUE(board.cpu().faults().empty()) << path;
  EXPECT_EQ(board.diagnostics().count(sim::Category::GuestError), 0u) << path;
  return r;
}

TEST(FirmwareImages, DebugImageRunsAsTheImageDoes) {
  const Picos length = 5 * kPicosPerSecond + 500 * kPicosPerMs;
  const Seen image = run_image(FIRMWARE_ELF, length), debug = run_image(FIRMWARE_DEBUG_ELF, length);
  ASSERT_EQ(image.packets.size(), 6u);
  EXPECT_EQ(debug.lines, image.lines);
  EXPECT_EQ(debug.packets, image.packets);
  EXPECT_EQ(image.lines.at(0), kInitOk);
}

// Every register access of the images is placed at the instruction that made it; the few the
// core cannot tell from a later instruction of their block are counted (the earlier is taken).
// The low-power image makes few accesses a pass, many of them clock enables in runs of stores,
// so more of its share is uncertain (2 % measured); it runs longer, through the LSE's start-up.
TEST(FirmwareImages, EveryRegisterAccessIsPlacedAtItsInstruction) {
  struct Case {
    const char* path;
    Picos length;
    std::uint64_t min_accesses;
    unsigned uncertain_percent;
  };
  for (const Case& c :
       {Case{FIRMWARE_ELF, 3 * kPicosPerSecond, 10'000, 1}, Case{FIRMWARE_DEBUG_ELF, 3 * kPicosPerSecond, 10'000, 1},
        Case{FIRMWARE_LP_ELF, 10 * kPicosPerSecond, 5'000, 5}}) {
    SCOPED_TRACE(c.path);
    sim::Board board;
    std::string error;
    ASSERT_TRUE(board.load(c.path, &error)) << error;
    board.cpu().set_fast_forward(false);  // every access made, none skipped
    board.run_until(c.length);
    const auto stats = board.cpu().stats();
    const std::uint64_t accesses = board.cpu().router().accesses();
    ASSERT_GT(accesses, c.min_accesses);
    EXPECT_EQ(stats.unplaced_accesses, 0u);
    EXPECT_LT(stats.uncertain_sites * 100, accesses * c.uncertain_percent)
        << stats.uncertain_sites << " of " << accesses;
  }
}

// The low-power image is built as the image is: full debug information, the named operations of
// the radio driver functions of their own, and it fits the chip.
TEST(FirmwareImages, LowPowerImageIsBuiltAsTheImageIs) {
  const auto sections = section_names(FIRMWARE_LP_ELF);
  for (const char* s : {".debug_info", ".debug_line", ".debug_macro"})
    EXPECT_TRUE(sections.count(s)) << FIRMWARE_LP_ELF << " has no " << s;
  const sim::ElfImage lp(FIRMWARE_LP_ELF);
  for (const char* name : {"main", "HAL_Delay", "HAL_nRF24L01P_TransmitPacket", "HAL_nRF24L01P_IRQ_Handler"}) {
    const auto it = lp.symbols().find(name);
    ASSERT_NE(it, lp.symbols().end()) << name;
    EXPECT_TRUE(it->second.function) << name;
  }
  const sim::MemoryRegion memory[] = {{sim::Cpu::kFlashBase, sim::Cpu::kFlashSize, "flash"},
                                      {sim::Cpu::kSram1Base, sim::Cpu::kSram1Size, "SRAM1"}};
  EXPECT_EQ(lp.check_fits(memory, sim::Cpu::kFlashBase), "");
}

}  // namespace
}  // namespace systest
