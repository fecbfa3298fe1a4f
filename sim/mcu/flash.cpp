#include "mcu/flash.h"

namespace sim {
namespace {

// ---- Register map (RM0394 section 3.7) -------------------------------------------------------
enum : std::uint32_t {
  ACR = 0x00, PDKEYR = 0x04, KEYR = 0x08, OPTKEYR = 0x0C, SR = 0x10, CR = 0x14, ECCR = 0x18,
  OPTR = 0x20, PCROP1SR = 0x24, PCROP1ER = 0x28, WRP1AR = 0x2C, WRP1BR = 0x30,
};

constexpr RegDef kRegs[] = {
    {ACR, "ACR", 0x0000'0600, 0x0000'7F07},  // ICEN | DCEN
    {PDKEYR, "PDKEYR", 0, 0},
    {KEYR, "KEYR", 0, 0},
    {OPTKEYR, "OPTKEYR", 0, 0},
    {SR, "SR", 0, 0},
    {CR, "CR", 0xC000'0000, 0x0700'0000},  // LOCK | OPTLOCK; only the interrupt enables are plain
    {ECCR, "ECCR", 0, 0},
    // Option bytes as shipped (read protection level 0); option programming is not modelled.
    {OPTR, "OPTR", 0xFFEF'F8AA, 0},
    {PCROP1SR, "PCROP1SR", 0x0000'FFFF, 0},
    {PCROP1ER, "PCROP1ER", 0, 0},
    {WRP1AR, "WRP1AR", 0x0000'00FF, 0},
    {WRP1BR, "WRP1BR", 0x0000'00FF, 0},
};

constexpr Field LATENCY{0, 3};                                                  // ACR
constexpr Field PG = bit(0), PER = bit(1), MER1 = bit(2), STRT = bit(16), OPTSTRT = bit(17), FSTPG = bit(18);
constexpr Field OBL_LAUNCH = bit(27), OPTLOCK = bit(30), LOCK = bit(31);        // CR
constexpr std::uint32_t kKey1 = 0x4567'0123, kKey2 = 0xCDEF'89AB;

// Highest HCLK for 0, 1, 2, 3, 4 wait states (RM0394 table "number of wait states").
constexpr std::uint64_t kRange1MaxHz[5] = {16'000'000, 32'000'000, 48'000'000, 64'000'000, 80'000'000};
constexpr std::uint64_t kRange2MaxHz[4] = {6'000'000, 12'000'000, 18'000'000, 26'000'000};

}  // namespace

FlashInterface::FlashInterface(Diagnostics& diag, Rcc& rcc, Pwr& pwr)
    : RegisterBlock("FLASH", diag, kRegs), rcc_(rcc), pwr_(pwr) {
  rcc.on_clock_change([this] { check(); });
  pwr.on_vos_change([this] { check(); });
  reset();
}

void FlashInterface::reset() {
  reset_table();
  key_step_ = 0;
  key_error_ = false;
  too_slow_ = false;
  check();
}

unsigned FlashInterface::latency() const { return LATENCY.get(reg(ACR)); }
bool FlashInterface::locked() const { return LOCK.in(reg(CR)); }

unsigned FlashInterface::required_latency() const {
  const std::uint64_t hclk = rcc_.hclk_hz();
  const bool range1 = pwr_.vos_range() == 1;
  const std::uint64_t* table = range1 ? kRange1MaxHz : kRange2MaxHz;
  const unsigned n = range1 ? 5 : 4;
  for (unsigned ws = 0; ws < n; ++ws)
    if (hclk <= table[ws]) return ws;
  return 5;
}

void FlashInterface::check() {
  const unsigned need = required_latency();
  const bool bad = need > latency();
  if (bad && !too_slow_) {
    const auto hclk = static_cast<unsigned long long>(rcc_.hclk_hz());
    if (need == 5)
      guest_error(strprintf("HCLK %llu Hz is above the limit of voltage range %u", hclk, pwr_.vos_range()));
    else
      guest_error(strprintf("HCLK %llu Hz in voltage range %u needs %u wait states, ACR.LATENCY is %u", hclk,
                            pwr_.vos_range(), need, latency()));
  }
  too_slow_ = bad;
}

std::uint32_t FlashInterface::read_reg(std::uint32_t offset, const Access&) {
  switch (offset) {
    case PDKEYR: case KEYR: case OPTKEYR: return 0;  // write-only
    default: return reg(offset);
  }
}

void FlashInterface::write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) {
  switch (offset) {
    case ACR: {
      std::uint32_t v = a.merge(reg(ACR), value, find(ACR)->writable);
      if (LATENCY.get(v) > 4) {
        guest_error(strprintf("ACR.LATENCY = %u is reserved (0..4)", LATENCY.get(v)));
      }
      reg(ACR) = v;
      check();
      break;
    }
    case KEYR:
      if (a.size != 4) {
        guest_error("KEYR must be written with a word access");
        key_error_ = true;
      } else if (!locked()) {
        // Another key write while unlocked is an error on the chip; it relocks nothing here.
        guest_error(strprintf("KEYR written (0x%08x) while the flash is already unlocked", value));
      } else if (key_error_) {
        guest_error("KEYR written after a wrong key: the flash stays locked until reset");
      } else if (key_step_ == 0 && value == kKey1) {
        key_step_ = 1;
      } else if (key_step_ == 1 && value == kKey2) {
        key_step_ = 0;
        reg(CR) &= ~LOCK.mask();
      } else {
        guest_error(strprintf("wrong KEYR sequence (0x%08x): the flash stays locked until reset", value));
        key_error_ = true;
        key_step_ = 0;
      }
      break;
    case CR: {
      const std::uint32_t v = (value & a.mask) | (reg(CR) & ~a.mask);
      if (locked()) {
        if (LOCK.in(v) && (v & ~(LOCK.mask() | OPTLOCK.mask())) == 0) break;
        guest_error(strprintf("write of 0x%08x to CR while the flash is locked", value));
        break;
      }
      std::uint32_t next = a.merge(reg(CR), value, find(CR)->writable);
      if (LOCK.in(v)) next |= LOCK.mask();
      next |= reg(CR) & OPTLOCK.mask();
      reg(CR) = next;
      if ((v & (PG.mask() | PER.mask() | MER1.mask() | STRT.mask() | FSTPG.mask())) != 0)
        unimplemented("flash programming and erase");
      if ((v & (OPTSTRT.mask() | OBL_LAUNCH.mask())) != 0) unimplemented("option byte programming");
      break;
    }
    case PDKEYR: case OPTKEYR: unimplemented(strprintf("%s key sequence", reg_name(offset))); break;
    case SR: reg(SR) &= ~(value & a.mask & 0x0000'C3FBu); break;  // error flags and EOP: write 1 to clear
    default: warn_once(strprintf("ro%x", offset), strprintf("write to read-only %s", reg_name(offset))); break;
  }
}

}  // namespace sim
