#include "mcu/rcc.h"

namespace sim {
namespace {

// ---- Register map (RM0394 section 6.4) -------------------------------------------------------
enum : std::uint32_t {
  CR = 0x00, ICSCR = 0x04, CFGR = 0x08, PLLCFGR = 0x0C, PLLSAI1CFGR = 0x10,
  CIER = 0x18, CIFR = 0x1C, CICR = 0x20,
  AHB1RSTR = 0x28, AHB2RSTR = 0x2C, AHB3RSTR = 0x30, APB1RSTR1 = 0x38, APB1RSTR2 = 0x3C, APB2RSTR = 0x40,
  AHB1ENR = 0x48, AHB2ENR = 0x4C, AHB3ENR = 0x50, APB1ENR1 = 0x58, APB1ENR2 = 0x5C, APB2ENR = 0x60,
  AHB1SMENR = 0x68, AHB2SMENR = 0x6C, AHB3SMENR = 0x70, APB1SMENR1 = 0x78, APB1SMENR2 = 0x7C, APB2SMENR = 0x80,
  CCIPR = 0x88, BDCR = 0x90, CSR = 0x94, CRRCR = 0x98,
};

// Bits of the blocks this part has, per bus word (AHB1, AHB2, AHB3, APB1 1, APB1 2, APB2).
constexpr std::uint32_t kEnrMask[6] = {0x0001'1303, 0x0004'2087, 0x0000'0100, 0xF7A2'8C31, 0x0000'0025, 0x0023'5801 | 0x80};
constexpr std::uint32_t kRstrMask[6] = {0x0001'1303, 0x0004'2087, 0x0000'0100, 0xF7A2'8031, 0x0000'0025, 0x0023'5801};

constexpr RegDef kRegs[] = {
    {CR, "CR", 0x0000'0063, 0x050D'0BFD},
    {ICSCR, "ICSCR", 0x1080'0090, 0x1F00'FF00},  // HSITRIM 16; the calibration bytes are this part's
    {CFGR, "CFGR", 0x0000'0000, 0x7F00'BFF3},
    {PLLCFGR, "PLLCFGR", 0x0000'1000, 0xFF73'7F73},
    {PLLSAI1CFGR, "PLLSAI1CFGR", 0x0000'1000, 0xFF73'7F00},  // no PLLSAI1M on L4x2: M is shared
    {CIER, "CIER", 0, 0x0000'067F},
    {CIFR, "CIFR", 0, 0},
    {CICR, "CICR", 0, 0},
    {AHB1RSTR, "AHB1RSTR", 0, kRstrMask[0]}, {AHB2RSTR, "AHB2RSTR", 0, kRstrMask[1]},
    {AHB3RSTR, "AHB3RSTR", 0, kRstrMask[2]}, {APB1RSTR1, "APB1RSTR1", 0, kRstrMask[3]},
    {APB1RSTR2, "APB1RSTR2", 0, kRstrMask[4]}, {APB2RSTR, "APB2RSTR", 0, kRstrMask[5]},
    {AHB1ENR, "AHB1ENR", 0x0000'0100, kEnrMask[0]}, {AHB2ENR, "AHB2ENR", 0, kEnrMask[1]},
    {AHB3ENR, "AHB3ENR", 0, kEnrMask[2]}, {APB1ENR1, "APB1ENR1", 0, kEnrMask[3]},
    {APB1ENR2, "APB1ENR2", 0, kEnrMask[4]}, {APB2ENR, "APB2ENR", 0, kEnrMask[5]},
    {AHB1SMENR, "AHB1SMENR", 0x0001'1303, 0xFFFF'FFFF}, {AHB2SMENR, "AHB2SMENR", 0x0005'32FF, 0xFFFF'FFFF},
    {AHB3SMENR, "AHB3SMENR", 0x0000'0100, 0xFFFF'FFFF}, {APB1SMENR1, "APB1SMENR1", 0xF2FE'CA3F, 0xFFFF'FFFF},
    {APB1SMENR2, "APB1SMENR2", 0x0000'0025, 0xFFFF'FFFF}, {APB2SMENR, "APB2SMENR", 0x0167'7C01, 0xFFFF'FFFF},
    {CCIPR, "CCIPR", 0, 0x7CFF'3C0F},
    {BDCR, "BDCR", 0, 0x0301'833D},
    {CSR, "CSR", 0x0C00'0600, 0x0000'0F01},  // PINRSTF | BORRSTF after power-on, MSISRANGE 4 MHz
    {CRRCR, "CRRCR", 0, 0x0000'0001},
};

// CR
constexpr Field MSION = bit(0), MSIRDY = bit(1), MSIPLLEN = bit(2), MSIRGSEL = bit(3), MSIRANGE{4, 4};
constexpr Field HSION = bit(8), HSIRDY = bit(10), HSEON = bit(16), HSERDY = bit(17), CSSON = bit(19);
constexpr Field PLLON = bit(24), PLLRDY = bit(25), PLLSAI1ON = bit(26), PLLSAI1RDY = bit(27);
// CFGR
constexpr Field SW{0, 2}, SWS{2, 2}, HPRE{4, 4}, PPRE1{8, 3}, PPRE2{11, 3};
// PLLCFGR / PLLSAI1CFGR
constexpr Field PLLSRC{0, 2}, PLLM{4, 3}, PLLN{8, 7}, PLLREN = bit(24), PLLR{25, 2};
// CCIPR
constexpr Field USART2SEL{2, 2}, ADCSEL{28, 2};
// BDCR / CSR / CRRCR
constexpr Field LSEON = bit(0), LSERDY = bit(1), BDRST = bit(16);
constexpr Field LSION = bit(0), LSIRDY = bit(1), MSISRANGE{8, 4}, RMVF = bit(23), RESET_FLAGS{24, 8};
constexpr Field HSI48ON = bit(0), HSI48RDY = bit(1);

constexpr std::uint64_t kMsiRangeHz[12] = {100'000, 200'000, 400'000, 800'000, 1'000'000, 2'000'000,
                                           4'000'000, 8'000'000, 16'000'000, 24'000'000, 32'000'000, 48'000'000};
constexpr std::uint64_t kHsi16Hz = 16'000'000, kLseHz = 32'768, kLsiHz = 32'000;
constexpr std::uint64_t kMHz = 1'000'000;

struct EnableBit {
  unsigned word;  // 0 AHB1, 1 AHB2, 2 AHB3, 3 APB1 word 1, 4 APB1 word 2, 5 APB2
  unsigned bit;
};
constexpr EnableBit kEnable[] = {
    {0, 0}, {0, 1}, {0, 8}, {0, 12}, {0, 16},                    // DMA1 DMA2 FLASH CRC TSC
    {1, 0}, {1, 1}, {1, 2}, {1, 7}, {1, 13}, {1, 18},            // GPIOA B C H ADC RNG
    {2, 8},                                                      // QSPI
    {3, 0}, {3, 4}, {3, 5}, {3, 10}, {3, 11}, {3, 15}, {3, 17},  // TIM2 TIM6 TIM7 RTCAPB WWDG SPI3 USART2
    {3, 21}, {3, 23}, {3, 24}, {3, 25}, {3, 26}, {3, 28}, {3, 29}, {3, 30}, {3, 31},
    {4, 0}, {4, 2}, {4, 5},                                      // LPUART1 SWPMI1 LPTIM2
    {5, 0}, {5, 11}, {5, 12}, {5, 14}, {5, 16}, {5, 17}, {5, 21},  // SYSCFG TIM1 SPI1 USART1 TIM15 TIM16 SAI1
};
static_assert(std::size(kEnable) == static_cast<std::size_t>(Peripheral::Count));
constexpr std::uint32_t kEnrOffset[6] = {AHB1ENR, AHB2ENR, AHB3ENR, APB1ENR1, APB1ENR2, APB2ENR};
constexpr std::uint32_t kRstrOffset[6] = {AHB1RSTR, AHB2RSTR, AHB3RSTR, APB1RSTR1, APB1RSTR2, APB2RSTR};

constexpr const char* kOscName[] = {"MSI", "HSI16", "HSE", "PLL", "PLLSAI1", "LSE", "LSI", "HSI48"};
constexpr unsigned kOscFlag[] = {2, 3, 4, 5, 6, 1, 0, 10};  // CIER/CIFR bit of each oscillator
constexpr const char* kSysclkName[] = {"MSI", "HSI16", "HSE", "PLL"};

constexpr unsigned ahb_div(unsigned hpre) {
  constexpr unsigned div[8] = {2, 4, 8, 16, 64, 128, 256, 512};
  return hpre < 8 ? 1 : div[hpre - 8];
}
constexpr unsigned apb_div(unsigned ppre) { return ppre < 4 ? 1 : 1u << (ppre - 3); }

}  // namespace

Rcc::Rcc(Scheduler& sched, Diagnostics& diag, IrqLines& irq)
    : RegisterBlock("RCC", diag, kRegs), sched_(sched), irq_(irq) {
  reset();
}

void Rcc::reset() {
  for (int o = 0; o < kOscCount; ++o) sched_.cancel(event_[o]);
  reset_table();
  on_.fill(false);
  ready_.fill(false);
  on_[kMsi] = ready_[kMsi] = true;  // the part starts on MSI at 4 MHz
  sws_ = 0;
  update();
}

// ---- Clocks ------------------------------------------------------------------------------------

std::uint64_t Rcc::msi_hz() const {
  if (!ready_[kMsi]) return 0;
  const std::uint32_t range = MSIRGSEL.in(reg(CR)) ? MSIRANGE.get(reg(CR)) : MSISRANGE.get(reg(CSR));
  return range < 12 ? kMsiRangeHz[range] : 0;
}
std::uint64_t Rcc::hsi16_hz() const { return ready_[kHsi] ? kHsi16Hz : 0; }
std::uint64_t Rcc::hse_hz() const { return ready_[kHse] ? hse_fitted_hz_ : 0; }
std::uint64_t Rcc::lse_hz() const { return ready_[kLse] ? kLseHz : 0; }
std::uint64_t Rcc::lsi_hz() const { return ready_[kLsi] ? kLsiHz : 0; }

std::uint64_t Rcc::pll_input_hz() const {
  const std::uint32_t cfg = reg(PLLCFGR);
  std::uint64_t src = 0;
  switch (PLLSRC.get(cfg)) {
    case 1: src = msi_hz(); break;
    case 2: src = hsi16_hz(); break;
    case 3: src = hse_hz(); break;
    default: break;
  }
  return src / (PLLM.get(cfg) + 1);
}

std::uint64_t Rcc::pll_vco_hz(unsigned n) const { return pll_input_hz() * n; }

std::uint64_t Rcc::pll_r_hz() const {
  const std::uint32_t cfg = reg(PLLCFGR);
  if (!ready_[kPll] || !PLLREN.in(cfg)) return 0;
  return pll_vco_hz(PLLN.get(cfg)) / (2 * (PLLR.get(cfg) + 1));
}

std::uint64_t Rcc::pllsai1_r_hz() const {
  const std::uint32_t cfg = reg(PLLSAI1CFGR);
  if (!ready_[kPllSai1] || !PLLREN.in(cfg)) return 0;
  return pll_vco_hz(PLLN.get(cfg)) / (2 * (PLLR.get(cfg) + 1));
}

std::uint64_t Rcc::main_pll_vco_hz() const { return on_[kPll] ? pll_vco_hz(PLLN.get(reg(PLLCFGR))) : 0; }

std::uint64_t Rcc::pllsai1_vco_hz() const { return on_[kPllSai1] ? pll_vco_hz(PLLN.get(reg(PLLSAI1CFGR))) : 0; }

SysclkSource Rcc::sysclk_source() const { return static_cast<SysclkSource>(sws_); }

std::uint64_t Rcc::sysclk_hz() const {
  switch (sysclk_source()) {
    case SysclkSource::MSI: return msi_hz();
    case SysclkSource::HSI16: return hsi16_hz();
    case SysclkSource::HSE: return hse_hz();
    case SysclkSource::PLL: return pll_r_hz();
  }
  return 0;
}

unsigned Rcc::ahb_divider() const { return ahb_div(HPRE.get(reg(CFGR))); }
std::uint64_t Rcc::hclk_hz() const { return sysclk_hz() / ahb_divider(); }
std::uint64_t Rcc::pclk1_hz() const { return hclk_hz() / apb_div(PPRE1.get(reg(CFGR))); }
std::uint64_t Rcc::pclk2_hz() const { return hclk_hz() / apb_div(PPRE2.get(reg(CFGR))); }

std::uint64_t Rcc::adc_kernel_hz() const {
  switch (ADCSEL.get(reg(CCIPR))) {
    case 1: return pllsai1_r_hz();
    case 3: return sysclk_hz();
    default: return 0;  // 0: no clock; 2: PLLSAI2 does not exist on this part
  }
}

std::uint64_t Rcc::usart2_kernel_hz() const {
  switch (USART2SEL.get(reg(CCIPR))) {
    case 0: return pclk1_hz();
    case 1: return sysclk_hz();
    case 2: return hsi16_hz();
    default: return lse_hz();
  }
}

Rcc::Clocks Rcc::clocks() const {
  return Clocks{{sysclk_hz(), hclk_hz(), pclk1_hz(), pclk2_hz(), adc_kernel_hz(), usart2_kernel_hz(), msi_hz(),
                 pll_r_hz(), pllsai1_r_hz(), hsi16_hz(), lse_hz(), hse_hz()}};
}

// ---- Peripheral enables and resets -------------------------------------------------------------

bool Rcc::clock_enabled(Peripheral p) const {
  const EnableBit e = kEnable[static_cast<std::size_t>(p)];
  return (reg(kEnrOffset[e.word]) >> e.bit) & 1u;
}

bool Rcc::in_reset(Peripheral p) const {
  const EnableBit e = kEnable[static_cast<std::size_t>(p)];
  return (reg(kRstrOffset[e.word]) >> e.bit) & 1u;
}

std::function<bool()> Rcc::clock_gate(Peripheral p) const {
  return [this, p] { return clock_enabled(p) && !in_reset(p); };
}

void Rcc::on_peripheral_reset(Peripheral p, std::function<void()> fn) {
  reset_listeners_[static_cast<std::size_t>(p)].push_back(std::move(fn));
}

// ---- Oscillators -------------------------------------------------------------------------------

void Rcc::osc_on(Osc o, Picos delay) {
  if (on_[o]) return;
  on_[o] = true;
  sched_.cancel(event_[o]);
  event_[o] = sched_.after(delay, [this, o] { osc_ready(o); });
}

void Rcc::osc_off(Osc o) {
  on_[o] = false;
  ready_[o] = false;
  sched_.cancel(event_[o]);
}

void Rcc::osc_ready(Osc o) {
  if (!on_[o]) return;
  if (o == kHse && hse_fitted_hz_ == 0) {
    guest_error("HSEON: no HSE crystal or clock on this board, HSERDY stays 0");
    return;
  }
  if (o == kLse && !lse_fitted_) {
    guest_error("LSEON: no LSE crystal on this board, LSERDY stays 0");
    return;
  }
  if ((o == kPll || o == kPllSai1) && pll_input_hz() == 0) {
    guest_error(strprintf("%s does not lock: its input clock (PLLSRC %u) is not running", kOscName[o],
                          PLLSRC.get(reg(PLLCFGR))));
    return;
  }
  ready_[o] = true;
  if ((reg(CIER) >> kOscFlag[o]) & 1u) reg(CIFR) |= 1u << kOscFlag[o];
  try_switch();
  update();
}

bool Rcc::source_ready(SysclkSource s) const {
  switch (s) {
    case SysclkSource::MSI: return ready_[kMsi];
    case SysclkSource::HSI16: return ready_[kHsi];
    case SysclkSource::HSE: return ready_[kHse];
    case SysclkSource::PLL: return ready_[kPll] && PLLREN.in(reg(PLLCFGR));
  }
  return false;
}

void Rcc::try_switch() {
  const unsigned target = SW.get(reg(CFGR));
  if (target != sws_ && source_ready(static_cast<SysclkSource>(target))) sws_ = target;
}

// True when switching `o` off would stop the system clock; the hardware refuses that.
bool Rcc::osc_feeds_system(Osc o) const {
  static constexpr Osc kSysOsc[] = {kMsi, kHsi, kHse, kPll};
  if (kSysOsc[sws_] == o) return true;
  if (sws_ == 3) {
    const unsigned src = PLLSRC.get(reg(PLLCFGR));
    return (src == 1 && o == kMsi) || (src == 2 && o == kHsi) || (src == 3 && o == kHse);
  }
  return false;
}

void Rcc::check_pll(Osc o) {
  const char* name = kOscName[o];
  const std::uint32_t cfg = reg(o == kPll ? PLLCFGR : PLLSAI1CFGR);
  const unsigned src = PLLSRC.get(reg(PLLCFGR));
  if (src == 0) {
    guest_error(strprintf("%s switched on with PLLCFGR.PLLSRC = 0 (no input): it will not lock", name));
    return;
  }
  const std::uint64_t in = pll_input_hz();
  if (in == 0) {
    guest_error(strprintf("%s switched on while its input (%s) is not running", name, kSysclkName[src]));
    return;
  }
  if (in < 4 * kMHz || in > 16 * kMHz)
    guest_error(strprintf("%s input after M is %llu Hz, outside 4..16 MHz", name, static_cast<unsigned long long>(in)));
  const unsigned n = PLLN.get(cfg);
  if (n < 8 || n > 86) guest_error(strprintf("%s N = %u, outside 8..86", name, n));
  const std::uint64_t vco = in * n;
  if (vco < 64 * kMHz || vco > 344 * kMHz)
    guest_error(strprintf("%s VCO at %llu Hz, outside 64..344 MHz", name, static_cast<unsigned long long>(vco)));
  if (PLLREN.in(cfg) && vco / (2 * (PLLR.get(cfg) + 1)) > 80 * kMHz)
    guest_error(strprintf("%s R output %llu Hz is above 80 MHz", name,
                          static_cast<unsigned long long>(vco / (2 * (PLLR.get(cfg) + 1)))));
}

// ---- Register access ---------------------------------------------------------------------------

std::uint32_t Rcc::read_reg(std::uint32_t offset, const Access&) {
  switch (offset) {
    case CR: {
      std::uint32_t v = reg(CR) & ~(MSIRDY.mask() | HSIRDY.mask() | HSERDY.mask() | PLLRDY.mask() | PLLSAI1RDY.mask());
      v |= MSIRDY.put(ready_[kMsi]) | HSIRDY.put(ready_[kHsi]) | HSERDY.put(ready_[kHse]);
      return v | PLLRDY.put(ready_[kPll]) | PLLSAI1RDY.put(ready_[kPllSai1]);
    }
    case CFGR: return SWS.with(reg(CFGR), sws_);
    case BDCR: return LSERDY.with(reg(BDCR), ready_[kLse]);
    case CSR: return LSIRDY.with(reg(CSR), ready_[kLsi]);
    case CRRCR: return HSI48RDY.with(reg(CRRCR), ready_[kHsi48]);
    case CICR: return 0;  // write-only
    default: return reg(offset);
  }
}

void Rcc::write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) {
  switch (offset) {
    case CR: write_cr(value, a); break;
    case CFGR: write_cfgr(value, a); break;
    case PLLCFGR:
    case PLLSAI1CFGR: write_pll_cfg(offset, value, a); break;
    case CIFR: warn_once("cifr", "write to CIFR (read-only; clear flags through CICR)"); break;
    case CICR: reg(CIFR) &= ~(value & a.mask); break;
    case AHB1RSTR: case AHB2RSTR: case AHB3RSTR: case APB1RSTR1: case APB1RSTR2: case APB2RSTR:
    case AHB1ENR: case AHB2ENR: case AHB3ENR: case APB1ENR1: case APB1ENR2: case APB2ENR:
      write_enable_or_reset(offset, value, a);
      break;
    case BDCR: write_bdcr(value, a); break;
    case CSR: write_csr(value, a); break;
    case CRRCR:
      store(CRRCR, value, a);
      if (HSI48ON.in(reg(CRRCR))) osc_on(kHsi48, kHsi48Startup);
      else osc_off(kHsi48);
      break;
    default: store(offset, value, a); break;
  }
  update();
}

void Rcc::write_cr(std::uint32_t value, const Access& a) {
  const std::uint32_t old = reg(CR);
  std::uint32_t v = a.merge(old, value, find(CR)->writable);
  v |= old & (MSIRGSEL.mask() | CSSON.mask());  // set-only bits
  if (MSIRANGE.get(v) != MSIRANGE.get(old)) {
    if (MSIRANGE.get(v) > 11) {
      guest_error(strprintf("CR.MSIRANGE = %u is reserved; write ignored", MSIRANGE.get(v)));
      v = MSIRANGE.with(v, MSIRANGE.get(old));
    } else if (on_[kMsi] && !ready_[kMsi]) {
      guest_error("CR.MSIRANGE changed while MSI is on but not ready; write ignored");
      v = MSIRANGE.with(v, MSIRANGE.get(old));
    }
  }
  struct OnBit { Field f; Osc o; Picos delay; };
  const OnBit bits[] = {{MSION, kMsi, kMsiStartup}, {HSION, kHsi, kHsiStartup}, {HSEON, kHse, kHseStartup},
                        {PLLON, kPll, kPllLock}, {PLLSAI1ON, kPllSai1, kPllLock}};
  for (const auto& b : bits) {
    const bool was = b.f.in(old), now = b.f.in(v);
    if (was && !now && osc_feeds_system(b.o)) {
      guest_error(strprintf("%s cannot be switched off while it drives the system clock; bit stays set",
                            kOscName[b.o]));
      v |= b.f.mask();
    }
  }
  reg(CR) = v;
  for (const auto& b : bits) {
    const bool was = b.f.in(old), now = b.f.in(v);
    if (!was && now) {
      if (b.o == kPll || b.o == kPllSai1) check_pll(b.o);
      osc_on(b.o, b.delay);
    } else if (was && !now) {
      osc_off(b.o);
      static constexpr Osc kPllInput[] = {kOscCount, kMsi, kHsi, kHse};
      if (b.o == kPllInput[PLLSRC.get(reg(PLLCFGR))] && (ready_[kPll] || ready_[kPllSai1])) {
        guest_error(strprintf("%s switched off while it feeds the PLLs: they lose lock", kOscName[b.o]));
        ready_[kPll] = ready_[kPllSai1] = false;
      }
    }
  }
  if (MSIPLLEN.in(v) && !MSIPLLEN.in(old) && !ready_[kLse])
    guest_error("CR.MSIPLLEN set while LSE is not ready");
  if (CSSON.in(v) && !CSSON.in(old)) unimplemented("clock security system (CR.CSSON)");
}

void Rcc::write_cfgr(std::uint32_t value, const Access& a) {
  const std::uint32_t old = reg(CFGR);
  const std::uint32_t v = a.merge(old, value, find(CFGR)->writable);
  reg(CFGR) = v;
  const unsigned sw = SW.get(v);
  if (sw != SW.get(old) || sw != sws_) {
    if (sw == 3 && ready_[kPll] && !PLLREN.in(reg(PLLCFGR)))
      guest_error("CFGR.SW selects the PLL but PLLCFGR.PLLREN is 0: the switch waits");
    else if (!source_ready(static_cast<SysclkSource>(sw)))
      guest_error(strprintf("CFGR.SW selects %s which is not ready: the switch waits for it", kSysclkName[sw]));
    try_switch();
  }
}

void Rcc::write_pll_cfg(std::uint32_t offset, std::uint32_t value, const Access& a) {
  const std::uint32_t old = reg(offset);
  const std::uint32_t v = a.merge(old, value, find(offset)->writable);
  const bool running = offset == PLLCFGR ? (on_[kPll] || (on_[kPllSai1] && (v ^ old) & (PLLSRC.mask() | PLLM.mask())))
                                         : on_[kPllSai1];
  // The output enables (P, Q, R at bits 16, 20, 24 of both registers) may change while the PLL
  // runs; only its configuration must not.
  constexpr std::uint32_t kOutputEnables = (1u << 16) | (1u << 20) | (1u << 24);
  if (((v ^ old) & ~kOutputEnables) != 0 && running)
    guest_error(strprintf("%s changed from 0x%08x to 0x%08x while the PLL is on", reg_name(offset), old, v));
  if (offset == PLLCFGR && PLLREN.in(old) && !PLLREN.in(v) && sysclk_source() == SysclkSource::PLL)
    guest_error("PLLCFGR.PLLREN cleared while the PLL drives the system clock");
  reg(offset) = v;
}

void Rcc::write_enable_or_reset(std::uint32_t offset, std::uint32_t value, const Access& a) {
  const std::uint32_t old = reg(offset);
  store(offset, value, a);
  const std::uint32_t rising = reg(offset) & ~old;
  if (offset > APB2RSTR || rising == 0) return;
  for (std::size_t p = 0; p < std::size(kEnable); ++p) {
    if (kRstrOffset[kEnable[p].word] == offset && ((rising >> kEnable[p].bit) & 1u))
      for (auto& fn : reset_listeners_[p]) fn();
  }
}

void Rcc::write_bdcr(std::uint32_t value, const Access& a) {
  if (backup_writable_ && !backup_writable_()) {
    guest_error(strprintf("write of 0x%08x to BDCR ignored: backup domain write-protected (PWR_CR1.DBP = 0)", value));
    return;
  }
  const std::uint32_t old = reg(BDCR);
  store(BDCR, value, a);
  if (BDRST.in(reg(BDCR))) reg(BDCR) = BDRST.mask();  // the backup domain is held in reset
  const bool was = LSEON.in(old), now = LSEON.in(reg(BDCR));
  if (!was && now) osc_on(kLse, kLseStartup);
  if (was && !now) osc_off(kLse);
}

void Rcc::write_csr(std::uint32_t value, const Access& a) {
  const std::uint32_t old = reg(CSR);
  store(CSR, value, a);
  const unsigned range = MSISRANGE.get(reg(CSR));
  if (range != MSISRANGE.get(old) && (range < 4 || range > 7)) {
    guest_error(strprintf("CSR.MSISRANGE = %u is not allowed (4..7); write ignored", range));
    reg(CSR) = MSISRANGE.with(reg(CSR), MSISRANGE.get(old));
  }
  if (a.covers(RMVF) && RMVF.in(value)) reg(CSR) &= ~RESET_FLAGS.mask();
  if (LSION.in(reg(CSR))) osc_on(kLsi, kLsiStartup);
  else osc_off(kLsi);
}

void Rcc::update() {
  const bool level = (reg(CIFR) & reg(CIER) & 0x67Fu) != 0;
  if (level != irq_level_) {
    irq_level_ = level;
    irq_.set_irq_level(kIrq, level);
  }
  const Clocks now = clocks();
  const bool clocks_changed = !(now == last_);
  if (clocks_changed) {
    last_ = now;
    for (auto& fn : clock_listeners_) fn();
  }
  std::array<std::uint32_t, 6> enables{};
  for (std::size_t i = 0; i < enables.size(); ++i) enables[i] = reg(kEnrOffset[i]);
  if (clocks_changed || enables != last_enables_ || on_ != last_on_) {
    last_enables_ = enables;
    last_on_ = on_;
    for (auto& fn : power_listeners_) fn();
  }
}

}  // namespace sim
