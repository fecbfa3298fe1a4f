#include "mcu/usart.h"

namespace sim {
namespace {

// ---- Register map (RM0394 section 38.8) ------------------------------------------------------
enum : std::uint32_t {
  CR1 = 0x00, CR2 = 0x04, CR3 = 0x08, BRR = 0x0C, GTPR = 0x10, RTOR = 0x14, RQR = 0x18,
  ISR = 0x1C, ICR = 0x20, RDR = 0x24, TDR = 0x28,
};

constexpr RegDef kRegs[] = {
    {CR1, "CR1", 0, 0x1FFF'FFFF},
    {CR2, "CR2", 0, 0xFFFF'FF70},
    {CR3, "CR3", 0, 0x007F'FFFF},
    {BRR, "BRR", 0, 0x0000'FFFF},
    {GTPR, "GTPR", 0, 0x0000'FFFF},
    {RTOR, "RTOR", 0, 0xFFFF'FFFF},
    {RQR, "RQR", 0, 0},
    {ISR, "ISR", 0x0200'00C0, 0},  // TXE, TC, TCBGT
    {ICR, "ICR", 0, 0},
    {RDR, "RDR", 0, 0},
    {TDR, "TDR", 0, 0},
};

// CR1
constexpr Field UE = bit(0), RE = bit(2), TE = bit(3), IDLEIE = bit(4), RXNEIE = bit(5), TCIE = bit(6),
                TXEIE = bit(7), PEIE = bit(8), PCE = bit(10), M0 = bit(12), CMIE = bit(14), OVER8 = bit(15),
                RTOIE = bit(26), M1 = bit(28);
// Bits that only change while UE = 0.
constexpr std::uint32_t kCr1Locked = M0.mask() | M1.mask() | OVER8.mask() | PCE.mask() | bit(9).mask() | bit(11).mask() |
                                     Field{16, 10}.mask();
// CR2
constexpr Field STOP{12, 2}, CLKEN = bit(11), LINEN = bit(14), ABREN = bit(20), RTOEN = bit(23);
// CR3
constexpr Field EIE = bit(0), IREN = bit(1), HDSEL = bit(3), SCEN = bit(5), DMAR = bit(6), DMAT = bit(7),
                RTSE = bit(8), CTSE = bit(9), OVRDIS = bit(12);
// ISR / ICR
constexpr Field PE = bit(0), FE = bit(1), NF = bit(2), ORE = bit(3), IDLE = bit(4), RXNE = bit(5), TC = bit(6),
                TXE = bit(7), RTOF = bit(11), CMF = bit(17), TEACK = bit(21), REACK = bit(22);
constexpr std::uint32_t kIcrBits = 0x0012'1B5F;  // PECF FECF NCF ORECF IDLECF TCCF TCBGTCF LBDCF CTSCF RTOCF EOBCF CMCF WUCF
// RQR
constexpr Field SBKRQ = bit(1), RXFRQ = bit(3), TXFRQ = bit(4);

}  // namespace

Usart::Usart(Scheduler& sched, Diagnostics& diag, IrqLines& irq, const Rcc& rcc)
    : RegisterBlock("USART2", diag, kRegs), sched_(sched), irq_(irq), rcc_(rcc) {
  reset();
}

void Usart::reset() {
  sched_.cancel(frame_event_);
  reset_table();
  tdr_full_ = false;
  shifting_ = shifting_idle_ = false;
  waiting_clock_ = false;
  paused_left_ = 0;
  update_irq();
}

unsigned Usart::word_bits() const {
  const std::uint32_t cr1 = reg(CR1);
  if (M1.in(cr1)) return 7;
  return M0.in(cr1) ? 9 : 8;
}

unsigned Usart::frame_half_bits() const {
  static constexpr unsigned kStopHalfBits[4] = {2, 1, 4, 3};  // 1, 0.5, 2, 1.5 stop bits
  return 2 * (1 + word_bits()) + kStopHalfBits[STOP.get(reg(CR2))];
}

Picos Usart::bit_period() const {
  const std::uint64_t hz = rcc_.usart2_kernel_hz();
  const std::uint32_t brr = reg(BRR);
  if (hz == 0 || brr < 16) return 0;
  if (!OVER8.in(reg(CR1))) return cycles_to_picos(brr, hz);
  // OVER8: USARTDIV[15:4] = BRR[15:4], USARTDIV[3:0] = BRR[2:0] << 1; bit = USARTDIV / 2 clocks.
  const std::uint32_t div = (brr & 0xFFF0u) | ((brr & 0x7u) << 1);
  return cycles_to_picos(div, 2 * hz);
}

std::uint32_t Usart::read_reg(std::uint32_t offset, const Access&) {
  switch (offset) {
    case RDR: {
      const std::uint32_t v = reg(RDR);
      reg(ISR) &= ~RXNE.mask();
      update_irq();
      return v;
    }
    case ICR: case RQR: case TDR:
      return offset == TDR ? tdr_ : 0;
    default: return reg(offset);
  }
}

void Usart::write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) {
  const bool enabled = UE.in(reg(CR1));
  switch (offset) {
    case CR1: write_cr1(value, a); break;
    case CR2: case CR3: case BRR: case GTPR: {
      const std::uint32_t old = reg(offset);
      std::uint32_t v = a.merge(old, value, find(offset)->writable);
      if (v != old && enabled && offset != GTPR) {
        guest_error(strprintf("%s write 0x%08x while UE = 1: ignored (disable the USART first)", reg_name(offset), value));
        break;
      }
      reg(offset) = v;
      if (offset == BRR && v < 16 && v != 0) guest_error(strprintf("BRR = %u is below 16 (not allowed)", v));
      if (offset == CR2 && (v & (CLKEN.mask() | LINEN.mask() | ABREN.mask() | RTOEN.mask())))
        unimplemented("synchronous, LIN, auto-baud and receiver-timeout modes (CR2)");
      if (offset == CR3 && (v & (IREN.mask() | HDSEL.mask() | SCEN.mask() | RTSE.mask() | CTSE.mask())))
        unimplemented("IrDA, half-duplex, smartcard and hardware flow control (CR3)");
      if (offset == CR3 && (v & (DMAR.mask() | DMAT.mask()))) unimplemented("DMA requests (CR3.DMAR/DMAT)");
      break;
    }
    case RTOR: store(offset, value, a); break;
    case RQR: {
      const std::uint32_t v = value & a.mask;
      if (RXFRQ.in(v)) reg(ISR) &= ~RXNE.mask();
      if (SBKRQ.in(v)) unimplemented("break frames (RQR.SBKRQ)");
      if (TXFRQ.in(v)) unimplemented("smartcard TXE flush (RQR.TXFRQ)");
      break;
    }
    case ICR: reg(ISR) &= ~(value & a.mask & kIcrBits); break;
    case TDR: write_tdr((value & a.mask) >> (8 * a.lane)); break;
    default:
      warn_once(strprintf("ro%x", offset), strprintf("write to read-only %s", reg_name(offset)));
      break;
  }
  update_irq();
}

void Usart::write_cr1(std::uint32_t value, const Access& a) {
  const std::uint32_t old = reg(CR1);
  std::uint32_t v = a.merge(old, value, find(CR1)->writable);
  if (UE.in(old) && UE.in(v) && ((v ^ old) & kCr1Locked)) {
    guest_error(strprintf("CR1 word length/oversampling/parity changed while UE = 1 (0x%08x): those bits kept", value));
    v = (v & ~kCr1Locked) | (old & kCr1Locked);
  }
  reg(CR1) = v;
  if (UE.in(old) && !UE.in(v)) {
    // Disabling stops everything at once and returns the status flags to their reset values.
    sched_.cancel(frame_event_);
    shifting_ = shifting_idle_ = false;
    waiting_clock_ = false;
    paused_left_ = 0;
    tdr_full_ = false;
    reg(ISR) = find(ISR)->reset;
    return;
  }
  if (!UE.in(v)) return;
  const bool te = TE.in(v), te_was = UE.in(old) && TE.in(old);
  reg(ISR) = TEACK.with(reg(ISR), te);
  reg(ISR) = REACK.with(reg(ISR), RE.in(v));
  if (te && !te_was) {
    if (bit_period() == 0)
      guest_error(strprintf("transmitter enabled with no baud clock (kernel %llu Hz, BRR %u)",
                            static_cast<unsigned long long>(rcc_.usart2_kernel_hz()), reg(BRR)));
    // Setting TE sends an idle frame first.
    if (!shifting_) start_frame(true);
  }
  if (v & (CMIE.mask() | RTOIE.mask() | Field{27, 1}.mask())) unimplemented("character match, receiver timeout and end-of-block interrupts");
}

void Usart::write_tdr(std::uint32_t value) {
  const std::uint32_t cr1 = reg(CR1);
  if (!UE.in(cr1) || !TE.in(cr1)) {
    guest_error(strprintf("TDR write 0x%02x dropped: USART %s", value, UE.in(cr1) ? "transmitter off (TE = 0)" : "disabled (UE = 0)"));
    return;
  }
  if (tdr_full_) guest_error(strprintf("TDR written while TXE = 0: 0x%02x replaces 0x%02x", value, tdr_));
  tdr_ = static_cast<std::uint16_t>(value & 0x1FFu);
  tdr_full_ = true;
  reg(ISR) &= ~(TXE.mask() | TC.mask());
  if (!shifting_) start_frame(false);
}

void Usart::start_frame(bool idle) {
  const Picos bit = bit_period();
  if (bit == 0) {
    // The transmitter holds the frame until its clock runs again (clock_changed()).
    warn_once("noclk", "transmission waits for a baud clock that is not running (kernel clock off or BRR < 16)");
    waiting_clock_ = true;
    waiting_idle_ = idle;
    return;
  }
  waiting_clock_ = false;
  frame_ = UartFrame{};
  frame_.start = sched_.now();
  frame_.bit_period = bit;
  frame_.data_bits = word_bits() - (PCE.in(reg(CR1)) ? 1 : 0);
  const unsigned stop_half = frame_half_bits() - 2 * (1 + word_bits());
  frame_.stop_bits = (stop_half + 1) / 2;
  shifting_ = true;
  shifting_idle_ = idle;
  if (!idle) {
    frame_.value = static_cast<std::uint16_t>(tdr_ & ((1u << frame_.data_bits) - 1));
    tdr_full_ = false;
    reg(ISR) |= TXE.mask();  // TDR moved to the shift register
  }
  frame_event_ = sched_.after(bit * frame_half_bits() / 2, [this] { end_of_frame(); });
}

// The shift register runs on the kernel clock: it stops with it, mid-frame, and goes on from
// there when the clock comes back; a frame that waited for a clock starts then.
void Usart::clock_changed() {
  const Picos bit = bit_period();
  if (shifting_ && paused_left_ == 0 && bit == 0) {
    const Picos end = frame_.start + frame_.bit_period * frame_half_bits() / 2;
    paused_left_ = end > sched_.now() ? end - sched_.now() : 1;
    sched_.cancel(frame_event_);
    return;
  }
  if (bit == 0) return;
  if (shifting_ && paused_left_ != 0) {
    // What is left of the frame, at the new bit rate.
    const auto left = static_cast<Picos>(static_cast<unsigned __int128>(paused_left_) * bit / frame_.bit_period);
    paused_left_ = 0;
    frame_event_ = sched_.after(left > 0 ? left : 1, [this] { end_of_frame(); });
    return;
  }
  if (waiting_clock_ && !shifting_ && UE.in(reg(CR1)) && TE.in(reg(CR1)) && (waiting_idle_ || tdr_full_))
    start_frame(waiting_idle_);
}

void Usart::end_of_frame() {
  shifting_ = false;
  if (!shifting_idle_)
    for (auto& fn : tx_observers_) fn(frame_);
  shifting_idle_ = false;
  if (tdr_full_ && TE.in(reg(CR1))) start_frame(false);
  else if (!tdr_full_) reg(ISR) |= TC.mask();
  update_irq();
}

void Usart::receive(std::uint16_t value) {
  const std::uint32_t cr1 = reg(CR1);
  if (!UE.in(cr1) || !RE.in(cr1)) return;  // the receiver ignores the line
  if (RXNE.in(reg(ISR))) {
    if (!OVRDIS.in(reg(CR3))) {
      reg(ISR) |= ORE.mask();
      guest_error(strprintf("receive overrun: 0x%02x lost (RDR not read)", value));
    }
  } else {
    reg(RDR) = value & ((1u << word_bits()) - 1);
    reg(ISR) |= RXNE.mask();
  }
  update_irq();
}

void Usart::update_irq() {
  const std::uint32_t cr1 = reg(CR1), isr = reg(ISR);
  const bool level = (TXEIE.in(cr1) && TXE.in(isr)) || (TCIE.in(cr1) && TC.in(isr)) ||
                     (RXNEIE.in(cr1) && (RXNE.in(isr) || ORE.in(isr))) || (IDLEIE.in(cr1) && IDLE.in(isr)) ||
                     (PEIE.in(cr1) && PE.in(isr)) || (EIE.in(reg(CR3)) && (FE.in(isr) || NF.in(isr) || ORE.in(isr))) ||
                     (CMIE.in(cr1) && CMF.in(isr)) || (RTOIE.in(cr1) && RTOF.in(isr));
  if (level != irq_level_) {
    irq_level_ = level;
    irq_.set_irq_level(kIrq, level);
  }
}

}  // namespace sim
