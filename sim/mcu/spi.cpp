#include "mcu/spi.h"

namespace sim {
namespace {

// ---- Register map (RM0394 section 39.6) ------------------------------------------------------
// 16-bit registers; the upper half-word of each slot is reserved.
enum : std::uint32_t { CR1 = 0x00, CR2 = 0x04, SR = 0x08, DR = 0x0C, CRCPR = 0x10, RXCRCR = 0x14, TXCRCR = 0x18 };

constexpr RegDef kRegs[] = {
    {CR1, "CR1", 0x0000, 0xFFFF},
    {CR2, "CR2", 0x0700, 0x7FFF},  // DS = 8 bit
    {SR, "SR", 0x0002, 0},         // TXE (the model builds SR from its state)
    {DR, "DR", 0x0000, 0},
    {CRCPR, "CRCPR", 0x0007, 0xFFFF},
    {RXCRCR, "RXCRCR", 0, 0},
    {TXCRCR, "TXCRCR", 0, 0},
};

// CR1
constexpr Field CPHA = bit(0), CPOL = bit(1), MSTR = bit(2), BR{3, 3}, SPE = bit(6), LSBFIRST = bit(7),
                SSI = bit(8), SSM = bit(9), RXONLY = bit(10), CRCEN = bit(13), BIDIMODE = bit(15);
// CR2
constexpr Field TXEIE = bit(7), RXNEIE = bit(6), ERRIE = bit(5), FRF = bit(4), DS{8, 4}, FRXTH = bit(12);
constexpr Field RXDMAEN = bit(0), TXDMAEN = bit(1);
// SR
constexpr Field RXNE = bit(0), TXE = bit(1), MODF = bit(5), OVR = bit(6), BSY = bit(7), FRLVL{9, 2}, FTLVL{11, 2};

// FIFO level code: empty, 1/4, 1/2, full (3 or 4 bytes).
constexpr std::uint32_t level_code(std::size_t bytes) { return bytes >= 3 ? 3 : static_cast<std::uint32_t>(bytes); }

}  // namespace

Spi::Spi(Scheduler& sched, Diagnostics& diag, IrqLines& irq, const Rcc& rcc)
    : RegisterBlock("SPI1", diag, kRegs), sched_(sched), irq_(irq), rcc_(rcc) {
  reset();
}

void Spi::reset() {
  sched_.cancel(byte_event_);
  reset_table();
  tx_.clear();
  rx_.clear();
  busy_ = false;
  ovr_ = modf_ = false;
  ovr_clear_armed_ = modf_clear_armed_ = false;
  update_irq();
}

std::uint64_t Spi::sck_hz() const { return rcc_.pclk2_hz() >> (BR.get(reg(CR1)) + 1); }

std::uint32_t Spi::status() const {
  const bool rx_ready = rx_.size() >= (FRXTH.in(reg(CR2)) ? 1u : 2u);
  return RXNE.put(rx_ready) | TXE.put(tx_.size() <= kFifoBytes / 2) | MODF.put(modf_) | OVR.put(ovr_) |
         BSY.put(busy_) | FRLVL.put(level_code(rx_.size())) | FTLVL.put(level_code(tx_.size()));
}

std::uint32_t Spi::read_reg(std::uint32_t offset, const Access& a) {
  switch (offset) {
    case SR: {
      const std::uint32_t v = status();
      if (ovr_clear_armed_) ovr_ = false;
      ovr_clear_armed_ = false;
      modf_clear_armed_ = modf_;
      update_irq();
      return v;
    }
    case DR: {
      if (a.lane != 0) {
        guest_error(strprintf("DR read at offset 0x%02x: access DR at its base", DR + a.lane));
        return 0;
      }
      // Data packing: a byte read pops one frame, a half-word (or word) read pops two.
      const std::size_t n = a.size == 1 ? 1 : 2;
      std::uint32_t v = 0;
      if (rx_.empty()) warn_once("rxempty", "DR read with the RX FIFO empty: reads 0");
      for (std::size_t i = 0; i < n && !rx_.empty(); ++i) {
        v |= static_cast<std::uint32_t>(rx_.front()) << (8 * i);
        rx_.pop_front();
      }
      if (ovr_) ovr_clear_armed_ = true;
      update_irq();
      return v;
    }
    default: return reg(offset);
  }
}

void Spi::write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) {
  switch (offset) {
    case CR1: write_cr1(value, a); break;
    case CR2: {
      store(CR2, value, a);
      const std::uint32_t cr2 = reg(CR2);
      if (DS.get(cr2) < 3) {
        guest_error(strprintf("CR2.DS = %u is not allowed: frames stay 8 bits", DS.get(cr2)));
        reg(CR2) = DS.with(cr2, 7);
      } else if (DS.get(reg(CR2)) != 7) {
        unimplemented("frame sizes other than 8 bits (CR2.DS)");
      }
      if (FRF.in(cr2)) unimplemented("TI frame format (CR2.FRF)");
      if (RXDMAEN.in(cr2) || TXDMAEN.in(cr2)) unimplemented("DMA requests (CR2.RXDMAEN/TXDMAEN)");
      break;
    }
    case DR: {
      if (a.lane != 0) {
        guest_error(strprintf("DR write at offset 0x%02x: access DR at its base", DR + a.lane));
        break;
      }
      // Data packing: a byte write pushes one frame, a half-word (or word) write pushes two.
      push_tx(static_cast<std::uint8_t>(value));
      if (a.size != 1) push_tx(static_cast<std::uint8_t>(value >> 8));
      try_start();
      break;
    }
    case SR:
      // Only CRCERR is cleared by writing 0; CRC is not modelled, so nothing changes.
      break;
    case CRCPR:
      store(CRCPR, value, a);
      break;
    default:
      warn_once(strprintf("ro%x", offset), strprintf("write to read-only %s", reg_name(offset)));
      break;
  }
  update_irq();
}

void Spi::write_cr1(std::uint32_t value, const Access& a) {
  const std::uint32_t old = reg(CR1);
  std::uint32_t v = a.merge(old, value, find(CR1)->writable);
  if (modf_ && modf_clear_armed_) modf_ = false;
  modf_clear_armed_ = false;
  const std::uint32_t frame_bits = CPHA.mask() | CPOL.mask() | MSTR.mask() | BR.mask() | LSBFIRST.mask();
  if (SPE.in(old) && SPE.in(v) && ((v ^ old) & frame_bits))
    guest_error(strprintf("CR1 0x%04x -> 0x%04x changes BR/CPOL/CPHA/MSTR/LSBFIRST while SPE = 1", old, v));
  if (SPE.in(old) && !SPE.in(v) && (busy_ || !tx_.empty()))
    guest_error("SPI disabled (SPE = 0) while a transfer is in progress or queued; wait FTLVL = 0 and BSY = 0");
  // A master whose NSS input reads low loses mastership (mode fault).
  if (MSTR.in(v) && SSM.in(v) && !SSI.in(v) && SPE.in(v)) {
    guest_error("mode fault: master with SSM = 1 and SSI = 0 (NSS low); MSTR and SPE cleared");
    v &= ~(MSTR.mask() | SPE.mask());
    modf_ = true;
  }
  reg(CR1) = v;
  if (SPE.in(v) && !SPE.in(old)) {
    if (!MSTR.in(v)) unimplemented("slave mode (SPE = 1 with MSTR = 0): nothing is transferred");
    if (RXONLY.in(v) || BIDIMODE.in(v)) unimplemented("receive-only and bidirectional modes");
    if (CRCEN.in(v)) unimplemented("hardware CRC (CR1.CRCEN)");
  }
  try_start();
}

void Spi::push_tx(std::uint8_t byte) {
  if (tx_.size() >= kFifoBytes) {
    guest_error(strprintf("DR written with the TX FIFO full: 0x%02x lost (wait for TXE)", byte));
    return;
  }
  tx_.push_back(byte);
}

void Spi::try_start() {
  const std::uint32_t cr1 = reg(CR1);
  if (busy_ || tx_.empty() || !SPE.in(cr1) || !MSTR.in(cr1)) return;
  const std::uint64_t hz = sck_hz();
  if (hz == 0) {
    warn_once("noclk", "transfer queued but PCLK2 is not running: it starts when the clock does");
    return;
  }
  shifting_ = SpiByte{};
  shifting_.start = sched_.now();
  shifting_.sck_hz = hz;
  shifting_.bit_period = cycles_to_picos(1, hz);
  shifting_.cpol = CPOL.in(cr1);
  shifting_.cpha = CPHA.in(cr1);
  shifting_.lsb_first = LSBFIRST.in(cr1);
  shifting_.mosi = tx_.front();
  tx_.pop_front();
  busy_ = true;
  byte_event_ = sched_.after(cycles_to_picos(8, hz), [this] { end_of_byte(); });
}

void Spi::clock_changed() { try_start(); }

void Spi::end_of_byte() {
  std::uint8_t miso = 0xFF;
  bool any = false;
  for (SpiDevice* d : devices_) {
    if (!d->selected()) continue;
    miso &= d->exchange(shifting_);
    any = true;
  }
  shifting_.miso = any ? miso : idle_miso_;
  for (auto& fn : observers_) fn(shifting_);
  if (rx_.size() >= kFifoBytes) {
    if (!ovr_) guest_error(strprintf("RX FIFO overrun: received 0x%02x lost (read DR sooner)", shifting_.miso));
    ovr_ = true;
  } else {
    rx_.push_back(shifting_.miso);
  }
  busy_ = false;
  try_start();
  update_irq();
}

void Spi::update_irq() {
  const std::uint32_t cr2 = reg(CR2), sr = status();
  const bool level = (TXEIE.in(cr2) && TXE.in(sr)) || (RXNEIE.in(cr2) && RXNE.in(sr)) ||
                     (ERRIE.in(cr2) && (OVR.in(sr) || MODF.in(sr)));
  if (level != irq_level_) {
    irq_level_ = level;
    irq_.set_irq_level(kIrq, level);
  }
}

}  // namespace sim
