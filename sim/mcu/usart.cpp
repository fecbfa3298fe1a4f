/*
 * Simulates a serial port at frame level: a transmitted frame is one scheduler event, set for the
 * moment its stop bits end. A TDR write fills s_.tdr; start_frame moves it to the shift register
 * and schedules end_of_frame, which passes the frame to frame_sent and starts the next byte if one
 * waits. A stall or a missing baud clock parks a frame until set_stalled or clock_changed releases
 * it. Received characters arrive whole through receive. The interrupt output is one level, which
 * update_irq derives from the enable bits and the ISR flags, so it has to run after either
 * changes.
 */
#include "mcu/usart.h"

namespace sim {
namespace {

// ---- Register map (RM0394 section 38.8) ------------------------------------------------------
struct Cr1 : Reg<Cr1, 0x00> {
  static constexpr char kName[] = "CR1";
  // bits() takes the high bit first: bits(20, 16) is a five-bit field. The word length is split
  // over M0 and M1, which are not adjacent; word_bits() combines them.
  static constexpr auto UE = bit(0), UESM = bit(1), RE = bit(2), TE = bit(3), IDLEIE = bit(4), RXNEIE = bit(5),
                        TCIE = bit(6), TXEIE = bit(7), PEIE = bit(8), PS = bit(9), PCE = bit(10), WAKE = bit(11),
                        M0 = bit(12), MME = bit(13), CMIE = bit(14, Acc::unimp, "CMIE"), OVER8 = bit(15),
                        DEDT = bits(20, 16), DEAT = bits(25, 21), RTOIE = bit(26, Acc::unimp, "RTOIE"),
                        EOBIE = bit(27, Acc::unimp, "EOBIE"), M1 = bit(28), RES = bits(31, 29, Acc::rsvd);
  static constexpr auto kFields = SIM_FIELDS(UE, UESM, RE, TE, IDLEIE, RXNEIE, TCIE, TXEIE, PEIE, PS, PCE, WAKE, M0,
                                             MME, CMIE, OVER8, DEDT, DEAT, RTOIE, EOBIE, M1, RES);
  // Bits that only change while UE = 0.
  static constexpr std::uint32_t kLocked =
      M0.mask() | M1.mask() | OVER8.mask() | PCE.mask() | PS.mask() | WAKE.mask() | DEDT.mask() | DEAT.mask();
};
struct Cr2 : Reg<Cr2, 0x04> {
  static constexpr char kName[] = "CR2";
  static constexpr auto ADDM7 = bit(4), LBDL = bit(5), LBDIE = bit(6), LBCL = bit(8), CPHA = bit(9), CPOL = bit(10),
                        CLKEN = bit(11, Acc::unimp, "CLKEN"), STOP = bits(13, 12), LINEN = bit(14, Acc::unimp, "LINEN"),
                        SWAP = bit(15), RXINV = bit(16), TXINV = bit(17), DATAINV = bit(18), MSBFIRST = bit(19),
                        ABREN = bit(20, Acc::unimp, "ABREN"), ABRMOD = bits(22, 21),
                        RTOEN = bit(23, Acc::unimp, "RTOEN"), ADD = bits(31, 24);
  static constexpr auto kFields = SIM_FIELDS(ADDM7, LBDL, LBDIE, LBCL, CPHA, CPOL, CLKEN, STOP, LINEN, SWAP, RXINV,
                                             TXINV, DATAINV, MSBFIRST, ABREN, ABRMOD, RTOEN, ADD);
};
struct Cr3 : Reg<Cr3, 0x08> {
  static constexpr char kName[] = "CR3";
  static constexpr auto EIE = bit(0), IREN = bit(1, Acc::unimp, "IREN"), IRLP = bit(2),
                        HDSEL = bit(3, Acc::unimp, "HDSEL"), NACK = bit(4), SCEN = bit(5, Acc::unimp, "SCEN"),
                        DMAR = bit(6, Acc::unimp, "DMAR"), DMAT = bit(7, Acc::unimp, "DMAT"),
                        RTSE = bit(8, Acc::unimp, "RTSE"), CTSE = bit(9, Acc::unimp, "CTSE"), CTSIE = bit(10),
                        ONEBIT = bit(11), OVRDIS = bit(12), DDRE = bit(13), DEM = bit(14), DEP = bit(15),
                        SCARCNT = bits(19, 17), WUS = bits(21, 20), WUFIE = bit(22);
  static constexpr auto kFields = SIM_FIELDS(EIE, IREN, IRLP, HDSEL, NACK, SCEN, DMAR, DMAT, RTSE, CTSE, CTSIE, ONEBIT,
                                             OVRDIS, DDRE, DEM, DEP, SCARCNT, WUS, WUFIE);
};
struct Brr : Reg<Brr, 0x0C> {
  static constexpr char kName[] = "BRR";
  static constexpr auto BRR = bits(15, 0);
  static constexpr auto kFields = SIM_FIELDS(BRR);
};
struct Gtpr : Reg<Gtpr, 0x10> {
  static constexpr char kName[] = "GTPR";
  static constexpr auto PSC = bits(7, 0), GT = bits(15, 8);
  static constexpr auto kFields = SIM_FIELDS(PSC, GT);
};
struct Rtor : Reg<Rtor, 0x14> {
  static constexpr char kName[] = "RTOR";
  static constexpr auto RTO = bits(23, 0), BLEN = bits(31, 24);
  static constexpr auto kFields = SIM_FIELDS(RTO, BLEN);
};
struct Rqr : Reg<Rqr, 0x18> {
  static constexpr char kName[] = "RQR";
  // Break frames and the smartcard TXE flush are not modelled (RQR is not stored: it reads 0).
  static constexpr auto ABRRQ = bit(0, Acc::wo), SBKRQ = bit(1, Acc::unimp, "SBKRQ"), MMRQ = bit(2, Acc::wo),
                        RXFRQ = bit(3, Acc::wo), TXFRQ = bit(4, Acc::unimp, "TXFRQ");
  static constexpr auto kFields = SIM_FIELDS(ABRRQ, SBKRQ, MMRQ, RXFRQ, TXFRQ);
};
struct Isr : Reg<Isr, 0x1C, 0x0200'00C0> {  // TXE, TC, TCBGT
  static constexpr char kName[] = "ISR";
  // All flags are read-only to the guest: a write to ISR ends in the default case of write_reg,
  // with a warning. They change through ICR, RQR, RDR reads, TDR writes, CR1 and the frame events.
  static constexpr auto PE = bit(0, Acc::ro), FE = bit(1, Acc::ro), NF = bit(2, Acc::ro), ORE = bit(3, Acc::ro),
                        IDLE = bit(4, Acc::ro), RXNE = bit(5, Acc::ro), TC = bit(6, Acc::ro), TXE = bit(7, Acc::ro),
                        LBDF = bit(8, Acc::ro), CTSIF = bit(9, Acc::ro), CTS = bit(10, Acc::ro),
                        RTOF = bit(11, Acc::ro), EOBF = bit(12, Acc::ro), ABRE = bit(14, Acc::ro),
                        ABRF = bit(15, Acc::ro), BUSY = bit(16, Acc::ro), CMF = bit(17, Acc::ro),
                        SBKF = bit(18, Acc::ro), RWU = bit(19, Acc::ro), WUF = bit(20, Acc::ro),
                        TEACK = bit(21, Acc::ro), REACK = bit(22, Acc::ro), TCBGT = bit(25, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(PE, FE, NF, ORE, IDLE, RXNE, TC, TXE, LBDF, CTSIF, CTS, RTOF, EOBF, ABRE,
                                             ABRF, BUSY, CMF, SBKF, RWU, WUF, TEACK, REACK, TCBGT);
};
struct Icr : Reg<Icr, 0x20> {  // each bit clears its flag in ISR
  static constexpr char kName[] = "ICR";
  // Each bit sits at the position of its ISR flag (TCCF is bit 6, like TC), so write_reg can clear
  // flags with the written value as the mask. RXNE and TXE have no bit here: RXNE falls on an RDR
  // read or RXFRQ, TXE on a TDR write.
  static constexpr auto PECF = bit(0, Acc::w1c), FECF = bit(1, Acc::w1c), NCF = bit(2, Acc::w1c),
                        ORECF = bit(3, Acc::w1c), IDLECF = bit(4, Acc::w1c), TCCF = bit(6, Acc::w1c),
                        LBDCF = bit(8, Acc::w1c), CTSCF = bit(9, Acc::w1c), RTOCF = bit(11, Acc::w1c),
                        EOBCF = bit(12, Acc::w1c), CMCF = bit(17, Acc::w1c), WUCF = bit(20, Acc::w1c);
  static constexpr auto kFields =
      SIM_FIELDS(PECF, FECF, NCF, ORECF, IDLECF, TCCF, LBDCF, CTSCF, RTOCF, EOBCF, CMCF, WUCF);
};
struct Rdr : Reg<Rdr, 0x24> {
  static constexpr char kName[] = "RDR";
  static constexpr auto RDR = bits(8, 0, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(RDR);
};
struct Tdr : Reg<Tdr, 0x28> {
  static constexpr char kName[] = "TDR";
  // The value is kept in s_.tdr rather than in the register table; write_tdr fills it and read_reg
  // returns it from there.
  static constexpr auto TDR = bits(8, 0, Acc::model);
  static constexpr auto kFields = SIM_FIELDS(TDR);
};

// write_reg dereferences find() for CR2, CR3, BRR and GTPR without a null check, so these must
// stay in the table.
constexpr auto kRegs = table<Cr1, Cr2, Cr3, Brr, Gtpr, Rtor, Rqr, Isr, Icr, Rdr, Tdr>();

}  // namespace

Usart::Usart(Scheduler& sched, Diagnostics& diag, IrqLines& irq, const Rcc& rcc)
    : RegisterBlock("USART2", diag, kRegs),
      sched_(sched),
      irq_(irq),
      rcc_(rcc),
      overruns_(&diag.repeated(name(), "overrun", Category::Info, kOverrunsShown)) {
  reset();
}

// Drops the frame in flight and any parked one. s_.stalled is left alone: a stall set from outside
// outlasts the reset.
void Usart::reset() {
  sched_.cancel(frame_event_);
  s_.frame_due.reset();
  reset_table();
  s_.tdr_full = false;
  s_.shifting = s_.shifting_idle = false;
  s_.held_frame = false;
  s_.waiting_clock = false;
  s_.paused_left = 0;
  // Comes after the table reset, so that the level is worked out from the reset registers and a
  // raised line falls.
  update_irq();
}

// Counts the parity bit as part of the word when PCE is set. M1 is tested first, so M1 = 1 gives 7
// bits whatever M0 holds.
unsigned Usart::word_bits() const {
  const std::uint32_t cr1 = reg<Cr1>();
  if (Cr1::M1.in(cr1)) return 7;
  return Cr1::M0.in(cr1) ? 9 : 8;
}

// Length of a whole frame, start and stop bits included, in half bits so that 0.5 and 1.5 stop
// bits stay whole numbers. Eight bits with one stop bit give 2 * (1 + 8) + 2 = 20, which is 10 bit
// times; with half a stop bit it is 19, or 9.5.
unsigned Usart::frame_half_bits() const {
  static constexpr unsigned kStopHalfBits[4] = {2, 1, 4, 3};  // 1, 0.5, 2, 1.5 stop bits
  return 2 * (1 + word_bits()) + kStopHalfBits[field(Cr2::STOP)];
}

Picos Usart::bit_period() const {
  const std::uint64_t hz = rcc_.usart2_kernel_hz();
  const std::uint32_t brr = reg<Brr>();
  // Zero means there is no usable baud clock. Callers test for it before they use the period:
  // start_frame parks the frame, clock_changed pauses the one under way.
  if (hz == 0 || brr < 16) return 0;
  if (!is_set(Cr1::OVER8)) return cycles_to_picos(brr, hz);
  // OVER8: USARTDIV[15:4] = BRR[15:4], USARTDIV[3:0] = BRR[2:0] << 1; bit = USARTDIV / 2 clocks.
  const std::uint32_t div = (brr & 0xFFF0u) | ((brr & 0x7u) << 1);
  // Counting div cycles at twice the frequency does the halving without losing an odd half clock.
  // BRR = 0x0115 gives 0x110 | 0xA = 282, so a bit lasts 141 kernel clocks.
  return cycles_to_picos(div, 2 * hz);
}

std::uint32_t Usart::read_reg(std::uint32_t offset, const Access&) {
  switch (offset) {
    case Rdr::kOffset: {
      const std::uint32_t v = reg<Rdr>();
      // Taking the byte makes room for the next one. ORE stays set, so after an overrun the
      // interrupt line can remain high until ICR clears it.
      reg<Isr>() &= ~Isr::RXNE.mask();
      update_irq();
      return v;
    }
    case Icr::kOffset:
    case Rqr::kOffset:
    case Tdr::kOffset: return offset == Tdr::kOffset ? s_.tdr : 0;
    default: return reg(offset);
  }
}

// Registers change only in the frame events and on writes; reading RDR takes the byte.
Picos Usart::reg_stable_until(std::uint32_t offset) const { return offset == Rdr::kOffset ? 0 : kUntilNextEvent; }

// RDR without clearing RXNE; the other reads have no effect.
std::uint32_t Usart::peek_reg(std::uint32_t offset, const Access& a) {
  return offset == Rdr::kOffset ? reg<Rdr>() : read_reg(offset, a);
}

void Usart::write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) {
  const bool enabled = is_set(Cr1::UE);
  switch (offset) {
    case Cr1::kOffset: write_cr1(value, a); break;
    case Cr2::kOffset:
    case Cr3::kOffset:
    case Brr::kOffset:
    case Gtpr::kOffset: {
      const std::uint32_t old = reg(offset);
      std::uint32_t v = a.merge(old, value, find(offset)->writable);
      // Writing back the value already held passes without an error even while UE = 1, and GTPR is
      // exempt from the lock.
      if (v != old && enabled && offset != Gtpr::kOffset) {
        guest_error(
            strprintf("%s write 0x%08x while UE = 1: ignored (disable the USART first)", reg_name(offset), value));
        break;
      }
      reg(offset) = v;
      // The value is stored all the same; bit_period() then returns 0 and frames wait until BRR is
      // valid.
      if (offset == Brr::kOffset && v < 16 && v != 0) guest_error(strprintf("BRR = %u is below 16 (not allowed)", v));
      break;
    }
    case Rtor::kOffset: store(offset, value, a); break;
    case Rqr::kOffset: {
      const std::uint32_t v = value & a.mask;
      // Discards the unread character by dropping its flag; RDR keeps its old contents.
      if (Rqr::RXFRQ.in(v)) reg<Isr>() &= ~Isr::RXNE.mask();
      break;
    }
    // Masking with clear_on_1 keeps bits that ICR does not define, such as 5 (RXNE) and 7 (TXE),
    // from clearing flags.
    case Icr::kOffset: reg<Isr>() &= ~(value & a.mask & Icr::kFields.clear_on_1); break;
    // Moves the written bytes down to bit 0, since write_tdr expects a plain character.
    case Tdr::kOffset: write_tdr((value & a.mask) >> (8 * a.lane)); break;
    default: warn_once(strprintf("ro%x", offset), strprintf("write to read-only %s", reg_name(offset))); break;
  }
  // Covers every case above, so write_cr1 and write_tdr can change flags and return early without
  // updating the line themselves.
  update_irq();
}

void Usart::write_cr1(std::uint32_t value, const Access& a) {
  const std::uint32_t old = reg<Cr1>();
  std::uint32_t v = merged<Cr1>(value, a);
  // The lock holds when UE is set both before and after the write. A write that clears UE may
  // therefore change these bits at once, and so may one that sets it. When the lock applies, the
  // other bits of the write still take effect.
  if (Cr1::UE.in(old) && Cr1::UE.in(v) && ((v ^ old) & Cr1::kLocked)) {
    guest_error(strprintf("CR1 word length/oversampling/parity changed while UE = 1 (0x%08x): those bits kept", value));
    v = (v & ~Cr1::kLocked) | (old & Cr1::kLocked);
  }
  reg<Cr1>() = v;
  if (Cr1::UE.in(old) && !Cr1::UE.in(v)) {
    // Disabling stops everything at once and returns the status flags to their reset values.
    sched_.cancel(frame_event_);
    s_.frame_due.reset();
    s_.shifting = s_.shifting_idle = false;
    s_.waiting_clock = false;
    s_.paused_left = 0;
    s_.tdr_full = false;
    // Also drops an unread character's RXNE, and clears TEACK and REACK. TXE and TC come back as
    // 1, matching the emptied transmitter.
    reg<Isr>() = Isr::kReset;
    return;
  }
  if (!Cr1::UE.in(v)) return;
  // TE counts as having been on only if UE was on too, so setting UE with TE already set starts
  // the transmitter and sends the idle frame.
  const bool te = Cr1::TE.in(v), te_was = Cr1::UE.in(old) && Cr1::TE.in(old);
  reg<Isr>() = Isr::TEACK.with(reg<Isr>(), te);
  reg<Isr>() = Isr::REACK.with(reg<Isr>(), Cr1::RE.in(v));
  if (te && !te_was) {
    // Only reports the problem: the idle frame is still requested below, and start_frame parks it
    // until a clock runs.
    if (bit_period() == 0)
      guest_error(strprintf("transmitter enabled with no baud clock (kernel %llu Hz, BRR %u)",
                            static_cast<unsigned long long>(rcc_.usart2_kernel_hz()), reg<Brr>()));
    // Setting TE sends an idle frame first.
    if (!s_.shifting) start_frame(true);
  }
}

// There are two places for data, TDR and the shift register. With the shifter idle the byte moves
// on at once and TXE rises again within this call; otherwise it stays in TDR until end_of_frame
// takes it.
void Usart::write_tdr(std::uint32_t value) {
  const std::uint32_t cr1 = reg<Cr1>();
  if (!Cr1::UE.in(cr1) || !Cr1::TE.in(cr1)) {
    guest_error(strprintf("TDR write 0x%02x dropped: USART %s", value,
                          Cr1::UE.in(cr1) ? "transmitter off (TE = 0)" : "disabled (UE = 0)"));
    return;
  }
  if (s_.tdr_full) guest_error(strprintf("TDR written while TXE = 0: 0x%02x replaces 0x%02x", value, s_.tdr));
  s_.tdr = static_cast<std::uint16_t>(value & Tdr::TDR.mask());
  s_.tdr_full = true;
  // Both flags must fall before start_frame, which sets TXE again; in the other order a byte
  // already moved on would leave TXE at 0.
  reg<Isr>() &= ~(Isr::TXE.mask() | Isr::TC.mask());
  if (!s_.shifting) start_frame(false);
}

// While stalled no new frame starts, but one already shifting runs to its end. Releasing the stall
// starts the frame that start_frame held back.
void Usart::set_stalled(bool stalled) {
  s_.stalled = stalled;
  if (s_.stalled || !s_.held_frame) return;
  // Cleared before start_frame, which may set it again.
  s_.held_frame = false;
  if (!s_.shifting) start_frame(s_.held_idle);
}

// Begins a frame now, or records it as held (stalled) or waiting (no clock). In both parked cases
// a data byte stays in TDR with TXE low, so software sees the transmitter as busy. An idle frame
// takes the line for a full frame time but leaves TDR alone.
void Usart::start_frame(bool idle) {
  if (s_.stalled) {
    s_.held_frame = true;
    s_.held_idle = idle;
    return;
  }
  const Picos bit = bit_period();
  if (bit == 0) {
    // The transmitter holds the frame until its clock runs again (clock_changed()).
    warn_once("noclk", "transmission waits for a baud clock that is not running (kernel clock off or BRR < 16)");
    s_.waiting_clock = true;
    s_.waiting_idle = idle;
    return;
  }
  s_.waiting_clock = false;
  s_.frame = UartFrame{};
  s_.frame.start = sched_.now();
  s_.frame.bit_period = bit;
  // The word includes parity, the data does not: 9-bit words with PCE = 1 carry 8 data bits.
  s_.frame.data_bits = word_bits() - (is_set(Cr1::PCE) ? 1 : 0);
  const unsigned stop_half = frame_half_bits() - 2 * (1 + word_bits());
  // Rounds up to whole stop bits for the frame's description: 0.5 becomes 1 and 1.5 becomes 2. The
  // timing below uses the exact half bits.
  s_.frame.stop_bits = (stop_half + 1) / 2;
  s_.shifting = true;
  s_.shifting_idle = idle;
  if (!idle) {
    s_.frame.value = static_cast<std::uint16_t>(s_.tdr & ((1u << s_.frame.data_bits) - 1));
    s_.tdr_full = false;
    reg<Isr>() |= Isr::TXE.mask();  // TDR moved to the shift register
  }
  // Multiplied before halving, so a 19 half-bit frame lasts 9.5 bit times and not 9.
  const Picos frame_time = bit * frame_half_bits() / 2;
  s_.frame_due = sched_.now() + frame_time;
  frame_event_ = sched_.after(frame_time, [this] { end_of_frame(); });
}

// The shift register runs on the kernel clock: it stops with it, mid-frame, and goes on from
// there when the clock comes back; a frame that waited for a clock starts then.
void Usart::clock_changed() {
  // Zero in paused_left means "not paused", which is why a pause stores at least 1.
  const Picos bit = bit_period();
  if (s_.shifting && s_.paused_left == 0 && bit == 0) {
    const Picos end = s_.frame.start + s_.frame.bit_period * frame_half_bits() / 2;
    s_.paused_left = end > sched_.now() ? end - sched_.now() : 1;
    sched_.cancel(frame_event_);
    s_.frame_due.reset();
    return;
  }
  if (bit == 0) return;
  if (s_.shifting && s_.paused_left != 0) {
    // What is left of the frame, at the new bit rate.
    const auto left = static_cast<Picos>(static_cast<unsigned __int128>(s_.paused_left) * bit / s_.frame.bit_period);
    // The remainder is scaled by new over old bit time: 40 us left at 10 us per bit is 4 bits, or
    // 20 us at 5 us per bit. The product needs 128 bits: 1.6e11 ps left times 1.6e10 ps per bit is
    // far above 2^63.
    s_.paused_left = 0;
    s_.frame_due = sched_.now() + (left > 0 ? left : 1);
    frame_event_ = sched_.after(left > 0 ? left : 1, [this] { end_of_frame(); });
    return;
  }
  // UE, TE and TDR are checked again because software may have changed them while the frame
  // waited.
  if (s_.waiting_clock && !s_.shifting && is_set(Cr1::UE) && is_set(Cr1::TE) && (s_.waiting_idle || s_.tdr_full))
    start_frame(s_.waiting_idle);
}

void Usart::end_of_frame() {
  s_.frame_due.reset();
  s_.shifting = false;
  // Must come before start_frame, which overwrites s_.frame. Idle frames are not reported.
  if (!s_.shifting_idle) frame_sent(s_.frame);
  s_.shifting_idle = false;
  // With a byte waiting, the next frame follows without a gap and TC stays low; TC rises once the
  // shifter and TDR are both empty.
  if (s_.tdr_full && is_set(Cr1::TE))
    start_frame(false);
  else if (!s_.tdr_full)
    reg<Isr>() |= Isr::TC.mask();
  update_irq();
}

void Usart::receive(std::uint16_t value) {
  const std::uint32_t cr1 = reg<Cr1>();
  if (!Cr1::UE.in(cr1) || !Cr1::RE.in(cr1)) return;  // the receiver ignores the line
  if (is_set(Isr::RXNE)) {
    // What the chip does when software leaves RDR unread: ORE set, the character lost, reception
    // going on. Worth knowing, not a fault of the firmware: one that never reads its console
    // overruns with every character typed.
    if (!is_set(Cr3::OVRDIS)) {
      reg<Isr>() |= Isr::ORE.mask();
      overruns_->report_with([&] {
        return strprintf("receive overrun %zu: 0x%02x lost (RDR not read; ORE set, reception goes on)",
                         overruns_->count() + 1, value);
      });
    }
  } else {
    // Cut to the word length: 0x7F for 7-bit words, 0x1FF for 9-bit ones.
    reg<Rdr>() = value & ((1u << word_bits()) - 1);
    reg<Isr>() |= Isr::RXNE.mask();
  }
  update_irq();
}

// ORE can raise the line through RXNEIE as well as EIE. The controller is called on a change of
// level alone, so s_.irq_level must match what it was last told.
void Usart::update_irq() {
  const std::uint32_t cr1 = reg<Cr1>(), isr = reg<Isr>();
  const bool level = (Cr1::TXEIE.in(cr1) && Isr::TXE.in(isr)) || (Cr1::TCIE.in(cr1) && Isr::TC.in(isr)) ||
                     (Cr1::RXNEIE.in(cr1) && (Isr::RXNE.in(isr) || Isr::ORE.in(isr))) ||
                     (Cr1::IDLEIE.in(cr1) && Isr::IDLE.in(isr)) || (Cr1::PEIE.in(cr1) && Isr::PE.in(isr)) ||
                     (is_set(Cr3::EIE) && (Isr::FE.in(isr) || Isr::NF.in(isr) || Isr::ORE.in(isr))) ||
                     (Cr1::CMIE.in(cr1) && Isr::CMF.in(isr)) || (Cr1::RTOIE.in(cr1) && Isr::RTOF.in(isr));
  if (level != s_.irq_level) {
    s_.irq_level = level;
    irq_.set_irq_level(kIrq, level);
  }
}

void Usart::snapshot(StateIo& io) {
  state_io_registers(io, *this);
  SIM_STATE_FIELDS(io, s_, tdr_full, tdr, shifting, shifting_idle, frame, frame_due, waiting_clock, waiting_idle,
                   paused_left, irq_level, stalled, held_frame, held_idle);
  io.times(s_.frame_due);
  // The callback is supplied again because a lambda cannot be stored with the state; it has to do
  // the same as those in start_frame and clock_changed.
  io.event(sched_, frame_event_, [this] { end_of_frame(); });
}

}  // namespace sim
