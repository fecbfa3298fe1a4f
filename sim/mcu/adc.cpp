/*
 * Models the registers, timing and interrupt line of an STM32L4 ADC, regular conversions only.
 * Guest writes enter through write_reg(); those to CR go on to write_cr(), which starts the
 * regulator, calibration, enabling and conversions as scheduler events. A conversion runs from
 * start_conversion() through conversion_step() to sample(), then through conversion_step() again
 * to finish_conversion(), which starts the next rank or clears ADSTART. Each pending event has a
 * due time in s_ that must be set and cleared along with it. Changes to ISR or IER are followed by
 * update_irq().
 */
#include "mcu/adc.h"

namespace sim {
namespace {

// ---- Register map (RM0394 section 16.7) ------------------------------------------------------
struct Isr : Reg<Isr, 0x00> {  // write 1 to clear
  static constexpr char kName[] = "ISR";
  static constexpr auto ADRDY = bit(0, Acc::w1c), EOSMP = bit(1, Acc::w1c), EOC = bit(2, Acc::w1c),
                        EOS = bit(3, Acc::w1c), OVR = bit(4, Acc::w1c), JEOC = bit(5, Acc::w1c),
                        JEOS = bit(6, Acc::w1c), AWD1 = bit(7, Acc::w1c), AWD2 = bit(8, Acc::w1c),
                        AWD3 = bit(9, Acc::w1c), JQOVF = bit(10, Acc::w1c);
  static constexpr auto kFields = SIM_FIELDS(ADRDY, EOSMP, EOC, EOS, OVR, JEOC, JEOS, AWD1, AWD2, AWD3, JQOVF);
};
struct Ier : Reg<Ier, 0x04> {  // one enable per ISR flag, same positions
  static constexpr char kName[] = "IER";
  static constexpr auto IE = repeated<Ier, 11>(1);
  static constexpr auto kFields = SIM_FIELDS(IE);
};
// Start and stop bits are set by software and cleared by the ADC; the regulator and calibration
// mode bits change only while the ADC is off. Every bit has its own rule in write_cr().
struct Cr : Reg<Cr, 0x08, 0x2000'0000> {  // DEEPPWD
  static constexpr char kName[] = "CR";
  static constexpr auto ADEN = bit(0, Acc::w1s), ADDIS = bit(1, Acc::w1s), ADSTART = bit(2, Acc::w1s),
                        JADSTART = bit(3, Acc::w1s), ADSTP = bit(4, Acc::w1s), JADSTP = bit(5, Acc::w1s),
                        ADVREGEN = bit(28, Acc::model), DEEPPWD = bit(29, Acc::model), ADCALDIF = bit(30, Acc::model),
                        ADCAL = bit(31, Acc::w1s);
  static constexpr auto kFields =
      SIM_FIELDS(ADEN, ADDIS, ADSTART, JADSTART, ADSTP, JADSTP, ADVREGEN, DEEPPWD, ADCALDIF, ADCAL);
};
struct Cfgr : Reg<Cfgr, 0x0C, 0x8000'0000> {  // JQDIS; bit 15 reserved on L4x2
  static constexpr char kName[] = "CFGR";
  static constexpr auto DMAEN = bit(0, Acc::unimp, "DMAEN"), DMACFG = bit(1), DFSDMCFG = bit(2), RES = bits(4, 3),
                        ALIGN = bit(5), EXTSEL = bits(9, 6), EXTEN = bits(11, 10), OVRMOD = bit(12), CONT = bit(13),
                        AUTDLY = bit(14, Acc::unimp, "AUTDLY"), BIT15 = bit(15, Acc::rsvd), DISCEN = bit(16),
                        DISCNUM = bits(19, 17), JDISCEN = bit(20), JQM = bit(21), AWD1SGL = bit(22),
                        AWD1EN = bit(23, Acc::unimp, "AWD1EN"), JAWD1EN = bit(24, Acc::unimp, "JAWD1EN"),
                        JAUTO = bit(25, Acc::unimp, "JAUTO"), AWD1CH = bits(30, 26), JQDIS = bit(31);
  static constexpr auto kFields =
      SIM_FIELDS(DMAEN, DMACFG, DFSDMCFG, RES, ALIGN, EXTSEL, EXTEN, OVRMOD, CONT, AUTDLY, BIT15, DISCEN, DISCNUM,
                 JDISCEN, JQM, AWD1SGL, AWD1EN, JAWD1EN, JAUTO, AWD1CH, JQDIS);
};
struct Cfgr2 : Reg<Cfgr2, 0x10> {
  static constexpr char kName[] = "CFGR2";
  static constexpr auto ROVSE = bit(0, Acc::unimp, "ROVSE"), JOVSE = bit(1, Acc::unimp, "JOVSE"), OVSR = bits(4, 2),
                        OVSS = bits(8, 5), TROVS = bit(9), ROVSM = bit(10);
  static constexpr auto kFields = SIM_FIELDS(ROVSE, JOVSE, OVSR, OVSS, TROVS, ROVSM);
};
// Sampling time codes, 3 bits per channel: channels 0..9 in SMPR1, 10..18 in SMPR2.
struct Smpr1 : Reg<Smpr1, 0x14> {
  static constexpr char kName[] = "SMPR1";
  // Ten 3-bit codes take bits 0 to 29, which leaves bit 31 free for SMPPLUS.
  static constexpr auto SMP = repeated<Smpr1, 10>(3);
  static constexpr auto SMPPLUS = bit(31);
  static constexpr auto kFields = fields(SMP) + fields(SMPPLUS);
};
struct Smpr2 : Reg<Smpr2, 0x18> {
  static constexpr char kName[] = "SMPR2";
  // Index 0 is channel 10, so a channel is looked up as SMP[channel - 10], up to SMP[8] for
  // channel 18.
  static constexpr auto SMP = repeated<Smpr2, 9>(3);
  static constexpr auto kFields = SIM_FIELDS(SMP);
};
// At reset HT1 is 0xFFF and LT1 is 0, the widest window the fields can hold.
struct Tr1 : Reg<Tr1, 0x20, 0x0FFF'0000> {
  static constexpr char kName[] = "TR1";
  static constexpr auto LT1 = bits(11, 0), HT1 = bits(27, 16);
  static constexpr auto kFields = SIM_FIELDS(LT1, HT1);
};
struct Tr2 : Reg<Tr2, 0x24, 0x00FF'0000> {
  static constexpr char kName[] = "TR2";
  static constexpr auto LT2 = bits(7, 0), HT2 = bits(23, 16);
  static constexpr auto kFields = SIM_FIELDS(LT2, HT2);
};
struct Tr3 : Reg<Tr3, 0x28, 0x00FF'0000> {
  static constexpr char kName[] = "TR3";
  static constexpr auto LT3 = bits(7, 0), HT3 = bits(23, 16);
  static constexpr auto kFields = SIM_FIELDS(LT3, HT3);
};
// The regular sequence, 5 bits per rank, 6 bits apart: L and SQ1..SQ4 in SQR1, SQ5..SQ9 in SQR2,
// SQ10..SQ14 in SQR3, SQ15..SQ16 in SQR4.
struct Sqr1 : Reg<Sqr1, 0x30> {
  static constexpr char kName[] = "SQR1";
  static constexpr auto L = bits(3, 0);
  static constexpr Field<Sqr1> SQ[4] = {bits(10, 6), bits(16, 12), bits(22, 18), bits(28, 24)};  // SQ1..SQ4
  static constexpr auto kFields = fields(L, SQ[0], SQ[1], SQ[2], SQ[3]);
};
struct Sqr2 : Reg<Sqr2, 0x34> {
  static constexpr char kName[] = "SQR2";
  static constexpr Field<Sqr2> SQ[5] = {bits(4, 0), bits(10, 6), bits(16, 12), bits(22, 18), bits(28, 24)};  // SQ5..SQ9
  static constexpr auto kFields = fields(SQ[0], SQ[1], SQ[2], SQ[3], SQ[4]);
};
struct Sqr3 : Reg<Sqr3, 0x38> {
  static constexpr char kName[] = "SQR3";
  static constexpr Field<Sqr3> SQ[5] = {bits(4, 0), bits(10, 6), bits(16, 12), bits(22, 18),
                                        bits(28, 24)};  // SQ10..SQ14
  static constexpr auto kFields = fields(SQ[0], SQ[1], SQ[2], SQ[3], SQ[4]);
};
struct Sqr4 : Reg<Sqr4, 0x3C> {
  static constexpr char kName[] = "SQR4";
  static constexpr Field<Sqr4> SQ[2] = {bits(4, 0), bits(10, 6)};  // SQ15, SQ16
  static constexpr auto kFields = fields(SQ[0], SQ[1]);
};
struct Dr : Reg<Dr, 0x40> {  // a read clears EOC
  static constexpr char kName[] = "DR";
  static constexpr auto RDATA = bits(15, 0, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(RDATA);
};
struct Jsqr : Reg<Jsqr, 0x4C> {
  static constexpr char kName[] = "JSQR";
  // Injected conversions are not modelled.
  static constexpr auto JL = bits(1, 0, Acc::unimp, "JL"), JEXTSEL = bits(5, 2, Acc::unimp, "JEXTSEL"),
                        JEXTEN = bits(7, 6, Acc::unimp, "JEXTEN"), JSQ1 = bits(12, 8, Acc::unimp, "JSQ1"),
                        JSQ2 = bits(18, 14, Acc::unimp, "JSQ2"), JSQ3 = bits(24, 20, Acc::unimp, "JSQ3"),
                        JSQ4 = bits(30, 26, Acc::unimp, "JSQ4");
  static constexpr auto kFields = SIM_FIELDS(JL, JEXTSEL, JEXTEN, JSQ1, JSQ2, JSQ3, JSQ4);
};
// OFR1..4 share one layout.
struct Ofr {
  // This struct is no register itself, so the field helpers need the type spelled out.
  // format_result() applies these fields to the raw value of whichever OFR it is looking at.
  static constexpr auto OFFSET = bits<Ofr>(11, 0), OFFSET_CH = bits<Ofr>(30, 26), OFFSET_EN = bit<Ofr>(31);
  static constexpr auto kFields = SIM_FIELDS(OFFSET, OFFSET_CH, OFFSET_EN);
};
struct Ofr1 : Reg<Ofr1, 0x60> {
  static constexpr char kName[] = "OFR1";
  static constexpr auto kFields = Ofr::kFields;
};
struct Ofr2 : Reg<Ofr2, 0x64> {
  static constexpr char kName[] = "OFR2";
  static constexpr auto kFields = Ofr::kFields;
};
struct Ofr3 : Reg<Ofr3, 0x68> {
  static constexpr char kName[] = "OFR3";
  static constexpr auto kFields = Ofr::kFields;
};
struct Ofr4 : Reg<Ofr4, 0x6C> {
  static constexpr char kName[] = "OFR4";
  static constexpr auto kFields = Ofr::kFields;
};
// Injected data: injected conversions are not modelled, the registers read 0.
struct Jdr {
  static constexpr auto JDATA = bits<Jdr>(15, 0, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(JDATA);
};
struct Jdr1 : Reg<Jdr1, 0x80> {
  static constexpr char kName[] = "JDR1";
  static constexpr auto kFields = Jdr::kFields;
};
struct Jdr2 : Reg<Jdr2, 0x84> {
  static constexpr char kName[] = "JDR2";
  static constexpr auto kFields = Jdr::kFields;
};
struct Jdr3 : Reg<Jdr3, 0x88> {
  static constexpr char kName[] = "JDR3";
  static constexpr auto kFields = Jdr::kFields;
};
struct Jdr4 : Reg<Jdr4, 0x8C> {
  static constexpr char kName[] = "JDR4";
  static constexpr auto kFields = Jdr::kFields;
};
struct Awd2cr : Reg<Awd2cr, 0xA0> {
  static constexpr char kName[] = "AWD2CR";
  static constexpr auto AWD2CH = bits(18, 0, Acc::unimp, "AWD2CH");  // analog watchdogs: not modelled
  static constexpr auto kFields = SIM_FIELDS(AWD2CH);
};
struct Awd3cr : Reg<Awd3cr, 0xA4> {
  static constexpr char kName[] = "AWD3CR";
  static constexpr auto AWD3CH = bits(18, 0, Acc::unimp, "AWD3CH");
  static constexpr auto kFields = SIM_FIELDS(AWD3CH);
};
struct Difsel : Reg<Difsel, 0xB0> {  // channels 0 and 16..18 are single-ended only
  static constexpr char kName[] = "DIFSEL";
  // Bit n belongs to channel n; start_conversion() relies on that when it shifts the whole
  // register by the channel number.
  static constexpr auto DIFSEL = bits(15, 1);
  static constexpr auto kFields = SIM_FIELDS(DIFSEL);
};
struct Calfact : Reg<Calfact, 0xB4> {
  static constexpr char kName[] = "CALFACT";
  static constexpr auto CALFACT_S = bits(6, 0), CALFACT_D = bits(22, 16);
  static constexpr auto kFields = SIM_FIELDS(CALFACT_S, CALFACT_D);
};
// Common block (ADC1 is the only converter of this part).
struct Csr : Reg<Csr, 0x300> {  // the master's ISR flags; no slave converter
  static constexpr char kName[] = "CSR";
  // read_reg() takes these flags from ISR at the moment of the read, so the stored value of this
  // register is not used.
  static constexpr auto FLAGS_MST = bits(10, 0, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(FLAGS_MST);
};
struct Ccr : Reg<Ccr, 0x308> {
  static constexpr char kName[] = "CCR";
  static constexpr auto DUAL = bits(4, 0), DELAY = bits(11, 8), DMACFG = bit(13), MDMA = bits(15, 14),
                        CKMODE = bits(17, 16), PRESC = bits(21, 18), VREFEN = bit(22), CH17SEL = bit(23),
                        CH18SEL = bit(24);
  static constexpr auto kFields = SIM_FIELDS(DUAL, DELAY, DMACFG, MDMA, CKMODE, PRESC, VREFEN, CH17SEL, CH18SEL);
};
struct Cdr : Reg<Cdr, 0x30C> {
  static constexpr char kName[] = "CDR";
  static constexpr auto RDATA_MST = bits(15, 0, Acc::ro), RDATA_SLV = bits(31, 16, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(RDATA_MST, RDATA_SLV);
};

// The constructor hands this table to RegisterBlock, so a new register struct has to be listed
// here as well as declared.
constexpr auto kRegs =
    table<Isr, Ier, Cr, Cfgr, Cfgr2, Smpr1, Smpr2, Tr1, Tr2, Tr3, Sqr1, Sqr2, Sqr3, Sqr4, Dr, Jsqr, Ofr1, Ofr2, Ofr3,
          Ofr4, Jdr1, Jdr2, Jdr3, Jdr4, Awd2cr, Awd3cr, Difsel, Calfact, Csr, Ccr, Cdr>();
// Bits 0 to 10, taken from the write-1-to-clear fields of ISR. It limits what a write may clear,
// what CSR shows and what can raise the interrupt.
constexpr std::uint32_t kIsrFlags = Isr::kFields.clear_on_1;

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
  // Events go first, so that none scheduled before the reset can fire into the fresh state; the
  // due times below are cleared to match.
  for (auto id : {regulator_event_, ready_event_, cal_event_, conv_event_}) sched_.cancel(id);
  s_.regulator_due = s_.ready_due = s_.cal_due = s_.conv_due = std::nullopt;
  s_.conv_step = ConvStep::None;
  reset_table();
  s_.regulator_ready = false;
  s_.ready = false;
  // Goes through set_converting() instead of a plain assignment, so that conversion_changed() is
  // called if a conversion was running.
  set_converting(false);
  s_.cal_waiting = s_.conv_waiting = false;
  s_.pos = 0;
  s_.burst_left = 0;
  update_irq();
}

// The converter runs on its clock: what was started without one goes on once it runs.
void Adc::clock_changed() {
  // With the clock still stopped there is nothing to resume. Events already scheduled keep the
  // times worked out from the earlier clock; only what has been waiting is started here.
  if (adc_clock_hz() == 0) return;
  schedule_ready();
  // The waiting flag alone is not enough: the control bit must still be set, so work that has been
  // called off in the meantime is not revived.
  if (s_.cal_waiting && is_set(Cr::ADCAL)) {
    s_.cal_waiting = false;
    schedule_calibration_end();
  }
  if (s_.conv_waiting && is_set(Cr::ADSTART) && !s_.converting) {
    s_.conv_waiting = false;
    start_conversion();
  }
}

// A channel outside the range is ignored. The source is called by sample() at the end of each
// sampling time, so it should give the value of that moment; an empty function leaves the channel
// unconnected.
void Adc::set_channel_source(unsigned channel, std::function<std::uint16_t()> counts12) {
  if (channel < kChannels) sources_[channel] = std::move(counts12);
}

// CKMODE 0 takes the kernel clock through the prescaler, the other modes divide HCLK by 1, 2 or 4.
// PRESC = 4 picks the divider 8, so 80 MHz becomes 10 MHz; reserved codes from 12 up use the last
// divider. A result of 0 means no clock, and the callers that schedule work then wait for
// clock_changed().
std::uint64_t Adc::adc_clock_hz() const {
  const std::uint32_t ccr = reg<Ccr>();
  const unsigned mode = Ccr::CKMODE.get(ccr);
  if (mode == 0) {
    const unsigned presc = Ccr::PRESC.get(ccr);
    return rcc_.adc_kernel_hz() / kPrescDiv[presc < 12 ? presc : 11];
  }
  return rcc_.hclk_hz() / (mode == 1 ? 1 : mode == 2 ? 2 : 4);
}

unsigned Adc::sample_half_cycles(unsigned channel) const {
  const std::uint32_t smpr = channel < 10 ? reg<Smpr1>() : reg<Smpr2>();
  const unsigned code = channel < 10 ? Smpr1::SMP[channel].get(smpr) : Smpr2::SMP[channel - 10].get(smpr);
  // SMPPLUS lengthens only code 0, from 5 to 7 half cycles; the other codes keep their table
  // value.
  if (code == 0 && is_set(Smpr1::SMPPLUS)) return 7;  // 3.5 cycles
  return kSampleHalfCycles[code];
}

unsigned Adc::conversion_half_cycles() const { return kConvHalfCycles[field(Cfgr::RES)]; }

Picos Adc::conversion_time(unsigned channel) const {
  const std::uint64_t hz = adc_clock_hz();
  return cycles_to_picos(sample_half_cycles(channel) + conversion_half_cycles(), 2 * hz);
}

// L holds the length less one: 0 means a single conversion, 15 all sixteen ranks.
unsigned Adc::sequence_length() const { return field(Sqr1::L) + 1; }

// Maps a zero-based position to its rank's field. Position 5 is rank 6, the second entry of SQR2;
// position 15 is rank 16, the second entry of SQR4.
unsigned Adc::sequence_channel(unsigned pos) const {
  const std::uint32_t n = pos + 1;  // rank
  if (n <= 4) return Sqr1::SQ[n - 1].get(reg<Sqr1>());
  if (n <= 9) return Sqr2::SQ[n - 5].get(reg<Sqr2>());
  if (n <= 14) return Sqr3::SQ[n - 10].get(reg<Sqr3>());
  return Sqr4::SQ[(n - 15) & 1u].get(reg<Sqr4>());
}

// ---- Register access ---------------------------------------------------------------------------

std::uint32_t Adc::peek_reg(std::uint32_t offset, const Access& a) {
  return offset == Dr::kOffset ? reg<Dr>() : read_reg(offset, a);  // DR without clearing EOC
}

std::uint32_t Adc::read_reg(std::uint32_t offset, const Access&) {
  switch (offset) {
    case Dr::kOffset: {
      const std::uint32_t v = reg<Dr>();
      reg<Isr>() &= ~Isr::EOC.mask();  // reading the data clears EOC
      // EOC may have been the only enabled flag still set, so the read can drop the interrupt
      // line.
      update_irq();
      return v;
    }
    case Csr::kOffset: return reg<Isr>() & kIsrFlags;  // master flags; no slave converter
    default: return reg(offset);
  }
}

void Adc::write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) {
  const bool running = is_set(Cr::ADSTART);
  switch (offset) {
    // A 1 clears its flag and a 0 leaves it, within the lanes that were written: with ISR at
    // 0x00D, writing 0x004 leaves 0x009.
    case Isr::kOffset: reg<Isr>() &= ~(value & a.mask & kIsrFlags); break;
    case Cr::kOffset: write_cr(value, a); break;
    case Cfgr::kOffset:
    case Cfgr2::kOffset:
    case Smpr1::kOffset:
    case Smpr2::kOffset:
    case Sqr1::kOffset:
    case Sqr2::kOffset:
    case Sqr3::kOffset:
    case Sqr4::kOffset:
    case Ofr1::kOffset:
    case Ofr2::kOffset:
    case Ofr3::kOffset:
    case Ofr4::kOffset:
    case Difsel::kOffset: {
      const std::uint32_t old = reg(offset);
      store(offset, value, a);
      // The new value is stored first and reported afterwards, so the change takes effect all the
      // same. Comparing the stored values keeps a rewrite of the same setting silent.
      if (reg(offset) != old && running)
        guest_error(strprintf("%s changed (0x%08x -> 0x%08x) while regular conversions run (ADSTART = 1)",
                              reg_name(offset), old, reg(offset)));
      if (offset == Difsel::kOffset && reg(offset) != old && is_set(Cr::ADEN))
        guest_error("DIFSEL changed while the ADC is enabled");
      break;
    }
    case Ccr::kOffset: {
      const std::uint32_t old = reg<Ccr>();
      store(Ccr::kOffset, value, a);
      const std::uint32_t clock_bits = Ccr::CKMODE.mask() | Ccr::PRESC.mask();
      if (((reg<Ccr>() ^ old) & clock_bits) && is_set(Cr::ADEN))
        guest_error("CCR.CKMODE/PRESC changed while the ADC is enabled");
      if (field(Ccr::PRESC) > 11) guest_error(strprintf("CCR.PRESC = %u is reserved", field(Ccr::PRESC)));
      if (field(Ccr::CKMODE) == 1 && rcc_.ahb_divider() != 1)
        guest_error("CCR.CKMODE = 1 (HCLK/1) needs the AHB prescaler at 1");
      break;
    }
    case Dr::kOffset:
    case Jdr1::kOffset:
    case Jdr2::kOffset:
    case Jdr3::kOffset:
    case Jdr4::kOffset:
    case Csr::kOffset:
    case Cdr::kOffset:
      // The offset is part of the key, so each read-only register gets its own single warning; the
      // write itself is dropped.
      warn_once(strprintf("ro%x", offset), strprintf("write to read-only %s", reg_name(offset)));
      break;
    case Jsqr::kOffset: store(offset, value, a); break;
    case Calfact::kOffset:
      // Unlike the configuration registers above, which are stored and then reported, a write at
      // the wrong time is dropped here.
      if (!is_set(Cr::ADEN) || is_set(Cr::ADSTART))
        guest_error("CALFACT written while the ADC is not enabled and idle; ignored");
      else
        store(offset, value, a);
      break;
    default: store(offset, value, a); break;
  }
  update_irq();
}

// Handles the bits in a fixed order: mode bits, ADCAL, ADEN, ADDIS, ADSTART, ADSTP. Later steps
// look at the register as earlier ones left it. A single write of ADEN and ADSTART to a disabled
// ADC therefore sets ADEN but has ADSTART refused, since s_.ready comes only with a later event.
void Adc::write_cr(std::uint32_t value, const Access& a) {
  const std::uint32_t v = value & a.mask;
  std::uint32_t cr = reg<Cr>();
  const bool idle = (cr & (Cr::ADEN.mask() | Cr::ADDIS.mask() | Cr::ADSTART.mask() | Cr::JADSTART.mask() |
                           Cr::ADSTP.mask() | Cr::JADSTP.mask() | Cr::ADCAL.mask())) == 0;

  // Regulator and calibration mode bits: plain bits, writable only while the ADC is off.
  const std::uint32_t plain = (Cr::ADVREGEN.mask() | Cr::DEEPPWD.mask() | Cr::ADCALDIF.mask()) & a.mask;
  // Only bits that differ and lie in the written lanes count, so code that writes CR back with the
  // mode bits unchanged raises no error while the ADC is on.
  if ((cr ^ v) & plain) {
    if (!idle) {
      guest_error(strprintf("CR write 0x%08x changes DEEPPWD/ADVREGEN/ADCALDIF while the ADC is not disabled", value));
    } else {
      cr = (cr & ~plain) | (v & plain);
      if (Cr::ADVREGEN.in(cr) && Cr::DEEPPWD.in(cr))
        guest_error("CR.ADVREGEN set while CR.DEEPPWD = 1: the regulator stays off");
      const bool on = Cr::ADVREGEN.in(cr) && !Cr::DEEPPWD.in(cr);
      // The register still holds the old value here, because cr is written back only further down.
      // Storing it earlier would make both states equal, and the regulator would never start or
      // stop.
      const bool was_on = is_set(Cr::ADVREGEN) && !is_set(Cr::DEEPPWD);
      if (on && !was_on) {
        // regulator_ready_at stays after the event has fired, for the elapsed time in the ADEN
        // message below; regulator_due exists only while the event is pending.
        s_.regulator_ready_at = sched_.now() + kRegulatorStartup;
        s_.regulator_due = s_.regulator_ready_at;
        regulator_event_ = sched_.after(kRegulatorStartup, [this] { regulator_up(); });
      } else if (!on && was_on) {
        sched_.cancel(regulator_event_);
        s_.regulator_due.reset();
        s_.regulator_ready = false;
      }
    }
  }
  // Written back before the self-clearing bits are handled, since the helpers called below set and
  // clear bits in the register itself. From here on cr is a copy that does not follow them.
  reg<Cr>() = cr;

  // The others are set by software and cleared by the ADC; writing 0 does nothing.
  if (Cr::ADCAL.in(v) && !Cr::ADCAL.in(cr)) {
    if (Cr::ADEN.in(cr))
      guest_error("CR.ADCAL set while ADEN = 1; ignored");
    else
      start_calibration();
  }
  if (Cr::ADEN.in(v) && !Cr::ADEN.in(cr)) {
    // Reads the live register, so ADCAL and ADEN in the same write start the calibration and have
    // ADEN refused.
    if (is_set(Cr::ADCAL)) {
      guest_error("CR.ADEN set during calibration; ignored");
    } else {
      // These cases report but still set ADEN; schedule_ready() then holds ADRDY back until the
      // regulator is up. regulator_ready_at lies kRegulatorStartup after ADVREGEN was set, so
      // adding that span to now and subtracting the ready time gives the time elapsed, in
      // picoseconds before the division by 1e6.
      if (Cr::DEEPPWD.in(cr))
        guest_error("CR.ADEN set while the ADC is in deep power-down (DEEPPWD = 1): ADRDY never sets");
      else if (!Cr::ADVREGEN.in(cr))
        guest_error("CR.ADEN set with the regulator off (ADVREGEN = 0): ADRDY never sets");
      else if (!s_.regulator_ready)
        guest_error(strprintf("CR.ADEN set %.3f us after ADVREGEN, before the regulator start-up time (%.0f us)",
                              (static_cast<double>(sched_.now() + kRegulatorStartup - s_.regulator_ready_at)) / 1e6,
                              static_cast<double>(kRegulatorStartup) / 1e6));
      reg<Cr>() |= Cr::ADEN.mask();
      schedule_ready();
    }
  }
  if (Cr::ADDIS.in(v)) {
    if (!is_set(Cr::ADEN)) {
      // Nothing to disable: ignored, as on the chip.
    } else if (is_set(Cr::ADSTART) || is_set(Cr::JADSTART)) {
      guest_error("CR.ADDIS set while conversions run (stop them with ADSTP first); ignored");
    } else {
      // Disabling is complete within the write, so ADDIS is not left set for the guest to see.
      // Cancelling the event keeps ADRDY from appearing after the ADC has been switched off.
      sched_.cancel(ready_event_);
      s_.ready_due.reset();
      s_.ready = false;
      reg<Cr>() &= ~(Cr::ADEN.mask() | Cr::ADDIS.mask());
    }
  }
  if (Cr::ADSTART.in(v) && !is_set(Cr::ADSTART)) {
    // Tests s_.ready and not the ADRDY flag, because the guest may clear ADRDY before it starts
    // converting.
    if (!is_set(Cr::ADEN) || !s_.ready) {
      guest_error("CR.ADSTART set while the ADC is not enabled and ready (ADEN/ADRDY); ignored");
    } else if (is_set(Cr::ADDIS)) {
      guest_error("CR.ADSTART set while ADDIS is pending; ignored");
    } else {
      reg<Cr>() |= Cr::ADSTART.mask();
      if (field(Cfgr::EXTEN) != 0) {
        unimplemented("hardware triggers (CFGR.EXTEN != 0): conversions wait for a trigger that never comes");
      } else {
        if (is_set(Cfgr::CONT) && is_set(Cfgr::DISCEN))
          guest_error("CFGR.CONT and CFGR.DISCEN both set (not allowed); converting as CONT");
        // In discontinuous mode the position carries over from one start to the next. With five
        // ranks and DISCNUM = 1, burst_left is 2, and three starts convert ranks 1-2, 3-4 and 5;
        // the last rank sets the position back to 0.
        if (!is_set(Cfgr::DISCEN)) s_.pos = 0;
        s_.burst_left = field(Cfgr::DISCNUM) + 1;
        start_conversion();
      }
    }
  }
  // Comes after ADSTART, so a write with both bits starts the sequence and stops it again at once.
  if (Cr::ADSTP.in(v) && is_set(Cr::ADSTART)) stop_conversions();
  if ((Cr::JADSTART.in(v) || Cr::JADSTP.in(v)) && is_set(Cr::ADEN)) unimplemented("injected conversions");
}

// Called when ADEN is set, when the regulator comes up and when the clock changes, so the last of
// the three conditions to be met schedules ADRDY. The test of ready_due keeps a second call from
// scheduling the event twice.
void Adc::schedule_ready() {
  const std::uint32_t cr = reg<Cr>();
  if (!Cr::ADEN.in(cr) || s_.ready || !s_.regulator_ready || s_.ready_due) return;
  if (adc_clock_hz() == 0) {
    guest_error("ADC enabled with no ADC clock (CCR.CKMODE / RCC CCIPR.ADCSEL): ADRDY waits for the clock");
    return;
  }
  s_.ready_due = sched_.now() + kEnableTime;
  ready_event_ = sched_.after(kEnableTime, [this] { ready_now(); });
}

void Adc::regulator_up() {
  s_.regulator_due.reset();
  s_.regulator_ready = true;
  schedule_ready();
}

void Adc::ready_now() {
  s_.ready_due.reset();
  if (!is_set(Cr::ADEN)) return;
  s_.ready = true;
  reg<Isr>() |= Isr::ADRDY.mask();
  update_irq();
}

// ADCAL is set on each way out, because write_cr() refuses ADEN by it and the guest waits for it
// to clear. Without the regulator no waiting flag is set, so nothing takes this calibration up
// later; without a clock, clock_changed() does.
void Adc::start_calibration() {
  if (!s_.regulator_ready) {
    guest_error("CR.ADCAL set before the regulator is ready: calibration never ends");
    reg<Cr>() |= Cr::ADCAL.mask();
    return;
  }
  reg<Cr>() |= Cr::ADCAL.mask();
  if (adc_clock_hz() == 0) {
    guest_error("CR.ADCAL set with no ADC clock: calibration waits for the clock");
    s_.cal_waiting = true;
    return;
  }
  schedule_calibration_end();
}

void Adc::schedule_calibration_end() {
  // The length is given in whole cycles, so the clock rate is not doubled as it is for
  // conversions. Callers have already made sure that the clock runs.
  const Picos cal = cycles_to_picos(kCalibrationCycles, adc_clock_hz());
  s_.cal_due = sched_.now() + cal;
  cal_event_ = sched_.after(cal, [this] { calibration_done(); });
}

void Adc::calibration_done() {
  s_.cal_due.reset();
  // ADCALDIF decides at the end of the run which factor is replaced; with() leaves the other one
  // as it was.
  const bool diff = is_set(Cr::ADCALDIF);
  reg<Calfact>() = diff ? Calfact::CALFACT_D.with(reg<Calfact>(), kCalibrationFactor)
                        : Calfact::CALFACT_S.with(reg<Calfact>(), kCalibrationFactor);
  reg<Cr>() &= ~Cr::ADCAL.mask();
}

// ---- Conversions -------------------------------------------------------------------------------

void Adc::start_conversion() {
  // The channel is fixed here for the whole conversion, so sample() and finish_conversion() agree
  // on it even if the guest rewrites the sequence meanwhile.
  s_.channel = sequence_channel(s_.pos);
  if (s_.channel >= kChannels) {
    guest_error(
        strprintf("regular sequence rank %u selects channel %u (0..18 exist); converting 0", s_.pos + 1, s_.channel));
    s_.channel = 0;
  }
  if ((reg<Difsel>() >> s_.channel) & 1u) unimplemented("differential inputs (DIFSEL)");
  const std::uint64_t hz = adc_clock_hz();
  if (hz == 0) {
    guest_error("conversion started with no ADC clock (CCR.CKMODE / RCC CCIPR.ADCSEL): it waits for the clock");
    // ADSTART stays set. clock_changed() takes the conversion up again only with conv_waiting set
    // and converting clear.
    set_converting(false);
    s_.conv_waiting = true;
    return;
  }
  if (hz > kMaxAdcHz)
    warn_once("fast", strprintf("ADC clock %llu Hz is above 80 MHz", static_cast<unsigned long long>(hz)),
              Category::OutOfDatasheet);
  const unsigned sample_half = sample_half_cycles(s_.channel);
  s_.conv_end = sched_.now() + cycles_to_picos(sample_half + conversion_half_cycles(), 2 * hz);
  // conv_end has to be set before this call, which passes it on to conversion_changed().
  set_converting(true);
  const Picos sampling = cycles_to_picos(sample_half, 2 * hz);
  s_.conv_due = sched_.now() + sampling;
  // Both phases use the same callback and conv_step tells them apart, so snapshot() can name one
  // callback for the event whichever phase is pending.
  s_.conv_step = ConvStep::Sample;
  conv_event_ = sched_.after(sampling, [this] { conversion_step(); });
}

void Adc::sample() {
  if (sources_[s_.channel]) {
    s_.sampled = static_cast<std::uint16_t>(sources_[s_.channel]() & 0x0FFF);
  } else {
    s_.sampled = 0;
    warn_once(strprintf("nosrc%u", s_.channel),
              strprintf("channel %u converted with nothing connected: reads 0", s_.channel));
  }
  reg<Isr>() |= Isr::EOSMP.mask();
  update_irq();
  // The end was fixed when the conversion started, so the second phase is scheduled at that
  // absolute time and not by a further delay.
  s_.conv_due = s_.conv_end;
  s_.conv_step = ConvStep::Finish;
  conv_event_ = sched_.at(s_.conv_end, [this] { conversion_step(); });
}

// Scales to the resolution, subtracts the offset, then aligns. Example: 2748 counts at 10 bits
// (RES = 1) become 687, and an offset of 1024 becomes 256, which leaves 431. Right-aligned that is
// the result; left-aligned it is shifted by 16 - 10 - 1 = 5 to 13792, the one bit less making room
// for the sign.
std::uint32_t Adc::format_result(unsigned channel, std::uint16_t counts12) const {
  const unsigned res = field(Cfgr::RES);
  std::int32_t value = counts12 >> (2 * res);
  bool is_signed = false;
  // There is no early exit: if several registers are enabled for the same channel, their offsets
  // are all subtracted.
  for (std::uint32_t ofr : {Ofr1::kOffset, Ofr2::kOffset, Ofr3::kOffset, Ofr4::kOffset}) {
    const std::uint32_t r = reg(ofr);
    if (Ofr::OFFSET_EN.in(r) && Ofr::OFFSET_CH.get(r) == channel) {
      // The offset is given at 12-bit scale; lower resolutions drop its low bits.
      value -= static_cast<std::int32_t>(Ofr::OFFSET.get(r) >> (2 * res));
      is_signed = true;
    }
  }
  const unsigned bits = 12 - 2 * res;
  if (is_set(Cfgr::ALIGN)) {
    // Left alignment: on the half-word, except 6-bit data which is aligned on the byte.
    const unsigned shift = (res == 3 ? 8 : 16) - bits - (is_signed ? 1 : 0);
    // Multiplies instead of shifting because an offset can make the value negative.
    return static_cast<std::uint32_t>(value * (1 << shift)) & 0xFFFFu;
  }
  // A value with an offset keeps its sign across 16 bits: 100 - 200 reads as 0xFF9C.
  return static_cast<std::uint32_t>(value) & (is_signed ? 0xFFFFu : ((1u << bits) - 1));
}

void Adc::set_eoc_blocked(bool blocked) {
  s_.eoc_blocked = blocked;
  if (s_.eoc_blocked || !s_.held_conversion) return;
  s_.held_conversion = false;
  // A stop or reset may have ended the conversion while it was held; its result is then dropped.
  if (s_.converting) finish_conversion();
}

void Adc::finish_conversion() {
  // While blocked, the conversion stays marked as running and publishes neither data nor flags.
  // The sequence pauses too, since the next rank is started further down.
  if (s_.eoc_blocked) {
    s_.held_conversion = true;
    return;
  }
  // Cleared before the next rank can start, so conversion_changed() reports the end of this
  // conversion and then the start of the next one.
  set_converting(false);
  const std::uint32_t result = format_result(s_.channel, s_.sampled);
  // EOC still set means that the previous result was not read, which counts as an overrun.
  if (is_set(Isr::EOC)) {
    reg<Isr>() |= Isr::OVR.mask();
    if (is_set(Cfgr::OVRMOD)) reg<Dr>() = result;  // OVRMOD = 0 keeps the unread data
  } else {
    reg<Dr>() = result;
  }
  reg<Isr>() |= Isr::EOC.mask();
  const bool last = s_.pos + 1 >= sequence_length();
  s_.pos = last ? 0 : s_.pos + 1;
  if (last) reg<Isr>() |= Isr::EOS.mask();
  const std::uint32_t cfgr = reg<Cfgr>();
  bool more = false;
  // CONT wins over DISCEN if both are set. A discontinuous run ends with its burst or with the
  // sequence; otherwise the sequence runs to its last rank, and CONT then carries on from position
  // 0.
  if (Cfgr::DISCEN.in(cfgr) && !Cfgr::CONT.in(cfgr)) {
    more = --s_.burst_left > 0 && !last;
  } else {
    more = !last || Cfgr::CONT.in(cfgr);
  }
  if (more)
    start_conversion();
  else
    reg<Cr>() &= ~Cr::ADSTART.mask();
  update_irq();
}

void Adc::conversion_step() {
  const ConvStep step = s_.conv_step;
  // Both are cleared before the phase runs, because sample() sets them again for the second phase;
  // clearing them afterwards would wipe that out.
  s_.conv_due.reset();
  s_.conv_step = ConvStep::None;
  if (step == ConvStep::Sample)
    sample();
  else if (step == ConvStep::Finish)
    finish_conversion();
}

// Takes effect at once: a conversion under way is abandoned without a result or flags, and the
// next start begins at rank 1, in discontinuous mode too.
void Adc::stop_conversions() {
  sched_.cancel(conv_event_);
  s_.conv_due.reset();
  s_.conv_step = ConvStep::None;
  set_converting(false);
  s_.conv_waiting = false;
  s_.pos = 0;
  reg<Cr>() &= ~(Cr::ADSTART.mask() | Cr::ADSTP.mask());
}

void Adc::set_converting(bool on) {
  // Only real changes are passed on, so callers may set the state they need without checking it
  // first.
  if (on == s_.converting) return;
  s_.converting = on;
  conversion_changed(on, s_.conv_end);
}

void Adc::update_irq() {
  const bool level = (reg<Isr>() & reg<Ier>() & kIsrFlags) != 0;
  // irq_ hears only of changes in level, so this can be called after any register access.
  if (level != s_.irq_level) {
    s_.irq_level = level;
    irq_.set_irq_level(kIrq, level);
  }
}

// Saves and restores with the same code, as StateIo works in both directions. A new field of s_
// that has to survive a restore must be added to the list, and each callback must match the one
// used where its event is scheduled.
void Adc::snapshot(StateIo& io) {
  state_io_registers(io, *this);
  SIM_STATE_FIELDS(io, s_, regulator_ready, regulator_ready_at, regulator_due, ready_due, cal_due, conv_due, conv_step,
                   ready, converting, cal_waiting, conv_waiting, pos, burst_left, channel, conv_end, sampled, irq_level,
                   eoc_blocked, held_conversion);
  io.times(s_.regulator_due, s_.ready_due, s_.cal_due, s_.conv_due);
  io.stamps(s_.regulator_ready_at, s_.conv_end);
  io.event(sched_, regulator_event_, [this] { regulator_up(); });
  io.event(sched_, ready_event_, [this] { ready_now(); });
  io.event(sched_, cal_event_, [this] { calibration_done(); });
  io.event(sched_, conv_event_, [this] { conversion_step(); });
}

}  // namespace sim
