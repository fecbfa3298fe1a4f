/*
 * Serves semihosting's console and clock from the host process, and renders the simulated MCU's
 * registers as CMSIS-SVD text. For the description, svd_of walks the blocks mapped on the board's
 * router, fields_of turns each register's declaration into a list of fields, and svd_access puts a
 * field's access kind into SVD's words, which register_access merges into the register's own
 * access. write_svd_file builds a board only to describe it and saves the text.
 */
#include "debugging.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "kernel/register_block.h"
#include "kernel/text_out.h"
#include "options.h"

namespace boardsim {

void ConsoleHost::write(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  // Flushed after each write, so a prompt that ends without a newline shows before the program
  // waits for its answer.
  std::fflush(stdout);
}

int ConsoleHost::read() {
  // Waits for the host's next character; the end of input is passed on as -1, whatever value EOF
  // has.
  const int c = std::getchar();
  return c == EOF ? -1 : c;
}

std::int64_t ConsoleHost::seconds_since_1970() { return static_cast<std::int64_t>(std::time(nullptr)); }

namespace {

using sim::Acc;
using sim::strprintf;

// SVD's access of a field of one kind, and what a write or a read does beyond it.
struct SvdAccess {
  // The pointers refer to string literals and so stay valid. A null one makes svd_of leave its
  // element out.
  const char* access;
  const char* modified_write = nullptr;
  const char* read_action = nullptr;
};

SvdAccess svd_access(Acc a) {
  switch (a) {
    case Acc::ro: return {"read-only"};
    case Acc::cor: return {"read-only", nullptr, "clear"};
    case Acc::wo: return {"write-only"};
    case Acc::w1c: return {"read-write", "oneToClear"};
    case Acc::w1s: return {"read-write", "oneToSet"};
    case Acc::w0c: return {"read-write", "zeroToClear"};
    default: return {"read-write"};  // rw, model (the model's own), unimp (stored, not modelled)
  }
}

struct Field {
  // One contiguous run of bits, with pos its lowest bit.
  std::string name;
  unsigned pos, width;
  Acc access;
};

// The fields as declared, or, where the declaration names none, runs of bits of one kind.
std::vector<Field> fields_of(const sim::RegDef& r) {
  std::vector<Field> out;
  // A declared list takes precedence: the masks in r.fields are then not looked at.
  if (r.list) {
    for (std::size_t i = 0; i < r.list->count; ++i) {
      const sim::FieldDesc& f = r.list->field[i];
      if (f.access == Acc::rsvd) continue;
      std::string name(f.name);
      // A field with an index of 0 or more gets it as a suffix, so the name IN with index 3
      // becomes IN3.
      if (f.index >= 0) name += std::to_string(f.index);
      out.push_back({name, f.pos, f.width, f.access});
    }
    return out;
  }
  const sim::FieldSet& s = r.fields;
  // Unimplemented bits are taken out of the writable ones, and clear-on-read bits out of the
  // read-only ones, so neither pair lists the same bit twice under two kinds.
  const std::pair<std::uint32_t, Acc> kinds[] = {{s.writable & ~s.unimplemented, Acc::rw},
                                                 {s.unimplemented, Acc::unimp},
                                                 {s.readonly & ~s.clear_on_read, Acc::ro},
                                                 {s.clear_on_read, Acc::cor},
                                                 {s.clear_on_1, Acc::w1c},
                                                 {s.set_on_1, Acc::w1s},
                                                 {s.clear_on_0, Acc::w0c},
                                                 {s.write_only, Acc::wo},
                                                 {s.model, Acc::model}};
  for (const auto& [mask, access] : kinds) {
    for (unsigned lo = 0; lo < 32;) {
      if (!((mask >> lo) & 1u)) {
        ++lo;
        continue;
      }
      // Extends the run as far as the mask goes. Mask 0x70 gives lo 4 and hi 6: a field BITS6_4 at
      // position 4, 3 bits wide, after which the scan resumes at bit 7.
      unsigned hi = lo;
      while (hi + 1 < 32 && ((mask >> (hi + 1)) & 1u)) ++hi;
      std::string name = hi == lo ? strprintf("BIT%u", lo) : strprintf("BITS%u_%u", hi, lo);
      // The generic name gives way to a declared one only where an unimplemented field covers
      // exactly this run; a partial overlap keeps BITS.
      for (const auto& u : s.unimp_fields)
        if (u.mask == sim::mask_of(lo, hi - lo + 1) && u.name) name = u.name;
      out.push_back({name, lo, hi - lo + 1, access});
      lo = hi + 1;
    }
  }
  return out;
}

// Takes the union of what the fields allow: one read-only field beside one write-only field makes
// the register read-write. A register without fields counts as read-write too.
const char* register_access(const std::vector<Field>& fields) {
  bool reads = fields.empty(), writes = fields.empty();
  for (const auto& f : fields) {
    const std::string a = svd_access(f.access).access;
    reads = reads || a != "write-only";
    writes = writes || a != "read-only";
  }
  return reads && writes ? "read-write" : reads ? "read-only" : "write-only";
}

}  // namespace

std::string svd_of(sim::Board& board) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<device schemaVersion=\"1.3\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xs:noNamespaceSchemaLocation=\"CMSIS-SVD.xsd\">\n"
      "  <vendor>boardsim</vendor>\n"
      "  <name>STM32L432_sim</name>\n"
      "  <version>1.0</version>\n"
      "  <description>The STM32L432 as the simulator models it: its register blocks, registers and fields as the "
      "models declare them</description>\n"
      "  <cpu>\n    <name>CM4</name>\n    <revision>r0p1</revision>\n    <endian>little</endian>\n"
      "    <mpuPresent>false</mpuPresent>\n    <fpuPresent>true</fpuPresent>\n    <nvicPrioBits>4</nvicPrioBits>\n"
      "    <vendorSystickConfig>false</vendorSystickConfig>\n  </cpu>\n"
      "  <addressUnitBits>8</addressUnitBits>\n  <width>32</width>\n  <size>32</size>\n"
      "  <peripherals>\n";
  std::vector<std::string> names;
  for (const auto& m : board.cpu().router().mapped()) {
    const auto* regs = dynamic_cast<const sim::RegisterFile<std::uint32_t>*>(m.device);
    // Devices that are not 32-bit register files are passed over, and so are those with an empty
    // table, which the use of table()[0] below relies on.
    if (!regs || regs->table().empty()) continue;
    // A block that shares its name with another (the NVIC's STIR beside the NVIC) takes its
    // first register's name after it.
    std::string name(regs->name());
    if (std::find(names.begin(), names.end(), name) != names.end()) name += std::string("_") + regs->table()[0].name;
    names.push_back(name);
    x += "    <peripheral>\n      <name>" + sim::xml_text(name) + "</name>\n" +
         strprintf("      <baseAddress>0x%08X</baseAddress>\n", m.base) +
         strprintf(
             "      <addressBlock>\n        <offset>0x0</offset>\n        <size>0x%X</size>\n"
             "        <usage>registers</usage>\n      </addressBlock>\n",
             m.size) +
         "      <registers>\n";
    for (const sim::RegDef& r : regs->table()) {
      const std::vector<Field> fields = fields_of(r);
      x += "        <register>\n          <name>" + sim::xml_text(r.name) + "</name>\n" +
           strprintf("          <addressOffset>0x%X</addressOffset>\n          <size>32</size>\n", r.offset) +
           "          <access>" + register_access(fields) + "</access>\n" +
           strprintf("          <resetValue>0x%08X</resetValue>\n          <resetMask>0xFFFFFFFF</resetMask>\n",
                     r.reset);
      if (!fields.empty()) {
        x += "          <fields>\n";
        for (const auto& f : fields) {
          const SvdAccess a = svd_access(f.access);
          x += "            <field>\n              <name>" + sim::xml_text(f.name) + "</name>\n" +
               strprintf("              <bitOffset>%u</bitOffset>\n              <bitWidth>%u</bitWidth>\n", f.pos,
                         f.width) +
               "              <access>" + a.access + "</access>\n";
          // The access word alone cannot say that writing a one clears or sets a bit, or that a
          // read clears it, so these effects go into elements of their own.
          if (a.modified_write)
            x += std::string("              <modifiedWriteValues>") + a.modified_write + "</modifiedWriteValues>\n";
          if (a.read_action) x += std::string("              <readAction>") + a.read_action + "</readAction>\n";
          x += "            </field>\n";
        }
        x += "          </fields>\n";
      }
      x += "        </register>\n";
    }
    x += "      </registers>\n    </peripheral>\n";
  }
  x += "  </peripherals>\n</device>\n";
  return x;
}

ExitCode write_svd_file(const std::string& path) {
  sim::Board board;
  std::string error;
  // Passed is returned only once the text is written; a failure goes through refuse with the
  // writer's message.
  if (!sim::write_text_file(path, svd_of(board), &error)) return refuse(error);
  return ExitCode::Passed;
}

}  // namespace boardsim
