#include "gdb/target.h"

#include <unicorn/unicorn.h>

#include <array>
#include <cstring>
#include <sstream>

#include "gdb/rsp.h"

namespace sim::gdb {
namespace {

// One register of the description. FP double registers are two single ones in Unicorn.
struct Reg {
  const char* name;
  unsigned bits;
  int uc;  // Unicorn's register (for a d register: its low single)
  const char* type;
  const char* group;
};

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
constexpr unsigned kXpsr = 16, kFirstFp = 17, kFirstSystem = 34;

std::string build_description() {
  std::ostringstream x;
  x << "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n"
    << "<architecture>arm</architecture>\n";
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

std::string le_bytes(std::uint64_t v, unsigned bytes) {
  std::string out(bytes, '\0');
  for (unsigned i = 0; i < bytes; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

std::uint64_t from_le(std::string_view b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < b.size(); ++i) v |= std::uint64_t{static_cast<unsigned char>(b[i])} << (8 * i);
  return v;
}

}  // namespace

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
  if (r.bits == 64) v |= std::uint64_t{cpu.reg(r.uc + 1)} << 32;
  return to_hex(le_bytes(v, r.bits / 8));
}

bool Target::write_register(unsigned n, std::string_view hex) {
  if (n >= kRegs.size()) return false;
  const Reg& r = kRegs[n];
  const auto bytes = from_hex(hex);
  if (!bytes || bytes->size() != r.bits / 8) return false;
  const std::uint64_t v = from_le(*bytes);
  Cpu& cpu = board_.cpu();
  if (n == kXpsr) {
    // Through the register that sets every field; writing the flags back makes Unicorn see
    // a changed exception number.
    cpu.set_reg(UC_ARM_REG_XPSR_NZCVQG, static_cast<std::uint32_t>(v));
    cpu.set_reg(UC_ARM_REG_APSR_NZCV, cpu.reg(UC_ARM_REG_APSR_NZCV));
  } else if (r.uc == UC_ARM_REG_PC) {
    cpu.set_reg(r.uc, static_cast<std::uint32_t>(v) | 1u);
  } else {
    cpu.set_reg(r.uc, static_cast<std::uint32_t>(v));
    if (r.bits == 64) cpu.set_reg(r.uc + 1, static_cast<std::uint32_t>(v >> 32));
  }
  return true;
}

std::string Target::read_registers() {
  std::string out;
  for (unsigned n = 0; n < kRegs.size(); ++n) out += *read_register(n);
  return out;
}

bool Target::write_registers(std::string_view hex) {
  std::size_t need = 0;
  for (const auto& r : kRegs) need += r.bits / 4;
  if (hex.size() != need) return false;
  std::size_t at = 0;
  for (unsigned n = 0; n < kRegs.size(); ++n) {
    const std::size_t len = kRegs[n].bits / 4;
    if (!write_register(n, hex.substr(at, len))) return false;
    at += len;
  }
  return true;
}

std::string Target::read_memory(std::uint32_t addr, std::size_t len) {
  std::string out(len, '\0');
  out.resize(board_.cpu().debugger().read_mem(addr, out.data(), len));
  return out;
}

bool Target::write_memory(std::uint32_t addr, std::string_view bytes) {
  return board_.cpu().debugger().write_mem(addr, bytes.data(), bytes.size());
}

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

Target::MonitorResult Target::monitor(std::string_view command) {
  std::istringstream in{std::string(command)};
  std::string word, arg;
  in >> word >> arg;
  MonitorResult r;
  if (word == "reset" && (arg.empty() || arg == "halt" || arg == "run") && in.rdbuf()->in_avail() == 0) {
    board_.reset();
    r.reset = true;
    r.run = arg == "run";
    r.output = strprintf("node reset: pc 0x%08x, sp 0x%08x%s\n", board_.cpu().pc() & ~1u,
                         board_.cpu().reg(UC_ARM_REG_SP), r.run ? ", running" : ", halted");
  } else if (word == "halt" && arg.empty()) {
    r.halt = true;
    r.output = strprintf("halted at pc 0x%08x\n", board_.cpu().pc() & ~1u);
  } else if (word == "time" && arg.empty()) {
    r.output = strprintf("simulated time %.9f s\n", to_seconds(board_.cpu().debugger().time()));
  } else if (word == "stats" && arg.empty()) {
    const auto s = board_.cpu().stats();
    r.output = strprintf("simulated %.9f s, %llu instructions, %llu exceptions, %.2f simulated s per wall s\n",
                         to_seconds(board_.cpu().debugger().time()), static_cast<unsigned long long>(s.instructions),
                         static_cast<unsigned long long>(s.exceptions), s.simulated_per_wall());
  } else if (word == "help" && arg.empty()) {
    r.output =
        "monitor reset halt   reset the node (flash as it is now) and hold it at the reset vector\n"
        "monitor reset run    reset the node and let it run\n"
        "monitor halt         hold the core (after reset run)\n"
        "monitor time         simulated time\n"
        "monitor stats        simulated time, instructions, exceptions, speed\n";
  } else {
    r.ok = false;
    r.output = "unknown monitor command '" + std::string(command) + "' (monitor help lists them)\n";
  }
  return r;
}

}  // namespace sim::gdb
