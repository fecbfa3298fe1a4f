#include "mcu/adc.h"

namespace sim {
namespace {

// ---- Register map (RM0394 section 16.7) ------------------------------------------------------
enum : std::uint32_t {
  ISR = 0x00, IER = 0x04, CR = 0x08, CFGR = 0x0C, CFGR2 = 0x10, SMPR1 = 0x14, SMPR2 = 0x18,
  TR1 = 0x20, TR2 = 0x24, TR3 = 0x28, SQR1 = 0x30, SQR2 = 0x34, SQR3 = 0x38, SQR4 = 0x3C, DR = 0x40,
  JSQR = 0x4C, OFR1 = 0x60, OFR2 = 0x64, OFR3 = 0x68, OFR4 = 0x6C, JDR1 = 0x80, JDR2 = 0x84, JDR3 = 0x88,
  JDR4 = 0x8C, AWD2CR = 0xA0, AWD3CR = 0xA4, DIFSEL = 0xB0, CALFACT = 0xB4,
  // Common block (ADC1 is the only converter of this part).
  CSR = 0x300, CCR = 0x308, CDR = 0x30C,
};

constexpr RegDef kRegs[] = {
    {ISR, "ISR", 0, 0},
    {IER, "IER", 0, 0x0000'07FF},
    {CR, "CR", 0x2000'0000, 0},  // DEEPPWD; every bit has its own rule
    {CFGR, "CFGR", 0x8000'0000, 0xFFFF'7FFF},  // JQDIS; bit 15 reserved on L4x2
    {CFGR2, "CFGR2", 0, 0x0000'07FF},
    {SMPR1, "SMPR1", 0, 0xBFFF'FFFF},
    {SMPR2, "SMPR2", 0, 0x07FF'FFFF},
    {TR1, "TR1", 0x0FFF'0000, 0x0FFF'0FFF},
    {TR2, "TR2", 0x00FF'0000, 0x00FF'00FF},
    {TR3, "TR3", 0x00FF'0000, 0x00FF'00FF},
    {SQR1, "SQR1", 0, 0x1F7D'F7CF},
    {SQR2, "SQR2", 0, 0x1F7D'F7DF},
    {SQR3, "SQR3", 0, 0x1F7D'F7DF},
    {SQR4, "SQR4", 0, 0x0000'07DF},
    {DR, "DR", 0, 0},
    {JSQR, "JSQR", 0, 0x7DF7'DFFF},
    {OFR1, "OFR1", 0, 0xFC00'0FFF}, {OFR2, "OFR2", 0, 0xFC00'0FFF},
    {OFR3, "OFR3", 0, 0xFC00'0FFF}, {OFR4, "OFR4", 0, 0xFC00'0FFF},
    {JDR1, "JDR1", 0, 0}, {JDR2, "JDR2", 0, 0}, {JDR3, "JDR3", 0, 0}, {JDR4, "JDR4", 0, 0},
    {AWD2CR, "AWD2CR", 0, 0x0007'FFFF},
    {AWD3CR, "AWD3CR", 0, 0x0007'FFFF},
    {DIFSEL, "DIFSEL", 0, 0x0000'FFFE},  // channels 0 and 16..18 are single-ended only
    {CALFACT, "CALFACT", 0, 0x007F'007F},
    {CSR, "CSR", 0, 0},
    {CCR, "CCR", 0, 0x01FF'EF1F},
    {CDR, "CDR", 0, 0},
};

// ISR / IER
constexpr Field ADRDY = bit(0), EOSMP = bit(1), EOC = bit(2), EOS = bit(3), OVR = bit(4);
constexpr std::uint32_t kIsrFlags = 0x7FF;
// CR
constexpr Field ADEN = bit(0), ADDIS = bit(1), ADSTART = bit(2), JADSTART = bit(3), ADSTP = bit(4),
                JADSTP = bit(5), ADVREGEN = bit(28), DEEPPWD = bit(29), ADCALDIF = bit(30), ADCAL = bit(31);
// CFGR
constexpr Field DMAEN = bit(0), RES{3, 2}, ALIGN = bit(5), EXTEN{10, 2}, OVRMOD = bit(12), CONT = bit(13),
                AUTDLY = bit(14), DISCEN = bit(16), DISCNUM{17, 3}, AWD1EN = bit(23), JAWD1EN = bit(24),
                JAUTO = bit(25);
// CFGR2
constexpr Field ROVSE = bit(0), JOVSE = bit(1);
// SMPR1
constexpr Field SMPPLUS = bit(31);
// SQR1
constexpr Field SQ_L{0, 4};
// OFRy
constexpr Field OFFSET{0, 12}, OFFSET_CH{26, 5}, OFFSET_EN = bit(31);
// CALFACT
constexpr Field CALFACT_S{0, 7}, CALFACT_D{16, 7};
// CCR
constexpr Field CKMODE{16, 2}, PRESC{18, 4};

// Sampling times in half ADC clock cycles for SMP codes 0..7 (2.5 .. 640.5 cycles).
constexpr unsigned kSampleHalfCycles[8] = {5, 13, 25, 49, 95, 185, 495, 1281};
// Successive approximation in half cycles for RES 12, 10, 8, 6 bit.
constexpr unsigned kConvHalfCycles[4] = {25, 21, 17, 13};
constexpr unsigned kPrescDiv[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};
constexpr std::uint64_t kMaxAdcHz = 80'000'000;

}  // namespace

Adc::Adc(Scheduler& sched, Diagnostics& diag, IrqLines& irq, const Rcc& rcc)
    : RegisterBlock("ADC1", diag, kRegs), sched_(sched), irq_(irq), rcc_(rcc) {
  reset();
}

void Adc::reset() {
  for (auto id : {regulator_event_, ready_event_, cal_event_, conv_event_}) sched_.cancel(id);
  reset_table();
  regulator_ready_ = false;
  ready_ = false;
  converting_ = false;
  cal_waiting_ = conv_waiting_ = false;
  pos_ = 0;
  burst_left_ = 0;
  update_irq();
}

// The converter runs on its clock: what was started without one goes on once it runs.
void Adc::clock_changed() {
  if (adc_clock_hz() == 0) return;
  schedule_ready();
  if (cal_waiting_ && ADCAL.in(reg(CR))) {
    cal_waiting_ = false;
    schedule_calibration_end();
  }
  if (conv_waiting_ && ADSTART.in(reg(CR)) && !converting_) {
    conv_waiting_ = false;
    start_conversion();
  }
}

void Adc::set_channel_source(unsigned channel, std::function<std::uint16_t()> counts12) {
  if (channel < kChannels) sources_[channel] = std::move(counts12);
}

std::uint64_t Adc::adc_clock_hz() const {
  const std::uint32_t ccr = reg(CCR);
  const unsigned mode = CKMODE.get(ccr);
  if (mode == 0) {
    const unsigned presc = PRESC.get(ccr);
    return rcc_.adc_kernel_hz() / kPrescDiv[presc < 12 ? presc : 11];
  }
  return rcc_.hclk_hz() / (mode == 1 ? 1 : mode == 2 ? 2 : 4);
}

unsigned Adc::sample_half_cycles(unsigned channel) const {
  const std::uint32_t smpr = channel < 10 ? reg(SMPR1) : reg(SMPR2);
  const unsigned code = Field{3 * (channel % 10), 3}.get(smpr);
  if (code == 0 && SMPPLUS.in(reg(SMPR1))) return 7;  // 3.5 cycles
  return kSampleHalfCycles[code];
}

unsigned Adc::conversion_half_cycles() const { return kConvHalfCycles[RES.get(reg(CFGR))]; }

Picos Adc::conversion_time(unsigned channel) const {
  const std::uint64_t hz = adc_clock_hz();
  return cycles_to_picos(sample_half_cycles(channel) + conversion_half_cycles(), 2 * hz);
}

unsigned Adc::sequence_length() const { return SQ_L.get(reg(SQR1)) + 1; }

unsigned Adc::sequence_channel(unsigned pos) const {
  // SQ1..SQ4 in SQR1 (from bit 6), SQ5..9 in SQR2, SQ10..14 in SQR3, SQ15..16 in SQR4, 6 bits apart.
  const std::uint32_t n = pos + 1;
  std::uint32_t r = 0;
  unsigned slot = 0;
  if (n <= 4) { r = reg(SQR1); slot = n; }
  else if (n <= 9) { r = reg(SQR2); slot = n - 5; }
  else if (n <= 14) { r = reg(SQR3); slot = n - 10; }
  else { r = reg(SQR4); slot = n - 15; }
  return Field{6 * slot, 5}.get(r);
}

// ---- Register access ---------------------------------------------------------------------------

std::uint32_t Adc::read_reg(std::uint32_t offset, const Access&) {
  switch (offset) {
    case DR: {
      const std::uint32_t v = reg(DR);
      reg(ISR) &= ~EOC.mask();  // reading the data clears EOC
      update_irq();
      return v;
    }
    case CSR: return reg(ISR) & kIsrFlags;  // master flags; no slave converter
    default: return reg(offset);
  }
}

void Adc::write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) {
  const bool running = ADSTART.in(reg(CR));
  switch (offset) {
    case ISR: reg(ISR) &= ~(value & a.mask & kIsrFlags); break;
    case CR: write_cr(value, a); break;
    case CFGR: case CFGR2: case SMPR1: case SMPR2: case SQR1: case SQR2: case SQR3: case SQR4:
    case OFR1: case OFR2: case OFR3: case OFR4: case DIFSEL: {
      const std::uint32_t old = reg(offset);
      store(offset, value, a);
      if (reg(offset) != old && running)
        guest_error(strprintf("%s changed (0x%08x -> 0x%08x) while regular conversions run (ADSTART = 1)",
                              reg_name(offset), old, reg(offset)));
      if (offset == DIFSEL && reg(offset) != old && ADEN.in(reg(CR)))
        guest_error("DIFSEL changed while the ADC is enabled");
      check_unmodelled_features();
      break;
    }
    case CCR: {
      const std::uint32_t old = reg(CCR);
      store(CCR, value, a);
      const std::uint32_t clock_bits = CKMODE.mask() | PRESC.mask();
      if (((reg(CCR) ^ old) & clock_bits) && ADEN.in(reg(CR)))
        guest_error("CCR.CKMODE/PRESC changed while the ADC is enabled");
      if (PRESC.get(reg(CCR)) > 11) guest_error(strprintf("CCR.PRESC = %u is reserved", PRESC.get(reg(CCR))));
      if (CKMODE.get(reg(CCR)) == 1 && rcc_.ahb_divider() != 1)
        guest_error("CCR.CKMODE = 1 (HCLK/1) needs the AHB prescaler at 1");
      break;
    }
    case DR: case JDR1: case JDR2: case JDR3: case JDR4: case CSR: case CDR:
      warn_once(strprintf("ro%x", offset), strprintf("write to read-only %s", reg_name(offset)));
      break;
    case JSQR: store(offset, value, a); unimplemented("injected conversions"); break;
    case CALFACT:
      if (!ADEN.in(reg(CR)) || ADSTART.in(reg(CR)))
        guest_error("CALFACT written while the ADC is not enabled and idle; ignored");
      else
        store(offset, value, a);
      break;
    default: store(offset, value, a); break;
  }
  update_irq();
}

void Adc::write_cr(std::uint32_t value, const Access& a) {
  const std::uint32_t v = value & a.mask;
  std::uint32_t cr = reg(CR);
  const bool idle = (cr & (ADEN.mask() | ADDIS.mask() | ADSTART.mask() | JADSTART.mask() | ADSTP.mask() |
                           JADSTP.mask() | ADCAL.mask())) == 0;

  // Regulator and calibration mode bits: plain bits, writable only while the ADC is off.
  const std::uint32_t plain = (ADVREGEN.mask() | DEEPPWD.mask() | ADCALDIF.mask()) & a.mask;
  if ((cr ^ v) & plain) {
    if (!idle) {
      guest_error(strprintf("CR write 0x%08x changes DEEPPWD/ADVREGEN/ADCALDIF while the ADC is not disabled", value));
    } else {
      cr = (cr & ~plain) | (v & plain);
      if (ADVREGEN.in(cr) && DEEPPWD.in(cr))
        guest_error("CR.ADVREGEN set while CR.DEEPPWD = 1: the regulator stays off");
      const bool on = ADVREGEN.in(cr) && !DEEPPWD.in(cr);
      const bool was_on = ADVREGEN.in(reg(CR)) && !DEEPPWD.in(reg(CR));
      if (on && !was_on) {
        regulator_ready_at_ = sched_.now() + kRegulatorStartup;
        regulator_event_ = sched_.after(kRegulatorStartup, [this] {
          regulator_ready_ = true;
          schedule_ready();
        });
      } else if (!on && was_on) {
        sched_.cancel(regulator_event_);
        regulator_ready_ = false;
      }
    }
  }
  reg(CR) = cr;

  // The others are set by software and cleared by the ADC; writing 0 does nothing.
  if (ADCAL.in(v) && !ADCAL.in(cr)) {
    if (ADEN.in(cr)) guest_error("CR.ADCAL set while ADEN = 1; ignored");
    else start_calibration();
  }
  if (ADEN.in(v) && !ADEN.in(cr)) {
    if (ADCAL.in(reg(CR))) {
      guest_error("CR.ADEN set during calibration; ignored");
    } else {
      if (DEEPPWD.in(cr)) guest_error("CR.ADEN set while the ADC is in deep power-down (DEEPPWD = 1): ADRDY never sets");
      else if (!ADVREGEN.in(cr)) guest_error("CR.ADEN set with the regulator off (ADVREGEN = 0): ADRDY never sets");
      else if (!regulator_ready_)
        guest_error(strprintf("CR.ADEN set %.3f us after ADVREGEN, before the regulator start-up time (%.0f us)",
                              (static_cast<double>(sched_.now() + kRegulatorStartup - regulator_ready_at_)) / 1e6,
                              static_cast<double>(kRegulatorStartup) / 1e6));
      reg(CR) |= ADEN.mask();
      schedule_ready();
    }
  }
  if (ADDIS.in(v)) {
    if (!ADEN.in(reg(CR))) {
      // Nothing to disable: ignored, as on the chip.
    } else if (ADSTART.in(reg(CR)) || JADSTART.in(reg(CR))) {
      guest_error("CR.ADDIS set while conversions run (stop them with ADSTP first); ignored");
    } else {
      sched_.cancel(ready_event_);
      ready_ = false;
      reg(CR) &= ~(ADEN.mask() | ADDIS.mask());
    }
  }
  if (ADSTART.in(v) && !ADSTART.in(reg(CR))) {
    if (!ADEN.in(reg(CR)) || !ready_) {
      guest_error("CR.ADSTART set while the ADC is not enabled and ready (ADEN/ADRDY); ignored");
    } else if (ADDIS.in(reg(CR))) {
      guest_error("CR.ADSTART set while ADDIS is pending; ignored");
    } else {
      reg(CR) |= ADSTART.mask();
      if (EXTEN.get(reg(CFGR)) != 0) {
        unimplemented("hardware triggers (CFGR.EXTEN != 0): conversions wait for a trigger that never comes");
      } else {
        if (CONT.in(reg(CFGR)) && DISCEN.in(reg(CFGR)))
          guest_error("CFGR.CONT and CFGR.DISCEN both set (not allowed); converting as CONT");
        if (!DISCEN.in(reg(CFGR))) pos_ = 0;
        burst_left_ = DISCNUM.get(reg(CFGR)) + 1;
        check_unmodelled_features();
        start_conversion();
      }
    }
  }
  if (ADSTP.in(v) && ADSTART.in(reg(CR))) stop_conversions();
  if ((JADSTART.in(v) || JADSTP.in(v)) && ADEN.in(reg(CR))) unimplemented("injected conversions");
}

void Adc::schedule_ready() {
  const std::uint32_t cr = reg(CR);
  if (!ADEN.in(cr) || ready_ || !regulator_ready_ || sched_.pending(ready_event_)) return;
  if (adc_clock_hz() == 0) {
    guest_error("ADC enabled with no ADC clock (CCR.CKMODE / RCC CCIPR.ADCSEL): ADRDY waits for the clock");
    return;
  }
  ready_event_ = sched_.after(kEnableTime, [this] {
    if (!ADEN.in(reg(CR))) return;
    ready_ = true;
    reg(ISR) |= ADRDY.mask();
    update_irq();
  });
}

void Adc::start_calibration() {
  if (!regulator_ready_) {
    guest_error("CR.ADCAL set before the regulator is ready: calibration never ends");
    reg(CR) |= ADCAL.mask();
    return;
  }
  reg(CR) |= ADCAL.mask();
  if (adc_clock_hz() == 0) {
    guest_error("CR.ADCAL set with no ADC clock: calibration waits for the clock");
    cal_waiting_ = true;
    return;
  }
  schedule_calibration_end();
}

void Adc::schedule_calibration_end() {
  cal_event_ = sched_.after(cycles_to_picos(kCalibrationCycles, adc_clock_hz()), [this] {
    const bool diff = ADCALDIF.in(reg(CR));
    reg(CALFACT) = diff ? CALFACT_D.with(reg(CALFACT), kCalibrationFactor) : CALFACT_S.with(reg(CALFACT), kCalibrationFactor);
    reg(CR) &= ~ADCAL.mask();
  });
}

void Adc::check_unmodelled_features() {
  const std::uint32_t cfgr = reg(CFGR);
  if (DMAEN.in(cfgr)) unimplemented("DMA requests (CFGR.DMAEN)");
  if (AUTDLY.in(cfgr)) unimplemented("delayed conversion (CFGR.AUTDLY)");
  if (AWD1EN.in(cfgr) || JAWD1EN.in(cfgr) || reg(AWD2CR) || reg(AWD3CR)) unimplemented("analog watchdogs");
  if (JAUTO.in(cfgr)) unimplemented("injected conversions (CFGR.JAUTO)");
  if (ROVSE.in(reg(CFGR2)) || JOVSE.in(reg(CFGR2))) unimplemented("oversampling (CFGR2.ROVSE/JOVSE)");
}

// ---- Conversions -------------------------------------------------------------------------------

void Adc::start_conversion() {
  channel_ = sequence_channel(pos_);
  if (channel_ >= kChannels) {
    guest_error(strprintf("regular sequence rank %u selects channel %u (0..18 exist); converting 0", pos_ + 1, channel_));
    channel_ = 0;
  }
  if ((reg(DIFSEL) >> channel_) & 1u) unimplemented("differential inputs (DIFSEL)");
  const std::uint64_t hz = adc_clock_hz();
  if (hz == 0) {
    guest_error("conversion started with no ADC clock (CCR.CKMODE / RCC CCIPR.ADCSEL): it waits for the clock");
    converting_ = false;
    conv_waiting_ = true;
    return;
  }
  if (hz > kMaxAdcHz)
    warn_once("fast", strprintf("ADC clock %llu Hz is above 80 MHz", static_cast<unsigned long long>(hz)),
              Category::OutOfDatasheet);
  converting_ = true;
  const unsigned sample_half = sample_half_cycles(channel_);
  conv_end_ = sched_.now() + cycles_to_picos(sample_half + conversion_half_cycles(), 2 * hz);
  conv_event_ = sched_.after(cycles_to_picos(sample_half, 2 * hz), [this] { sample(); });
}

void Adc::sample() {
  if (sources_[channel_]) {
    sampled_ = static_cast<std::uint16_t>(sources_[channel_]() & 0x0FFF);
  } else {
    sampled_ = 0;
    warn_once(strprintf("nosrc%u", channel_), strprintf("channel %u converted with nothing connected: reads 0", channel_));
  }
  reg(ISR) |= EOSMP.mask();
  update_irq();
  conv_event_ = sched_.at(conv_end_, [this] { finish_conversion(); });
}

std::uint32_t Adc::format_result(unsigned channel, std::uint16_t counts12) const {
  const unsigned res = RES.get(reg(CFGR));
  std::int32_t value = counts12 >> (2 * res);
  bool is_signed = false;
  for (std::uint32_t ofr : {OFR1, OFR2, OFR3, OFR4}) {
    const std::uint32_t r = reg(ofr);
    if (OFFSET_EN.in(r) && OFFSET_CH.get(r) == channel) {
      // The offset is given at 12-bit scale; lower resolutions drop its low bits.
      value -= static_cast<std::int32_t>(OFFSET.get(r) >> (2 * res));
      is_signed = true;
    }
  }
  const unsigned bits = 12 - 2 * res;
  if (ALIGN.in(reg(CFGR))) {
    // Left alignment: on the half-word, except 6-bit data which is aligned on the byte.
    const unsigned shift = (res == 3 ? 8 : 16) - bits - (is_signed ? 1 : 0);
    return static_cast<std::uint32_t>(value * (1 << shift)) & 0xFFFFu;
  }
  return static_cast<std::uint32_t>(value) & (is_signed ? 0xFFFFu : ((1u << bits) - 1));
}

void Adc::finish_conversion() {
  converting_ = false;
  const std::uint32_t result = format_result(channel_, sampled_);
  if (EOC.in(reg(ISR))) {
    reg(ISR) |= OVR.mask();
    if (OVRMOD.in(reg(CFGR))) reg(DR) = result;  // OVRMOD = 0 keeps the unread data
  } else {
    reg(DR) = result;
  }
  reg(ISR) |= EOC.mask();
  const bool last = pos_ + 1 >= sequence_length();
  pos_ = last ? 0 : pos_ + 1;
  if (last) reg(ISR) |= EOS.mask();
  const std::uint32_t cfgr = reg(CFGR);
  bool more = false;
  if (DISCEN.in(cfgr) && !CONT.in(cfgr)) {
    more = --burst_left_ > 0 && !last;
  } else {
    more = !last || CONT.in(cfgr);
  }
  if (more) start_conversion();
  else reg(CR) &= ~ADSTART.mask();
  update_irq();
}

void Adc::stop_conversions() {
  sched_.cancel(conv_event_);
  converting_ = false;
  conv_waiting_ = false;
  pos_ = 0;
  reg(CR) &= ~(ADSTART.mask() | ADSTP.mask());
}

void Adc::update_irq() {
  const bool level = (reg(ISR) & reg(IER) & kIsrFlags) != 0;
  if (level != irq_level_) {
    irq_level_ = level;
    irq_.set_irq_level(kIrq, level);
  }
}

}  // namespace sim
