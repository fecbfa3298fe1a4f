// Loading ARM executables: segments by load address, symbols, and clear errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "image_fixture.h"

namespace sim::test {
namespace {

// Loads the exc_fp image and checks its segments, symbols and entry point, then runs its start-up
// code to see initialised data arrive in RAM. The remaining tests give ElfImage files it has to
// refuse: the constructor must throw an ElfError whose text carries the reason and, for the files
// under test names, the path.
TEST(ElfImage, SegmentsAreAtLoadAddressesAndSymbolsResolve) {
  ElfImage elf(image_path("exc_fp"));
  ASSERT_FALSE(elf.segments().empty());
  bool vectors = false, data_in_flash = false;
  for (const auto& s : elf.segments()) {
    if (s.load_address == Cpu::kFlashBase) vectors = true;
    // .data runs in RAM but is stored in flash.
    if (s.virtual_address >= Cpu::kSram1Base && !s.data.empty()) {
      data_in_flash = s.load_address >= Cpu::kFlashBase && s.load_address < Cpu::kFlashBase + Cpu::kFlashSize;
    }
  }
  EXPECT_TRUE(vectors);
  EXPECT_TRUE(data_in_flash);
  const auto main_addr = elf.symbol("main");
  ASSERT_TRUE(main_addr);
  EXPECT_EQ(*main_addr & 1u, 1u) << "Thumb function";
  EXPECT_EQ(elf.entry(), *elf.symbol("Reset_Handler"));
  const auto ticks = elf.symbol("tick_count");
  ASSERT_TRUE(ticks);
  EXPECT_GE(*ticks, Cpu::kSram1Base);
  EXPECT_EQ(elf.symbol_size("tick_count"), 4u);
  EXPECT_FALSE(elf.symbol("no_such_symbol"));
}

TEST(ElfImage, InitialisedDataIsCopiedFromFlashByTheImage) {
  ImageRun run("exc_fp", 8'000'000);
  run.cpu.reset();
  // 0.1 ms at 8 MHz is 800 core cycles, which have to cover the start-up copy.
  run.cpu.run_until(kPicosPerMs / 10);
  // result_mask starts as 0xFFFFFFFF in .data; only the start-up copy puts it in RAM.
  EXPECT_EQ(run.word("result_mask"), 0xFFFF'FFFFu);
}

struct BadFile {
  const char* name;
  std::string contents;  // empty: the file does not exist
  const char* reason;
};

class ElfErrors : public ::testing::TestWithParam<BadFile> {};

TEST_P(ElfErrors, NameTheFileAndTheReason) {
  const BadFile c = GetParam();
  const std::string path = ::testing::TempDir() + "elf_case_" + c.name;
  // A file left by an earlier run would otherwise make the "missing" case find something to open.
  std::remove(path.c_str());
  // The stream is a temporary, closed at the end of this statement, so the bytes are on file
  // before ElfImage opens it.
  if (!c.contents.empty()) std::ofstream(path, std::ios::binary) << c.contents;
  try {
    ElfImage elf(path);
    FAIL() << "no error for " << c.name;
  } catch (const ElfError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find(path), std::string::npos) << what;
    EXPECT_NE(what.find(c.reason), std::string::npos) << what;
  }
}

// The truncated case is the 4-byte magic and 3 more bytes, cut off inside the identification. The
// literal is split after \x7f because the E that follows is a hex digit and would join the escape.
INSTANTIATE_TEST_SUITE_P(Files, ElfErrors,
                         ::testing::Values(BadFile{"missing", "", "cannot open"},
                                           BadFile{"text", "hello, not an image\n", "not an ELF"},
                                           BadFile{"truncated",
                                                   std::string("\x7f"
                                                               "ELF\x01\x01\x01",
                                                               7),
                                                   "ELF"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ElfErrors, HostExecutableIsRejectedAsNotArm32) {
  try {
    // On Linux this is the running test program, a well-formed ELF file, so the magic number alone
    // can't reject it; the expected message relies on a 64-bit host build.
    ElfImage elf("/proc/self/exe");
    FAIL();
  } catch (const ElfError& e) {
    EXPECT_NE(std::string(e.what()).find("32-bit"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace sim::test
