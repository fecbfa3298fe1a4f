/*
 * Gives a debugger its view of a simulated Cortex-M board: XML texts describing registers and
 * memory, register and memory access, flash programming, break and watch points, and typed monitor
 * commands. The kRegs table ties the register side together, since a register's place in it is the
 * number the description announces and the number the read and write methods take. Memory goes
 * through the debugger interface of the board's core, with flash requests checked for range first.
 * monitor() reuses these same methods, and for halting or running on it just sets flags in its
 * result, which the caller has to act on.
 */
#include "gdb/target.h"

#include <unicorn/unicorn.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "cortexm/memory_map.h"

#include "gdb/rsp.h"

namespace sim::gdb {
namespace {

// One register of the description. FP double registers are two single ones in Unicorn.
struct Reg {
  // The name is both what the debugger displays and what "monitor reg NAME" is matched against.
  const char* name;
  unsigned bits;
  int uc;  // Unicorn's register (for a d register: its low single)
  const char* type;
  const char* group;
};

// The index of a row is its register number, sent as regnum and used to order the bulk register
// transfer. Inserting or moving a row therefore renumbers the ones after it, and the three
// constants below the table must follow.
constexpr std::array<Reg, 40> kRegs = {{
    {"r0", 32, UC_ARM_REG_R0, "uint32", "general"},
    {"r1", 32, UC_ARM_REG_R1, "uint32", "general"},
    {"r2", 32, UC_ARM_REG_R2, "uint32", "general"},
    {"r3", 32, UC_ARM_REG_R3, "uint32", "general"},
    {"r4", 32, UC_ARM_REG_R4, "uint32", "general"},
    {"r5", 32, UC_ARM_REG_R5, "uint32", "general"},
    {"r6", 32, UC_ARM_REG_R6, "uint32", "general"},
    {"r7", 32, UC_ARM_REG_R7, "uint32", "general"},
    {"r8", 32, UC_ARM_REG_R8, "uint32", "general"},
    {"r9", 32, UC_ARM_REG_R9, "uint32", "general"},
    {"r10", 32, UC_ARM_REG_R10, "uint32", "general"},
    {"r11", 32, UC_ARM_REG_R11, "uint32", "general"},
    {"r12", 32, UC_ARM_REG_R12, "uint32", "general"},
    {"sp", 32, UC_ARM_REG_SP, "data_ptr", "general"},
    {"lr", 32, UC_ARM_REG_LR, "uint32", "general"},
    {"pc", 32, UC_ARM_REG_PC, "code_ptr", "general"},
    {"xpsr", 32, UC_ARM_REG_XPSR, "uint32", "general"},
    {"d0", 64, UC_ARM_REG_S0, "ieee_double", "float"},
    {"d1", 64, UC_ARM_REG_S2, "ieee_double", "float"},
    {"d2", 64, UC_ARM_REG_S4, "ieee_double", "float"},
    {"d3", 64, UC_ARM_REG_S6, "ieee_double", "float"},
    {"d4", 64, UC_ARM_REG_S8, "ieee_double", "float"},
    {"d5", 64, UC_ARM_REG_S10, "ieee_double", "float"},
    {"d6", 64, UC_ARM_REG_S12, "ieee_double", "float"},
    {"d7", 64, UC_ARM_REG_S14, "ieee_double", "float"},
    {"d8", 64, UC_ARM_REG_S16, "ieee_double", "float"},
    {"d9", 64, UC_ARM_REG_S18, "ieee_double", "float"},
    {"d10", 64, UC_ARM_REG_S20, "ieee_double", "float"},
    {"d11", 64, UC_ARM_REG_S22, "ieee_double", "float"},
    {"d12", 64, UC_ARM_REG_S24, "ieee_double", "float"},
    {"d13", 64, UC_ARM_REG_S26, "ieee_double", "float"},
    {"d14", 64, UC_ARM_REG_S28, "ieee_double", "float"},
    {"d15", 64, UC_ARM_REG_S30, "ieee_double", "float"},
    {"fpscr", 32, UC_ARM_REG_FPSCR, "int", "float"},
    {"msp", 32, UC_ARM_REG_MSP, "data_ptr", "system"},
    {"psp", 32, UC_ARM_REG_PSP, "data_ptr", "system"},
    {"primask", 32, UC_ARM_REG_PRIMASK, "uint32", "system"},
    {"basepri", 32, UC_ARM_REG_BASEPRI, "uint32", "system"},
    {"faultmask", 32, UC_ARM_REG_FAULTMASK, "uint32", "system"},
    {"control", 32, UC_ARM_REG_CONTROL, "uint32", "system"},
}};
// Indices into kRegs: r0 to pc take 0 to 15, xpsr is 16, d0 to d15 with fpscr take 17 to 33, and
// the system registers start at 34.
constexpr unsigned kXpsr = 16, kFirstFp = 17, kFirstSystem = 34;

std::string build_description() {
  std::ostringstream x;
  x << "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n"
    << "<architecture>arm</architecture>\n";
  // Writes rows `from` up to but not including `to`. The number is written out for each register,
  // so numbering runs on from one feature to the next.
  const auto feature = [&](const char* name, unsigned from, unsigned to) {
    x << "<feature name=\"" << name << "\">\n";
    for (unsigned i = from; i < to; ++i)
      x << "<reg name=\"" << kRegs[i].name << "\" bitsize=\"" << kRegs[i].bits << "\" regnum=\"" << i << "\" type=\""
        << kRegs[i].type << "\" group=\"" << kRegs[i].group << "\"/>\n";
    x << "</feature>\n";
  };
  feature("org.gnu.gdb.arm.m-profile", 0, kFirstFp);
  feature("org.gnu.gdb.arm.vfp", kFirstFp, kFirstSystem);
  feature("org.gnu.gdb.arm.m-system", kFirstSystem, static_cast<unsigned>(kRegs.size()));
  x << "</target>\n";
  return x.str();
}

// Lays a value out low byte first, the order in which register contents travel: 0x08000101 in 4
// bytes becomes 01 01 00 08. `bytes` must not exceed 8, or the shift would reach the width of the
// value.
std::string le_bytes(std::uint64_t v, unsigned bytes) {
  std::string out(bytes, '\0');
  for (unsigned i = 0; i < bytes; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

// The inverse of le_bytes(), for at most 8 bytes. The cast to unsigned char keeps a byte such as
// 0x80 from being sign-extended over the higher ones.
std::uint64_t from_le(std::string_view b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < b.size(); ++i) v |= std::uint64_t{static_cast<unsigned char>(b[i])} << (8 * i);
  return v;
}

std::string build_memory_map() {
  using namespace memory_map;
  // Leaves the tag open on purpose: a plain region is closed with "/>", while the flash region
  // goes on with a child element.
  const auto region = [](const char* type, std::uint32_t start, std::uint32_t length) {
    return strprintf("<memory type=\"%s\" start=\"0x%08x\" length=\"0x%x\"", type, start, length);
  };
  std::string x =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
      "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n<memory-map>\n";
  x += region("rom", 0, kFlashSize) + "/>\n";  // flash seen at 0 (boot from flash)
  x += region("ram", kSram2Base, kSram2Size) + "/>\n";
  // The block size is the same kFlashPage that flash_erase() checks against, so erase requests a
  // debugger aligns to this map are accepted there.
  x += region("flash", kFlashBase, kFlashSize) + ">\n  <property name=\"blocksize\">" +
       strprintf("0x%x", Target::kFlashPage) + "</property>\n</memory>\n";
  x += region("ram", kSram1Base, kSram1Size) + "/>\n";
  x += region("ram", kSram2Alias, kSram2Size) + "/>\n";
  x += region("ram", 0x4000'0000, 0x2000'0000) + "/>\n";  // the peripherals
  x += region("ram", 0xE000'0000, 0x0010'0000) + "/>\n";  // the system control space
  x += "</memory-map>\n";
  return x;
}

// Marks "not found" in the monitor's register lookup; it lies beyond both the table's indices and
// the single-precision numbers 0 to 31.
constexpr std::uint32_t kNoReg = 0xFFFF'FFFF;

}  // namespace

const std::string& Target::memory_map() {
  // Built at the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::string xml = build_memory_map();
  return xml;
}

const std::string& Target::description() {
  static const std::string xml = build_description();
  return xml;
}

unsigned Target::register_count() { return static_cast<unsigned>(kRegs.size()); }

std::optional<std::string> Target::read_register(unsigned n) {
  if (n >= kRegs.size()) return std::nullopt;
  Cpu& cpu = board_.cpu();
  const Reg& r = kRegs[n];
  std::uint64_t v = cpu.reg(r.uc);
  // A double is put together from two neighbouring singles: d1 has S2 as its low half and S3 as
  // its high half. This relies on Unicorn numbering the S registers consecutively.
  if (r.bits == 64) v |= std::uint64_t{cpu.reg(r.uc + 1)} << 32;
  return to_hex(le_bytes(v, r.bits / 8));
}

bool Target::write_register(unsigned n, std::string_view hex) {
  if (n >= kRegs.size()) return false;
  const Reg& r = kRegs[n];
  const auto bytes = from_hex(hex);
  // The text must decode to exactly the register's width, 8 hex digits for 32 bits and 16 for a
  // double; otherwise the register is left as it was.
  if (!bytes || bytes->size() != r.bits / 8) return false;
  const std::uint64_t v = from_le(*bytes);
  Cpu& cpu = board_.cpu();
  if (n == kXpsr) {
    // Through the register that sets every field; writing the flags back makes Unicorn see
    // a changed exception number.
    cpu.set_reg(UC_ARM_REG_XPSR_NZCVQG, static_cast<std::uint32_t>(v));
    cpu.set_reg(UC_ARM_REG_APSR_NZCV, cpu.reg(UC_ARM_REG_APSR_NZCV));
  } else if (r.uc == UC_ARM_REG_PC) {
    // Bit 0 stands for Thumb state, the only one a Cortex-M executes in, while debuggers give
    // plain even addresses: 0x08000100 is written as 0x08000101.
    cpu.set_reg(r.uc, static_cast<std::uint32_t>(v) | 1u);
  } else {
    cpu.set_reg(r.uc, static_cast<std::uint32_t>(v));
    if (r.bits == 64) cpu.set_reg(r.uc + 1, static_cast<std::uint32_t>(v >> 32));
  }
  return true;
}

std::string Target::read_registers() {
  std::string out;
  // The dereference cannot hit an empty optional, since read_register() refuses just those numbers
  // that lie outside the table.
  for (unsigned n = 0; n < kRegs.size(); ++n) out += *read_register(n);
  return out;
}

bool Target::write_registers(std::string_view hex) {
  std::size_t need = 0;
  // Each hex digit carries 4 bits, so 24 registers of 8 digits and 16 of 16 digits make 448. The
  // total is compared before the first write, so a packet of the wrong length changes no register.
  for (const auto& r : kRegs) need += r.bits / 4;
  if (hex.size() != need) return false;
  std::size_t at = 0;
  for (unsigned n = 0; n < kRegs.size(); ++n) {
    const std::size_t len = kRegs[n].bits / 4;
    // Stops at the first register that cannot be decoded; those before it have already been
    // written.
    if (!write_register(n, hex.substr(at, len))) return false;
    at += len;
  }
  return true;
}

std::string Target::read_memory(std::uint32_t addr, std::size_t len) {
  std::string out(len, '\0');
  // Cut to the count the debugger interface returns, so a result shorter than `len` tells the
  // caller where reading stopped.
  out.resize(board_.cpu().debugger().read_mem(addr, out.data(), len));
  return out;
}

bool Target::write_memory(std::uint32_t addr, std::string_view bytes) {
  return board_.cpu().debugger().write_mem(addr, bytes.data(), bytes.size());
}

namespace {
// The sum is made in 64 bits so that it cannot wrap: 0xFFFFFFF0 plus 0x20 gives 0x100000010, not
// 0x10. A range that ends exactly at the end of flash is still inside.
bool in_flash(std::uint32_t addr, std::uint64_t len) {
  return addr >= memory_map::kFlashBase &&
         std::uint64_t{addr} + len <= std::uint64_t{memory_map::kFlashBase} + memory_map::kFlashSize;
}
}  // namespace

bool Target::flash_erase(std::uint32_t addr, std::uint32_t len) {
  // The range check comes first because the page offset is an unsigned subtraction that would wrap
  // for an address below the flash base. Both start and length must be whole pages.
  if (!in_flash(addr, len) || (addr - memory_map::kFlashBase) % kFlashPage != 0 || len % kFlashPage != 0) return false;
  // Erased flash reads as all ones, so erasing is writing 0xFF over the pages.
  const std::string erased(len, '\xFF');
  return write_memory(addr, erased);
}

// Needs no page alignment, unlike erasing. A range that leaves flash is refused before a byte is
// written.
bool Target::flash_write(std::uint32_t addr, std::string_view bytes) {
  return in_flash(addr, bytes.size()) && write_memory(addr, bytes);
}

// The type numbers are those of the remote protocol's Z packets. Software (0) and hardware (1)
// breakpoints are treated alike, and `kind` matters just for watchpoints, where it is the length
// watched. An unknown type gives false.
bool Target::insert_point(unsigned type, std::uint32_t addr, std::uint32_t kind) {
  Cpu& cpu = board_.cpu();
  switch (type) {
    case 0:
    case 1: cpu.debugger().add_breakpoint(addr); return true;
    case 2: return cpu.debugger().add_watchpoint(addr, kind, WatchKind::Write);
    case 3: return cpu.debugger().add_watchpoint(addr, kind, WatchKind::Read);
    case 4: return cpu.debugger().add_watchpoint(addr, kind, WatchKind::Access);
    default: return false;
  }
}

// Mirrors insert_point(), and must be given the same address, length and type. For a known type it
// answers true without asking whether such a point was set.
bool Target::remove_point(unsigned type, std::uint32_t addr, std::uint32_t kind) {
  Cpu& cpu = board_.cpu();
  switch (type) {
    case 0:
    case 1: cpu.debugger().remove_breakpoint(addr); return true;
    case 2: cpu.debugger().remove_watchpoint(addr, kind, WatchKind::Write); return true;
    case 3: cpu.debugger().remove_watchpoint(addr, kind, WatchKind::Read); return true;
    case 4: cpu.debugger().remove_watchpoint(addr, kind, WatchKind::Access); return true;
    default: return false;
  }
}

namespace {

// A number as OpenOCD takes it (0x hex, decimal); nullopt when it is not one or above `max`.
std::optional<std::uint64_t> number(const std::string& text, std::uint64_t max) {
  // strtoull would accept a sign and turn "-1" into the largest value, so signs are refused
  // beforehand.
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  // strtoull sets errno on overflow but does not clear it on success, so a value left from an
  // earlier call would look like a failure.
  errno = 0;
  char* end = nullptr;
  // Base 0 takes the base from the prefix: "0x10" is 16, "10" is ten, and a leading zero means
  // octal, so "010" is 8.
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // Anything left after the digits, as in "12x", makes the whole word invalid.
  if (errno != 0 || *end != '\0' || v > max) return std::nullopt;
  return v;
}

// "Thread" or "Handler <exception>", as OpenOCD says after a halt.
std::string halted_line(Cpu& cpu) {
  // An exception number of 0 means thread mode; otherwise the number is shown, so during SysTick
  // the mode reads "Handler 15".
  const unsigned ipsr = cpu.ipsr();
  const std::string mode = ipsr == 0 ? "Thread" : strprintf("Handler %u", ipsr);
  return strprintf("target halted due to debug-request, current mode: %s\nxPSR: 0x%08x pc: 0x%08x msp: 0x%08x\n",
                   mode.c_str(), cpu.reg(UC_ARM_REG_XPSR), cpu.pc() & ~1u, cpu.reg(UC_ARM_REG_MSP));
}

// Also caps the repeat count of the mw commands. With 4-byte items one command covers at most
// 16384 bytes.
constexpr std::uint64_t kMaxDumpItems = 4096;  // of one md command

}  // namespace

// Splits the command at white space and picks a branch by first word and number of arguments
// together. A known word with the wrong number of arguments thus falls through to the "unknown"
// answer at the end, as does an empty command.
Target::MonitorResult Target::monitor(std::string_view command) {
  std::istringstream in{std::string(command)};
  std::vector<std::string> w;
  for (std::string word; in >> word;) w.push_back(word);
  MonitorResult r;
  // Fills the shared result and returns a copy, so a branch can refuse with one return statement.
  const auto refuse = [&](const std::string& why) {
    r.ok = false;
    r.output = why + "\n";
    return r;
  };
  const std::string word = w.empty() ? "" : w[0];
  const std::size_t args = w.empty() ? 0 : w.size() - 1;
  Cpu& cpu = board_.cpu();

  if (word == "reset" && args <= 1) {
    const std::string how = args ? w[1] : "run";
    if (how != "run" && how != "halt" && how != "init") return refuse("reset: run, halt or init, not '" + how + "'");
    // Must come before the output is made, so that the pc and the halt line show the state after
    // the reset.
    board_.reset();
    r.reset = true;
    r.run = how == "run";
    r.halt = !r.run;
    r.output = r.run ? strprintf("node reset: running from pc 0x%08x\n", cpu.pc() & ~1u) : halted_line(cpu);
    return r;
  }
  if (word == "halt" && args == 0) {
    r.halt = true;
    r.output = halted_line(cpu);
    return r;
  }
  if (word == "resume" && args == 0) {
    r.run = true;
    return r;
  }
  if ((word == "mdw" || word == "mdh" || word == "mdb") && (args == 1 || args == 2)) {
    const unsigned size = word == "mdw" ? 4 : word == "mdh" ? 2 : 1;
    const auto addr = number(w[1], 0xFFFF'FFFF);
    const auto count = args == 2 ? number(w[2], kMaxDumpItems) : std::optional<std::uint64_t>(1);
    if (!addr || addr.value() % size != 0)
      return refuse(word + ": address '" + w[1] + "' is not a " + std::to_string(size) + "-byte aligned address");
    // w[2] exists whenever this refuses: without it the count is 1, which passes.
    if (!count || *count == 0)
      return refuse(word + ": count '" + w[2] + "' is not 1 to " + std::to_string(kMaxDumpItems));
    // The end may equal 2^32: one word at 0xFFFFFFFC is accepted, two are refused. Both operands
    // are 64 bits wide, so the sum does not wrap.
    if (*addr + *count * size > 0x1'0000'0000ull) return refuse(word + ": runs past the end of the address space");
    const auto a0 = static_cast<std::uint32_t>(*addr);
    const std::string bytes = read_memory(a0, static_cast<std::size_t>(*count * size));
    // A line covers 32 bytes, which is 8 words, 16 halfwords or 32 bytes.
    const std::size_t per_line = 32 / size;
    // Runs over the bytes that were really read, not the count asked for. If reading stopped
    // inside an item, that item is shown with its missing high bytes as zero.
    for (std::size_t i = 0; i * size < bytes.size(); ++i) {
      if (i % per_line == 0) r.output += strprintf("0x%08x:", a0 + static_cast<std::uint32_t>(i * size));
      std::uint32_t v = 0;
      for (unsigned b = 0; b < size && i * size + b < bytes.size(); ++b)
        v |= std::uint32_t{static_cast<unsigned char>(bytes[i * size + b])} << (8 * b);
      r.output += strprintf(" %0*x", static_cast<int>(2 * size), v);
      if (i % per_line == per_line - 1) r.output += "\n";
    }
    if (!r.output.empty() && r.output.back() != '\n') r.output += "\n";
    // What could be read stays in the output, and the message names the first address that could
    // not: if 12 bytes came back, that is the start plus 12.
    if (bytes.size() < *count * size) {
      r.ok = false;
      r.output +=
          strprintf("%s: cannot read memory at 0x%08x\n", word.c_str(), a0 + static_cast<std::uint32_t>(bytes.size()));
    }
    return r;
  }
  if ((word == "mww" || word == "mwh" || word == "mwb") && (args == 2 || args == 3)) {
    const unsigned size = word == "mww" ? 4 : word == "mwh" ? 2 : 1;
    const auto addr = number(w[1], 0xFFFF'FFFF);
    // The limit follows the item size, so mwb takes up to 0xFF and refuses 0x100 instead of
    // cutting it.
    const auto value = number(w[2], size == 4 ? 0xFFFF'FFFFull : (1ull << (8 * size)) - 1);
    const auto count = args == 3 ? number(w[3], kMaxDumpItems) : std::optional<std::uint64_t>(1);
    if (!addr || *addr % size != 0)
      return refuse(word + ": address '" + w[1] + "' is not a " + std::to_string(size) + "-byte aligned address");
    if (!value) return refuse(word + ": value '" + w[2] + "' does not fit " + std::to_string(size) + " byte(s)");
    if (!count || *count == 0)
      return refuse(word + ": count '" + w[3] + "' is not 1 to " + std::to_string(kMaxDumpItems));
    if (*addr + *count * size > 0x1'0000'0000ull) return refuse(word + ": runs past the end of the address space");
    // The whole fill is built low byte first and written in one call: mwh with 0x1234 and a count
    // of 2 gives 34 12 34 12.
    std::string bytes;
    for (std::uint64_t i = 0; i < *count; ++i)
      for (unsigned b = 0; b < size; ++b) bytes.push_back(static_cast<char>(*value >> (8 * b)));
    if (!write_memory(static_cast<std::uint32_t>(*addr), bytes))
      return refuse(strprintf("%s: cannot write memory at 0x%08x", word.c_str(), static_cast<std::uint32_t>(*addr)));
    return r;
  }
  if (word == "reg" && args <= 2) {
    // The description's registers, then the single-precision ones.
    const auto line = [&](unsigned n) {
      const Reg& reg = kRegs[n];
      std::uint64_t v = cpu.reg(reg.uc);
      if (reg.bits == 64) v |= std::uint64_t{cpu.reg(reg.uc + 1)} << 32;
      return strprintf("%s (/%u): 0x%0*llx\n", reg.name, reg.bits, static_cast<int>(reg.bits / 4),
                       static_cast<unsigned long long>(v));
    };
    // The singles are not in kRegs because they overlap the doubles (s2 is the low half of d1), so
    // they have no number in the description.
    const auto single = [&](unsigned i) {
      return strprintf("s%u (/32): 0x%08x\n", i, cpu.reg(UC_ARM_REG_S0 + static_cast<int>(i)));
    };
    if (args == 0) {
      r.output = "===== arm v7m registers\n";
      for (unsigned n = 0; n < kRegs.size(); ++n) r.output += strprintf("(%u) ", n) + line(n);
      // Numbering continues after the table, so s0 is listed as 40 and s31 as 71.
      for (unsigned i = 0; i < 32; ++i)
        r.output += strprintf("(%u) ", static_cast<unsigned>(kRegs.size()) + i) + single(i);
      return r;
    }
    unsigned found = kNoReg, s_index = kNoReg;
    for (unsigned n = 0; n < kRegs.size(); ++n)
      if (w[1] == kRegs[n].name) found = n;
    // Tried after the table, so that "sp" is found as a register name first. The digits-only test
    // refuses spellings number() would take, such as "s0x1f".
    if (found == kNoReg && w[1].size() > 1 && w[1][0] == 's') {
      const auto i = number(w[1].substr(1), 31);
      if (i && w[1].substr(1).find_first_not_of("0123456789") == std::string::npos) s_index = static_cast<unsigned>(*i);
    }
    if (found == kNoReg && s_index == kNoReg) return refuse("reg: no register '" + w[1] + "' (monitor reg lists them)");
    if (args == 2) {
      const unsigned bits = found != kNoReg ? kRegs[found].bits : 32;
      const auto v = number(w[2], bits == 64 ? ~0ull : 0xFFFF'FFFFull);
      if (!v) return refuse("reg: value '" + w[2] + "' does not fit " + w[1]);
      // Table registers go through write_register(), in the little-endian hex it expects, so that
      // pc and xpsr get their special handling here too.
      if (s_index != kNoReg)
        cpu.set_reg(UC_ARM_REG_S0 + static_cast<int>(s_index), static_cast<std::uint32_t>(*v));
      else if (!write_register(found, to_hex(le_bytes(*v, bits / 8))))
        return refuse("reg: cannot write " + w[1]);
    }
    // Read back from the core instead of echoing the argument, so the user sees what the register
    // holds now.
    r.output = s_index != kNoReg ? single(s_index) : line(found);
    return r;
  }
  if (word == "time" && args == 0) {
    r.output = strprintf("simulated time %.9f s\n", to_seconds(cpu.debugger().time()));
    return r;
  }
  if (word == "stats" && args == 0) {
    const auto st = cpu.stats();
    r.output = strprintf("simulated %.9f s, %llu instructions, %llu exceptions, %.2f simulated s per wall s\n",
                         to_seconds(cpu.debugger().time()), static_cast<unsigned long long>(st.instructions),
                         static_cast<unsigned long long>(st.exceptions), st.simulated_per_wall());
    return r;
  }
  if (word == "help" && args == 0) {
    r.output =
        "monitor reset [run|halt|init]    reset the node (flash as it is now); run (the default) or hold it at\n"
        "                                 the reset vector (halt, init)\n"
        "monitor halt                     hold the core\n"
        "monitor resume                   let the core run on (the debugger is not told of a stop)\n"
        "monitor mdw|mdh|mdb ADDR [COUNT] show COUNT words, halfwords or bytes from ADDR (registers without\n"
        "                                 side effects)\n"
        "monitor mww|mwh|mwb ADDR VALUE [COUNT]  write VALUE (COUNT times) at ADDR\n"
        "monitor reg [NAME [VALUE]]       show the registers, one register, or set it\n"
        "monitor time                     simulated time\n"
        "monitor stats                    simulated time, instructions, exceptions, speed\n"
        "monitor help                     this list\n";
    return r;
  }
  r.ok = false;
  r.output = "unknown monitor command '" + std::string(command) + "' (monitor help lists them)\n";
  return r;
}

}  // namespace sim::gdb
