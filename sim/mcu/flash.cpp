/*
 * Models the flash controller's registers: it checks wait states against clock and voltage, guards
 * CR with a key sequence, and announces accelerator and cache changes. check() runs on reset, on
 * ACR writes and on the clock and voltage signals, comparing the needed wait states with
 * ACR.LATENCY. KEYR writes advance a small state machine in s_ that alone clears CR.LOCK, and CR
 * accepts changes only after that. Programming and erase requests are reported as unimplemented
 * and touch no memory.
 */
#include "mcu/flash.h"

namespace sim {
namespace {

// ---- Register map (RM0394 section 3.7) -------------------------------------------------------
struct Acr : Reg<Acr, 0x00, 0x0000'0600> {  // ICEN | DCEN
  static constexpr char kName[] = "ACR";
  static constexpr auto LATENCY = bits(2, 0), PRFTEN = bit(8), ICEN = bit(9), DCEN = bit(10), ICRST = bit(11),
                        DCRST = bit(12), RUN_PD = bit(13), SLEEP_PD = bit(14), RES0 = bits(7, 3, Acc::rsvd),
                        RES1 = bits(31, 15, Acc::rsvd);
  static constexpr auto kFields = SIM_FIELDS(LATENCY, PRFTEN, ICEN, DCEN, ICRST, DCRST, RUN_PD, SLEEP_PD, RES0, RES1);
};
// The key registers take a sequence of words and read 0.
struct Pdkeyr : Reg<Pdkeyr, 0x04> {
  static constexpr char kName[] = "PDKEYR";
  static constexpr auto PDKEY = bits(31, 0, Acc::unimp, "PDKEY");  // run power-down: not modelled
  static constexpr auto kFields = SIM_FIELDS(PDKEY);
};
struct Keyr : Reg<Keyr, 0x08> {
  static constexpr char kName[] = "KEYR";
  static constexpr auto KEY = bits(31, 0, Acc::wo);
  static constexpr auto kFields = SIM_FIELDS(KEY);
};
struct Optkeyr : Reg<Optkeyr, 0x0C> {
  static constexpr char kName[] = "OPTKEYR";
  static constexpr auto OPTKEY = bits(31, 0, Acc::unimp, "OPTKEY");  // option bytes: not modelled
  static constexpr auto kFields = SIM_FIELDS(OPTKEY);
};
struct Sr : Reg<Sr, 0x10> {  // error flags and EOP: write 1 to clear
  static constexpr char kName[] = "SR";
  static constexpr auto EOP = bit(0, Acc::w1c), OPERR = bit(1, Acc::w1c), PROGERR = bit(3, Acc::w1c),
                        WRPERR = bit(4, Acc::w1c), PGAERR = bit(5, Acc::w1c), SIZERR = bit(6, Acc::w1c),
                        PGSERR = bit(7, Acc::w1c), MISERR = bit(8, Acc::w1c), FASTERR = bit(9, Acc::w1c),
                        RDERR = bit(14, Acc::w1c), OPTVERR = bit(15, Acc::w1c), BSY = bit(16, Acc::ro);
  static constexpr auto kFields =
      SIM_FIELDS(EOP, OPERR, PROGERR, WRPERR, PGAERR, SIZERR, PGSERR, MISERR, FASTERR, RDERR, OPTVERR, BSY);
};
// Programming and erase are actions the model does not carry out (they are reported and read 0);
// only the interrupt enables are plain bits. LOCK and OPTLOCK set on reset and by software.
struct Cr : Reg<Cr, 0x14, 0xC000'0000> {  // LOCK | OPTLOCK
  static constexpr char kName[] = "CR";
  static constexpr auto PG = bit(0, Acc::wo), PER = bit(1, Acc::wo), MER1 = bit(2, Acc::wo), PNB = bits(10, 3, Acc::wo),
                        STRT = bit(16, Acc::wo), OPTSTRT = bit(17, Acc::wo), FSTPG = bit(18, Acc::wo), EOPIE = bit(24),
                        ERRIE = bit(25), RDERRIE = bit(26), OBL_LAUNCH = bit(27, Acc::wo), OPTLOCK = bit(30, Acc::w1s),
                        LOCK = bit(31, Acc::w1s);
  static constexpr auto kFields =
      SIM_FIELDS(PG, PER, MER1, PNB, STRT, OPTSTRT, FSTPG, EOPIE, ERRIE, RDERRIE, OBL_LAUNCH, OPTLOCK, LOCK);
};
// No ECC error ever occurs in the model: the register only reads.
struct Eccr : Reg<Eccr, 0x18> {
  static constexpr char kName[] = "ECCR";
  static constexpr auto ADDR_ECC = bits(18, 0, Acc::ro), SYSF_ECC = bit(20, Acc::ro), ECCIE = bit(24, Acc::ro),
                        ECCC = bit(30, Acc::ro), ECCD = bit(31, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(ADDR_ECC, SYSF_ECC, ECCIE, ECCC, ECCD);
};
// Option bytes as shipped (read protection level 0); option programming is not modelled.
struct Optr : Reg<Optr, 0x20, 0xFFEF'F8AA> {
  static constexpr char kName[] = "OPTR";
  static constexpr auto RDP = bits(7, 0, Acc::ro), USER = bits(31, 8, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(RDP, USER);
};
// The start resets to 0xFFFF while the end in PCROP1ER resets to 0, so the start lies above the
// end and the area is empty.
struct Pcrop1sr : Reg<Pcrop1sr, 0x24, 0x0000'FFFF> {
  static constexpr char kName[] = "PCROP1SR";
  static constexpr auto PCROP1_STRT = bits(15, 0, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(PCROP1_STRT);
};
struct Pcrop1er : Reg<Pcrop1er, 0x28> {
  static constexpr char kName[] = "PCROP1ER";
  static constexpr auto PCROP1_END = bits(15, 0, Acc::ro), PCROP_RDP = bit(31, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(PCROP1_END, PCROP_RDP);
};
// As with PCROP, the start of 0xFF lies above the end of 0, which describes an empty area; the
// same holds for WRP1BR.
struct Wrp1ar : Reg<Wrp1ar, 0x2C, 0x0000'00FF> {
  static constexpr char kName[] = "WRP1AR";
  static constexpr auto WRP1A_STRT = bits(7, 0, Acc::ro), WRP1A_END = bits(23, 16, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(WRP1A_STRT, WRP1A_END);
};
struct Wrp1br : Reg<Wrp1br, 0x30, 0x0000'00FF> {
  static constexpr char kName[] = "WRP1BR";
  static constexpr auto WRP1B_STRT = bits(7, 0, Acc::ro), WRP1B_END = bits(23, 16, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(WRP1B_STRT, WRP1B_END);
};

constexpr auto kRegs = table<Acr, Pdkeyr, Keyr, Optkeyr, Sr, Cr, Eccr, Optr, Pcrop1sr, Pcrop1er, Wrp1ar, Wrp1br>();

// Both words have to arrive in this order, each as a 32-bit write to KEYR.
constexpr std::uint32_t kKey1 = 0x4567'0123, kKey2 = 0xCDEF'89AB;

// Highest HCLK for 0, 1, 2, 3, 4 wait states (RM0394 table "number of wait states").
constexpr std::uint64_t kRange1MaxHz[5] = {16'000'000, 32'000'000, 48'000'000, 64'000'000, 80'000'000};
// The index is the number of wait states and the limit is inclusive. This range ends at 3 wait
// states, so the table is one entry shorter and the search must use its own length.
constexpr std::uint64_t kRange2MaxHz[4] = {6'000'000, 12'000'000, 18'000'000, 26'000'000};

}  // namespace

// The lambdas hold this, so the object must stay at its address and outlive any emission of the
// two signals. rcc and pwr must already answer queries here, because reset() runs check().
FlashInterface::FlashInterface(Diagnostics& diag, Rcc& rcc, Pwr& pwr)
    : RegisterBlock("FLASH", diag, kRegs), rcc_(rcc), pwr_(pwr) {
  rcc.clock_changed.connect_forever([this] { check(); });
  pwr.vos_changed.connect_forever([this] { check(); });
  reset();
}

void FlashInterface::reset() {
  reset_table();
  s_.key_step = 0;
  s_.key_error = false;
  // Cleared before check(), so a clock that is too fast for the reset latency of 0 is reported
  // anew after each reset.
  s_.too_slow = false;
  check();
  accelerator_changed();
}

unsigned FlashInterface::latency() const { return field(Acr::LATENCY); }

FlashInterface::Accelerator FlashInterface::accelerator() const {
  return Accelerator{latency(), is_set(Acr::PRFTEN), is_set(Acr::ICEN), is_set(Acr::DCEN)};
}
bool FlashInterface::locked() const { return is_set(Cr::LOCK); }

// Takes the first table entry that is not below HCLK. At 26 MHz range 1 gives 1 wait state (26 <=
// 32), while range 2 gives 3 (26 <= 26). The result 5 is a marker, used for both ranges, that no
// entry is high enough; check() tests for it to choose its message.
unsigned FlashInterface::required_latency() const {
  const std::uint64_t hclk = rcc_.hclk_nominal_hz();
  const bool range1 = pwr_.vos_range() == 1;
  const std::uint64_t* table = range1 ? kRange1MaxHz : kRange2MaxHz;
  const unsigned n = range1 ? 5 : 4;
  for (unsigned ws = 0; ws < n; ++ws)
    if (hclk <= table[ws]) return ws;
  return 5;
}

// Reports only on the step from good to bad, with s_.too_slow as the memory. At 48 MHz in range 1
// the need is 2, so a latency of 1 gives one message; moving on to 64 MHz adds none until a valid
// combination has been seen in between.
void FlashInterface::check() {
  const unsigned need = required_latency();
  const bool bad = need > latency();
  if (bad && !s_.too_slow) {
    const auto hclk = static_cast<unsigned long long>(rcc_.hclk_nominal_hz());
    if (need == 5)
      guest_error(strprintf("HCLK %llu Hz is above the limit of voltage range %u", hclk, pwr_.vos_range()));
    else
      guest_error(strprintf("HCLK %llu Hz in voltage range %u needs %u wait states, ACR.LATENCY is %u", hclk,
                            pwr_.vos_range(), need, latency()));
  }
  s_.too_slow = bad;
}

std::uint32_t FlashInterface::read_reg(std::uint32_t offset, const Access&) {
  switch (offset) {
    case Pdkeyr::kOffset:
    case Keyr::kOffset:
    case Optkeyr::kOffset: return 0;  // write-only
    default: return reg(offset);
  }
}

void FlashInterface::write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) {
  switch (offset) {
    case Acr::kOffset: {
      // Bytes outside the access keep their old value, so the checks below see the whole register
      // even after a byte write.
      std::uint32_t v = merged<Acr>(value, a);
      if (Acr::LATENCY.get(v) > 4) {
        guest_error(strprintf("ACR.LATENCY = %u is reserved (0..4)", Acr::LATENCY.get(v)));
      }
      // Has to be stored before the two calls below, since check() and accelerator() read the
      // register and not v.
      reg<Acr>() = v;
      check();
      accelerator_changed();
      // A cache is reset only while it is off (RM0394 3.7.1).
      if (const bool i = Acr::ICRST.get(v) && !Acr::ICEN.get(v), d = Acr::DCRST.get(v) && !Acr::DCEN.get(v); i || d)
        caches_reset(i, d);
      break;
    }
    case Keyr::kOffset:
      // The size test comes before the lock test, so a narrow write sets key_error even while the
      // flash is unlocked. It then blocks the next unlock once LOCK has been set again.
      if (a.size != 4) {
        guest_error("KEYR must be written with a word access");
        s_.key_error = true;
      } else if (!locked()) {
        // Another key write while unlocked is an error on the chip; it relocks nothing here.
        guest_error(strprintf("KEYR written (0x%08x) while the flash is already unlocked", value));
      } else if (s_.key_error) {
        guest_error("KEYR written after a wrong key: the flash stays locked until reset");
      } else if (s_.key_step == 0 && value == kKey1) {
        s_.key_step = 1;
      } else if (s_.key_step == 1 && value == kKey2) {
        // Going back to step 0 means that after software sets LOCK again, the full two-word
        // sequence is needed once more.
        s_.key_step = 0;
        reg<Cr>() &= ~Cr::LOCK.mask();
      } else {
        guest_error(strprintf("wrong KEYR sequence (0x%08x): the flash stays locked until reset", value));
        // Sticky: no later key write clears it, only reset(). Writing the first key twice is
        // enough to get here, because step 1 accepts nothing but the second key.
        s_.key_error = true;
        s_.key_step = 0;
      }
      break;
    case Cr::kOffset: {
      // Keeps the bits as the guest wrote them, including action bits such as STRT that the tests
      // below look for, and fills bytes outside the access from the register.
      const std::uint32_t v = (value & a.mask) | (reg<Cr>() & ~a.mask);
      if (locked()) {
        // Setting LOCK again while locked changes nothing and passes silently: 0x8000'0000 is
        // fine, but 0x8000'0001 also asks for PG and is reported. Either way the register stays as
        // it was.
        if (Cr::LOCK.in(v) && (v & ~(Cr::LOCK.mask() | Cr::OPTLOCK.mask())) == 0) break;
        guest_error(strprintf("write of 0x%08x to CR while the flash is locked", value));
        break;
      }
      std::uint32_t next = merged<Cr>(value, a);
      // A write can set LOCK but cannot clear it, as this code runs only when LOCK is already 0.
      if (Cr::LOCK.in(v)) next |= Cr::LOCK.mask();
      // Carries OPTLOCK over from the old value, so writing 0 to it has no effect and it stays set
      // from reset on.
      next |= reg<Cr>() & Cr::OPTLOCK.mask();
      reg<Cr>() = next;
      // PNB is left out of the test because a page number by itself starts nothing.
      if ((v & (Cr::PG.mask() | Cr::PER.mask() | Cr::MER1.mask() | Cr::STRT.mask() | Cr::FSTPG.mask())) != 0)
        unimplemented("flash programming and erase");
      if ((v & (Cr::OPTSTRT.mask() | Cr::OBL_LAUNCH.mask())) != 0) unimplemented("option byte programming");
      break;
    }
    case Pdkeyr::kOffset:
    case Optkeyr::kOffset: break;  // not stored: they read 0
    // The mask limits clearing to the write-1-to-clear flags: writing 0x0001'0001 clears EOP and
    // leaves BSY alone.
    case Sr::kOffset: reg<Sr>() &= ~(value & a.mask & Sr::kFields.clear_on_1); break;
    // The offset is part of the key, so each read-only register gets its own single warning, for
    // example ro20 for OPTR.
    default: warn_once(strprintf("ro%x", offset), strprintf("write to read-only %s", reg_name(offset))); break;
  }
}

// The key state is included so that a restore between the two key writes can still finish the
// unlock, and a failed sequence stays failed.
void FlashInterface::snapshot(StateIo& io) {
  state_io_registers(io, *this);
  SIM_STATE_FIELDS(io, s_, key_step, key_error, too_slow);
}

}  // namespace sim
