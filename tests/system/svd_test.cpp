// boardsim --write-svd: a CMSIS-SVD file of the simulated MCU that a peripheral view (cortex-debug's
// svdFile) reads, checked by Python's XML parser against the register declarations of the models
// on a board (written out here from their tables).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "board/board.h"
#include "kernel/register_block.h"
#include "run_boardsim.h"

namespace systest {
namespace {

// Turns an access kind into the word the JSON carries. The switch has no default, so the "?" after
// it is reached only by a value that matches none of the cases.
const char* kind_name(sim::Acc a) {
  switch (a) {
    case sim::Acc::rw: return "rw";
    case sim::Acc::ro: return "ro";
    case sim::Acc::w1c: return "w1c";
    case sim::Acc::w1s: return "w1s";
    case sim::Acc::w0c: return "w0c";
    case sim::Acc::model: return "model";
    case sim::Acc::wo: return "wo";
    case sim::Acc::unimp: return "unimp";
    case sim::Acc::rsvd: return "rsvd";
    case sim::Acc::cor: return "cor";
  }
  return "?";
}

// The register blocks of a board as the models declare them, as JSON for check_svd.py.
std::string declarations() {
  // A default board with no image loaded is enough, since only the declarations in the models'
  // tables are read.
  sim::Board board;
  std::ostringstream j;
  j << "[";
  bool first_block = true;
  for (const auto& m : board.cpu().router().mapped()) {
    // The cast gives null for a mapped device that is not a 32-bit register file. Such a device,
    // or one with an empty table, is skipped before first_block changes, so the commas stay right.
    const auto* regs = dynamic_cast<const sim::RegisterFile<std::uint32_t>*>(m.device);
    if (!regs || regs->table().empty()) continue;
    // Numbers go out in decimal, as JSON has no hex: a base of 0x40013000 is written as
    // 1073819648.
    j << (first_block ? "" : ",") << "\n{\"name\": \"" << regs->name() << "\", \"base\": " << m.base
      << ", \"size\": " << m.size << ", \"registers\": [";
    first_block = false;
    bool first_reg = true;
    for (const sim::RegDef& r : regs->table()) {
      j << (first_reg ? "" : ",") << "\n  {\"name\": \"" << r.name << "\", \"offset\": " << r.offset
        << ", \"reset\": " << r.reset;
      first_reg = false;
      // A register with a field list is written field by field and skips the masks; the others are
      // described only by one bit mask for each access kind.
      if (r.list) {
        j << ", \"fields\": [";
        bool first = true;
        for (std::size_t i = 0; i < r.list->count; ++i) {
          const sim::FieldDesc& f = r.list->field[i];
          // Skipped before the comma is chosen, so a reserved first field leaves no stray comma.
          if (f.access == sim::Acc::rsvd) continue;
          // An index of 0 or more is appended to the name, so MODE with index 15 becomes MODE15; a
          // negative one adds nothing. unsigned{} makes pos and width print as numbers even if
          // they are held in a character-sized type.
          j << (first ? "" : ", ") << "{\"name\": \"" << f.name << (f.index >= 0 ? std::to_string(f.index) : "")
            << "\", \"pos\": " << unsigned{f.pos} << ", \"width\": " << unsigned{f.width} << ", \"access\": \""
            << kind_name(f.access) << "\"}";
          first = false;
        }
        j << "]}";
        continue;
      }
      const sim::FieldSet& s = r.fields;
      // Overlapping sets are separated here: with writable 0x0F and unimplemented 0x03, rw is 12
      // and unimp is 3. Likewise, a clear-on-read bit is left out of ro.
      j << ", \"masks\": {\"rw\": " << (s.writable & ~s.unimplemented) << ", \"unimp\": " << s.unimplemented
        << ", \"ro\": " << (s.readonly & ~s.clear_on_read) << ", \"cor\": " << s.clear_on_read
        << ", \"w1c\": " << s.clear_on_1 << ", \"w1s\": " << s.set_on_1 << ", \"w0c\": " << s.clear_on_0
        << ", \"wo\": " << s.write_only << ", \"model\": " << s.model << "}}";
    }
    j << "]}";
  }
  j << "\n]\n";
  return j.str();
}

class Svd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("boardsim_svd_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // A file that cannot be opened gives an empty string, which the callers' searches then fail to
  // match.
  static std::string read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The script's exit code is the verdict, 0 for a match; its error output serves as the failure
  // message.
  cli_test::Result check(const std::string& svd, const std::string& decl) {
    return cli_test::run_program(
        {"/usr/bin/python3", std::string(SOURCE_DIR) + "/tests/system/check_svd.py", svd, decl});
  }
  std::filesystem::path dir_;
};

TEST_F(Svd, WrittenWithoutAnImageMatchesEveryDeclaredRegisterAndField) {
  const auto r = cli_test::run_boardsim({"--write-svd", path("node.svd")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  {
    // The inner scope closes the stream, so the JSON is flushed to disk before Python opens it.
    std::ofstream decl(path("decl.json"));
    decl << declarations();
  }
  const auto ok = check(path("node.svd"), path("decl.json"));
  EXPECT_EQ(ok.exit_code, 0) << ok.err;

  const std::string svd = read(path("node.svd"));
  // What a peripheral view shows first: SPI1 at its base, CR1's fields by their names.
  EXPECT_NE(svd.find("<name>SPI1</name>\n      <baseAddress>0x40013000</baseAddress>"), std::string::npos);
  EXPECT_NE(svd.find("<name>BR</name>\n              <bitOffset>3</bitOffset>\n              <bitWidth>3</bitWidth>"),
            std::string::npos);
  EXPECT_NE(svd.find("<name>MODE15</name>"), std::string::npos) << "GPIO's table of mode fields, numbered";

  // The check can fail: a reset value and a field's access changed, a closing tag lost.
  const auto broken = [&](const std::string& text) {
    // The temporary stream closes at the end of this statement, before the check reads the file.
    // Each call overwrites the previous broken copy.
    std::ofstream(path("broken.svd")) << text;
    return check(path("broken.svd"), path("decl.json"));
  };
  // The whole block ties the reset value to a CR2 at offset 4, so the same number in another
  // register is not touched.
  const std::string cr2_reset =
      "<name>CR2</name>\n          <addressOffset>0x4</addressOffset>\n          <size>32</size>\n"
      "          <access>read-write</access>\n          <resetValue>0x00000700</resetValue>";
  // Without a match, the replace below would be given npos and throw.
  ASSERT_NE(svd.find(cr2_reset), std::string::npos);
  std::string wrong_reset = svd;
  wrong_reset.replace(wrong_reset.find(cr2_reset), cr2_reset.size(),
                      std::regex_replace(cr2_reset, std::regex("0x00000700"), "0x00000000"));
  EXPECT_NE(broken(wrong_reset).exit_code, 0);
  // Only the first read-only is changed, so a single wrong access must be enough to fail the
  // check.
  EXPECT_NE(
      broken(std::regex_replace(svd, std::regex("read-only"), "read-write", std::regex_constants::format_first_only))
          .exit_code,
      0);
  EXPECT_NE(broken(svd.substr(0, svd.size() - 20)).exit_code, 0) << "not well-formed";
}

TEST_F(Svd, AnUnwritablePathIsRefused) {
  const auto r = cli_test::run_boardsim({"--write-svd", "/nonexistent-dir/node.svd"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("cannot write /nonexistent-dir/node.svd"), std::string::npos) << r.err;
  // Both refusals exit with 2, so the message is what tells them apart.
  const auto none = cli_test::run_boardsim({});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_NE(none.err.find("no firmware image"), std::string::npos) << none.err;
}

}  // namespace
}  // namespace systest
