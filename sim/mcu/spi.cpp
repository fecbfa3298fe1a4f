/*
 * Models SPI1 as a master that moves whole 8-bit frames. Bytes written to DR wait in the TX FIFO
 * until try_start takes one, copies the clock settings and schedules an event one byte time later;
 * end_of_byte then trades it with the selected devices, puts the answer in the RX FIFO and tries
 * the next. SR is not stored but worked out from s_ by status, which also feeds the interrupt
 * level. Code that changes the FIFOs, the flags or the enables must call update_irq afterwards, or
 * the interrupt line goes stale.
 */
#include "mcu/spi.h"

namespace sim {
namespace {

// ---- Register map (RM0394 section 39.6) ------------------------------------------------------
// 16-bit registers; the upper half-word of each slot is reserved.
struct Cr1 : Reg<Cr1, 0x00> {
  static constexpr char kName[] = "CR1";
  static constexpr auto CPHA = bit(0), CPOL = bit(1), MSTR = bit(2), BR = bits(5, 3), SPE = bit(6), LSBFIRST = bit(7),
                        SSI = bit(8), SSM = bit(9), RXONLY = bit(10, Acc::unimp, "RXONLY"), CRCL = bit(11),
                        CRCNEXT = bit(12), CRCEN = bit(13, Acc::unimp, "CRCEN"), BIDIOE = bit(14),
                        BIDIMODE = bit(15, Acc::unimp, "BIDIMODE"), RES = bits(31, 16, Acc::rsvd);
  static constexpr auto kFields =
      SIM_FIELDS(CPHA, CPOL, MSTR, BR, SPE, LSBFIRST, SSI, SSM, RXONLY, CRCL, CRCNEXT, CRCEN, BIDIOE, BIDIMODE, RES);
};
// The reset value 0x0700 puts 7 in DS (bits 11 to 8), which holds the frame length minus one.
struct Cr2 : Reg<Cr2, 0x04, 0x0700> {  // DS = 8 bit
  static constexpr char kName[] = "CR2";
  static constexpr auto RXDMAEN = bit(0, Acc::unimp, "RXDMAEN"), TXDMAEN = bit(1, Acc::unimp, "TXDMAEN"), SSOE = bit(2),
                        NSSP = bit(3), FRF = bit(4, Acc::unimp, "FRF"), ERRIE = bit(5), RXNEIE = bit(6), TXEIE = bit(7),
                        DS = bits(11, 8), FRXTH = bit(12), LDMA_RX = bit(13), LDMA_TX = bit(14),
                        RES = bits(31, 15, Acc::rsvd);
  static constexpr auto kFields =
      SIM_FIELDS(RXDMAEN, TXDMAEN, SSOE, NSSP, FRF, ERRIE, RXNEIE, TXEIE, DS, FRXTH, LDMA_RX, LDMA_TX, RES);
};
struct Sr : Reg<Sr, 0x08, 0x0002> {  // TXE (the model builds SR from its state)
  static constexpr char kName[] = "SR";
  static constexpr auto RXNE = bit(0, Acc::ro), TXE = bit(1, Acc::ro), CRCERR = bit(4, Acc::w0c),
                        MODF = bit(5, Acc::ro), OVR = bit(6, Acc::ro), BSY = bit(7, Acc::ro), FRE = bit(8, Acc::ro),
                        FRLVL = bits(10, 9, Acc::ro), FTLVL = bits(12, 11, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(RXNE, TXE, CRCERR, MODF, OVR, BSY, FRE, FRLVL, FTLVL);
};
struct Dr : Reg<Dr, 0x0C> {
  static constexpr char kName[] = "DR";
  static constexpr auto DATA = bits(15, 0, Acc::model);
  static constexpr auto kFields = SIM_FIELDS(DATA);
};
struct Crcpr : Reg<Crcpr, 0x10, 0x0007> {
  static constexpr char kName[] = "CRCPR";
  static constexpr auto CRCPOLY = bits(15, 0);
  static constexpr auto kFields = SIM_FIELDS(CRCPOLY);
};
struct Rxcrcr : Reg<Rxcrcr, 0x14> {
  static constexpr char kName[] = "RXCRCR";
  static constexpr auto RXCRC = bits(15, 0, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(RXCRC);
};
struct Txcrcr : Reg<Txcrcr, 0x18> {
  static constexpr char kName[] = "TXCRCR";
  static constexpr auto TXCRC = bits(15, 0, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(TXCRC);
};

constexpr auto kRegs = table<Cr1, Cr2, Sr, Dr, Crcpr, Rxcrcr, Txcrcr>();

// FIFO level code: empty, 1/4, 1/2, full (3 or 4 bytes).
constexpr std::uint32_t level_code(std::size_t bytes) { return bytes >= 3 ? 3 : static_cast<std::uint32_t>(bytes); }

}  // namespace

Spi::Spi(Scheduler& sched, Diagnostics& diag, IrqLines& irq, const Rcc& rcc)
    : RegisterBlock("SPI1", diag, kRegs), sched_(sched), irq_(irq), rcc_(rcc) {
  reset();
}

// The pending event is cancelled first; otherwise end_of_byte would later deliver a byte that the
// reset has dropped. irq_level is left alone so that update_irq can see the difference and lower a
// line that was high. stalled is also kept, so a hold set by set_stalled outlasts the reset.
void Spi::reset() {
  sched_.cancel(byte_event_);
  s_.byte_due.reset();
  reset_table();
  s_.tx.clear();
  s_.rx.clear();
  s_.busy = false;
  s_.ovr = s_.modf = false;
  s_.ovr_clear_armed = s_.modf_clear_armed = false;
  update_irq();
}

// The divider is 2^(BR + 1): BR = 0 halves PCLK2, and with 80 MHz BR = 2 gives 80 >> 3 = 10 MHz.
// The result is 0 when PCLK2 is stopped, which try_start checks before it uses it.
std::uint64_t Spi::sck_hz() const { return rcc_.pclk2_hz() >> (field(Cr1::BR) + 1); }

std::uint32_t Spi::status() const {
  // With FRXTH clear, RXNE needs two bytes, so a single received byte sits in the FIFO without
  // raising the flag or its interrupt.
  const bool rx_ready = s_.rx.size() >= (is_set(Cr2::FRXTH) ? 1u : 2u);
  // The byte being shifted has already left tx, so FTLVL can read 0 while BSY is still set; a
  // guest has to check both to know that the transfer is over.
  return Sr::RXNE.put(rx_ready) | Sr::TXE.put(s_.tx.size() <= kFifoBytes / 2) | Sr::MODF.put(s_.modf) |
         Sr::OVR.put(s_.ovr) | Sr::BSY.put(s_.busy) | Sr::FRLVL.put(level_code(s_.rx.size())) |
         Sr::FTLVL.put(level_code(s_.tx.size()));
}

// Registers change only in the byte events and on writes. DR pops the FIFO; an SR read is pure
// once it has no OVR or MODF clearing step left to do.
Picos Spi::reg_stable_until(std::uint32_t offset) const {
  if (offset == Dr::kOffset) return 0;
  // With MODF set, the first SR read only arms its clearing. After that both flags agree and more
  // reads change nothing, while an armed OVR clear still takes effect on the next read.
  if (offset == Sr::kOffset && (s_.ovr_clear_armed || s_.modf_clear_armed != s_.modf)) return 0;
  return kUntilNextEvent;
}

std::uint32_t Spi::read_reg(std::uint32_t offset, const Access& a) {
  switch (offset) {
    case Sr::kOffset: {
      // Taken before the flags change, so the read that completes the OVR sequence still returns
      // OVR = 1.
      const std::uint32_t v = status();
      // OVR goes away after a DR read followed by an SR read; this is the second step.
      if (s_.ovr_clear_armed) s_.ovr = false;
      s_.ovr_clear_armed = false;
      // MODF needs an SR read followed by a CR1 write; this is the first step, and write_cr1 does
      // the second.
      s_.modf_clear_armed = s_.modf;
      update_irq();
      return v;
    }
    case Dr::kOffset: {
      if (a.lane != 0) {
        guest_error(strprintf("DR read at offset 0x%02x: access DR at its base", Dr::kOffset + a.lane));
        return 0;
      }
      // Data packing: a byte read pops one frame, a half-word (or word) read pops two.
      const std::size_t n = a.size == 1 ? 1 : 2;
      std::uint32_t v = 0;
      if (s_.rx.empty()) warn_once("rxempty", "DR read with the RX FIFO empty: reads 0");
      // The oldest frame lands in the low byte: 0x12 then 0x34 in the FIFO read as 0x3412. If just
      // 0x12 is there, a half-word read gives 0x0012.
      for (std::size_t i = 0; i < n && !s_.rx.empty(); ++i) {
        v |= static_cast<std::uint32_t>(s_.rx.front()) << (8 * i);
        s_.rx.pop_front();
      }
      if (s_.ovr) s_.ovr_clear_armed = true;
      update_irq();
      return v;
    }
    default: return reg(offset);
  }
}

std::uint32_t Spi::peek_reg(std::uint32_t offset, const Access& a) {
  if (offset == Sr::kOffset) return status();  // without arming the OVR/MODF clear
  if (offset != Dr::kOffset) return reg(offset);
  // The frames a read of this width would pop, left in the FIFO.
  const std::size_t n = a.size == 1 ? 1 : 2;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n && i < s_.rx.size(); ++i) v |= static_cast<std::uint32_t>(s_.rx[i]) << (8 * i);
  return v;
}

void Spi::write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) {
  switch (offset) {
    case Cr1::kOffset: write_cr1(value, a); break;
    case Cr2::kOffset: {
      store(Cr2::kOffset, value, a);
      const std::uint32_t cr2 = reg<Cr2>();
      // Values 0 to 2 are replaced by 7 in the register. Other lengths stay readable as written,
      // but they are only reported: the transfer still shifts 8 bits.
      if (Cr2::DS.get(cr2) < 3) {
        guest_error(strprintf("CR2.DS = %u is not allowed: frames stay 8 bits", Cr2::DS.get(cr2)));
        reg<Cr2>() = Cr2::DS.with(cr2, 7);
      } else if (field(Cr2::DS) != 7) {
        unimplemented("frame sizes other than 8 bits (CR2.DS)");
      }
      break;
    }
    case Dr::kOffset: {
      if (a.lane != 0) {
        guest_error(strprintf("DR write at offset 0x%02x: access DR at its base", Dr::kOffset + a.lane));
        break;
      }
      // Data packing: a byte write pushes one frame, a half-word (or word) write pushes two.
      push_tx(static_cast<std::uint8_t>(value));
      // The low byte goes first, so 0x3412 sends 0x12 and then 0x34, matching the order in which
      // read_reg unpacks.
      if (a.size != 1) push_tx(static_cast<std::uint8_t>(value >> 8));
      try_start();
      break;
    }
    case Sr::kOffset:
      // Only CRCERR is cleared by writing 0; CRC is not modelled, so nothing changes.
      break;
    case Crcpr::kOffset: store(Crcpr::kOffset, value, a); break;
    default: warn_once(strprintf("ro%x", offset), strprintf("write to read-only %s", reg_name(offset))); break;
  }
  update_irq();
}

// Builds the new value in v and checks it against the old one before storing it, because the rules
// depend on whether SPE was set, stays set or is being cleared.
void Spi::write_cr1(std::uint32_t value, const Access& a) {
  const std::uint32_t old = reg<Cr1>();
  std::uint32_t v = merged<Cr1>(value, a);
  // Done before the mode fault check below, so a write that still has SSM = 1 and SSI = 0 on an
  // enabled master sets MODF again.
  if (s_.modf && s_.modf_clear_armed) s_.modf = false;
  s_.modf_clear_armed = false;
  const std::uint32_t frame_bits =
      Cr1::CPHA.mask() | Cr1::CPOL.mask() | Cr1::MSTR.mask() | Cr1::BR.mask() | Cr1::LSBFIRST.mask();
  if (Cr1::SPE.in(old) && Cr1::SPE.in(v) && ((v ^ old) & frame_bits))
    guest_error(strprintf("CR1 0x%04x -> 0x%04x changes BR/CPOL/CPHA/MSTR/LSBFIRST while SPE = 1", old, v));
  // Only reported: the scheduled byte still ends normally and queued bytes stay in tx until SPE is
  // set again.
  if (Cr1::SPE.in(old) && !Cr1::SPE.in(v) && (s_.busy || !s_.tx.empty()))
    guest_error("SPI disabled (SPE = 0) while a transfer is in progress or queued; wait FTLVL = 0 and BSY = 0");
  // A master whose NSS input reads low loses mastership (mode fault).
  if (Cr1::MSTR.in(v) && Cr1::SSM.in(v) && !Cr1::SSI.in(v) && Cr1::SPE.in(v)) {
    guest_error("mode fault: master with SSM = 1 and SSI = 0 (NSS low); MSTR and SPE cleared");
    v &= ~(Cr1::MSTR.mask() | Cr1::SPE.mask());
    s_.modf = true;
  }
  reg<Cr1>() = v;
  // Tests v after a mode fault has cleared SPE, so a faulted write is not reported as slave mode
  // too.
  if (Cr1::SPE.in(v) && !Cr1::SPE.in(old)) {
    if (!Cr1::MSTR.in(v)) unimplemented("slave mode (SPE = 1 with MSTR = 0): nothing is transferred");
  }
  // Bytes written to DR while SPE was 0 begin here.
  try_start();
}

void Spi::push_tx(std::uint8_t byte) {
  if (s_.tx.size() >= kFifoBytes) {
    guest_error(strprintf("DR written with the TX FIFO full: 0x%02x lost (wait for TXE)", byte));
    return;
  }
  s_.tx.push_back(byte);
}

// Stalling holds back the next byte only; one already shifting runs to its end.
void Spi::set_stalled(bool stalled) {
  s_.stalled = stalled;
  if (!s_.stalled) try_start();
}

// Starts at most one byte, and does nothing unless every condition holds, so callers may call it
// after any change that could allow a start. The busy test keeps a single byte event pending at a
// time.
void Spi::try_start() {
  const std::uint32_t cr1 = reg<Cr1>();
  if (s_.stalled || s_.busy || s_.tx.empty() || !Cr1::SPE.in(cr1) || !Cr1::MSTR.in(cr1)) return;
  const std::uint64_t hz = sck_hz();
  if (hz == 0) {
    warn_once("noclk", "transfer queued but PCLK2 is not running: it starts when the clock does");
    return;
  }
  s_.shifting = SpiByte{};
  // The settings are copied per byte, so a later change of CR1 or of the clock applies from the
  // next byte on.
  s_.shifting.start = sched_.now();
  s_.shifting.sck_hz = hz;
  s_.shifting.bit_period = cycles_to_picos(1, hz);
  s_.shifting.cpol = Cr1::CPOL.in(cr1);
  s_.shifting.cpha = Cr1::CPHA.in(cr1);
  s_.shifting.lsb_first = Cr1::LSBFIRST.in(cr1);
  s_.shifting.mosi = s_.tx.front();
  s_.tx.pop_front();
  s_.busy = true;
  const Picos byte_time = cycles_to_picos(8, hz);
  s_.byte_due = sched_.now() + byte_time;
  byte_event_ = sched_.after(byte_time, [this] { end_of_byte(); });
}

void Spi::clock_changed() { try_start(); }

void Spi::end_of_byte() {
  s_.byte_due.reset();
  // Selected devices are combined with AND, starting from all ones: 0xF0 and 0x3C together read as
  // 0x30, and a lone device gives its own byte. With none selected the idle value is used.
  std::uint8_t miso = 0xFF;
  bool any = false;
  for (SpiDevice* d : devices_) {
    if (!d->selected()) continue;
    miso &= d->exchange(s_.shifting);
    any = true;
  }
  s_.shifting.miso = any ? miso : idle_miso_;
  byte_shifted(s_.shifting);
  if (s_.rx.size() >= kFifoBytes) {
    // The new byte is lost and the older ones stay. The error is reported once per overrun, until
    // the guest clears OVR.
    if (!s_.ovr) guest_error(strprintf("RX FIFO overrun: received 0x%02x lost (read DR sooner)", s_.shifting.miso));
    s_.ovr = true;
  } else {
    s_.rx.push_back(s_.shifting.miso);
  }
  // Must come before try_start, which returns at once while busy is set. update_irq comes last so
  // that it sees the TX level after the next byte has been taken.
  s_.busy = false;
  try_start();
  update_irq();
}

void Spi::update_irq() {
  const std::uint32_t cr2 = reg<Cr2>(), sr = status();
  const bool level = (Cr2::TXEIE.in(cr2) && Sr::TXE.in(sr)) || (Cr2::RXNEIE.in(cr2) && Sr::RXNE.in(sr)) ||
                     (Cr2::ERRIE.in(cr2) && (Sr::OVR.in(sr) || Sr::MODF.in(sr)));
  // Only changes of level are passed on, so calling this after every access costs no repeated
  // signals.
  if (level != s_.irq_level) {
    s_.irq_level = level;
    irq_.set_irq_level(kIrq, level);
  }
}

void Spi::snapshot(StateIo& io) {
  state_io_registers(io, *this);
  SIM_STATE_FIELDS(io, s_, tx, rx, busy, shifting, byte_due, ovr, modf, ovr_clear_armed, modf_clear_armed, irq_level,
                   stalled);
  io.times(s_.byte_due);
  // The callback has to match the one in try_start, since it finishes the byte described by
  // shifting.
  io.event(sched_, byte_event_, [this] { end_of_byte(); });
}

}  // namespace sim
