/*
 * Models a microcontroller's clock and reset controller at register level. Guest writes enter
 * through write_reg(), whose handlers check them, report illegal sequences through guest_error()
 * and start or stop oscillators with osc_on() and osc_off(). A start schedules an event that leads
 * to osc_ready(), which marks the oscillator ready and may complete a pending system clock switch.
 * Frequencies are computed on demand from the register words and the on, ready and sws state in
 * s_. Code that changes any of these must then call update(), or update_low_speed() for LSE, LSI
 * and RTC, since these compare with the last published values and fire the change hooks.
 */
#include "mcu/rcc.h"

namespace sim {
namespace {

// ---- Register map (RM0394 section 6.4) -------------------------------------------------------
struct Cr : Reg<Cr, 0x00, 0x0000'0063> {
  static constexpr char kName[] = "CR";
  // The stored word is not the source of the ready bits: read_reg() fills them from s_.ready on
  // each read. The reset value 0x63 sets MSION, MSIRDY and MSIRANGE = 6, which is 4 MHz in
  // kMsiRangeHz.
  static constexpr auto MSION = bit(0), MSIRDY = bit(1, Acc::ro), MSIPLLEN = bit(2), MSIRGSEL = bit(3, Acc::w1s),
                        MSIRANGE = bits(7, 4), HSION = bit(8), HSIKERON = bit(9), HSIRDY = bit(10, Acc::ro),
                        HSIASFS = bit(11), HSEON = bit(16), HSERDY = bit(17, Acc::ro), HSEBYP = bit(18),
                        CSSON = bit(19, Acc::unimp, "CSSON"), PLLON = bit(24), PLLRDY = bit(25, Acc::ro),
                        PLLSAI1ON = bit(26), PLLSAI1RDY = bit(27, Acc::ro);
  static constexpr auto kFields =
      SIM_FIELDS(MSION, MSIRDY, MSIPLLEN, MSIRGSEL, MSIRANGE, HSION, HSIKERON, HSIRDY, HSIASFS, HSEON, HSERDY, HSEBYP,
                 CSSON, PLLON, PLLRDY, PLLSAI1ON, PLLSAI1RDY);
};
struct Icscr : Reg<Icscr, 0x04, 0x1080'0090> {  // HSITRIM 16; the calibration bytes are this part's
  static constexpr char kName[] = "ICSCR";
  static constexpr auto MSICAL = bits(7, 0, Acc::ro), MSITRIM = bits(15, 8), HSICAL = bits(23, 16, Acc::ro),
                        HSITRIM = bits(28, 24);
  static constexpr auto kFields = SIM_FIELDS(MSICAL, MSITRIM, HSICAL, HSITRIM);
};
struct Cfgr : Reg<Cfgr, 0x08> {
  static constexpr char kName[] = "CFGR";
  // SW is the requested system clock and SWS the one in use. They differ while the requested
  // source is not ready, so read_reg() takes SWS from s_.sws and not from the stored word.
  static constexpr auto SW = bits(1, 0), SWS = bits(3, 2, Acc::ro), HPRE = bits(7, 4), PPRE1 = bits(10, 8),
                        PPRE2 = bits(13, 11), STOPWUCK = bit(15), MCOSEL = bits(27, 24), MCOPRE = bits(30, 28);
  static constexpr auto kFields = SIM_FIELDS(SW, SWS, HPRE, PPRE1, PPRE2, STOPWUCK, MCOSEL, MCOPRE);
};
// PLLSRC and PLLM here feed both PLLs, so a change to either also disturbs a running PLLSAI1;
// write_pll_cfg() checks for that. The reset value puts 16 in PLLN and leaves PLLSRC at 0, no
// input.
struct Pllcfgr : Reg<Pllcfgr, 0x0C, 0x0000'1000> {
  static constexpr char kName[] = "PLLCFGR";
  static constexpr auto PLLSRC = bits(1, 0), PLLM = bits(6, 4), PLLN = bits(14, 8), PLLPEN = bit(16), PLLP = bit(17),
                        PLLQEN = bit(20), PLLQ = bits(22, 21), PLLREN = bit(24), PLLR = bits(26, 25),
                        PLLPDIV = bits(31, 27);
  static constexpr auto kFields = SIM_FIELDS(PLLSRC, PLLM, PLLN, PLLPEN, PLLP, PLLQEN, PLLQ, PLLREN, PLLR, PLLPDIV);
  // The output enables may change while the PLL runs; its configuration must not.
  static constexpr std::uint32_t kOutputEnables = PLLPEN.mask() | PLLQEN.mask() | PLLREN.mask();
};
struct Pllsai1cfgr : Reg<Pllsai1cfgr, 0x10, 0x0000'1000> {  // no PLLSAI1M on L4x2: M is shared
  static constexpr char kName[] = "PLLSAI1CFGR";
  static constexpr auto PLLSAI1N = bits(14, 8), PLLSAI1PEN = bit(16), PLLSAI1P = bit(17), PLLSAI1QEN = bit(20),
                        PLLSAI1Q = bits(22, 21), PLLSAI1REN = bit(24), PLLSAI1R = bits(26, 25),
                        PLLSAI1PDIV = bits(31, 27);
  static constexpr auto kFields =
      SIM_FIELDS(PLLSAI1N, PLLSAI1PEN, PLLSAI1P, PLLSAI1QEN, PLLSAI1Q, PLLSAI1REN, PLLSAI1R, PLLSAI1PDIV);
  static constexpr std::uint32_t kOutputEnables = PLLSAI1PEN.mask() | PLLSAI1QEN.mask() | PLLSAI1REN.mask();
};
// Each enable sits at the bit position of its flag in CIFR, so update() can AND the two words. Bit
// 8 has no enable here, so CSSF cannot raise this interrupt line.
struct Cier : Reg<Cier, 0x18> {
  static constexpr char kName[] = "CIER";
  static constexpr auto LSIRDYIE = bit(0), LSERDYIE = bit(1), MSIRDYIE = bit(2), HSIRDYIE = bit(3), HSERDYIE = bit(4),
                        PLLRDYIE = bit(5), PLLSAI1RDYIE = bit(6), LSECSSIE = bit(9), HSI48RDYIE = bit(10);
  static constexpr auto kFields =
      SIM_FIELDS(LSIRDYIE, LSERDYIE, MSIRDYIE, HSIRDYIE, HSERDYIE, PLLRDYIE, PLLSAI1RDYIE, LSECSSIE, HSI48RDYIE);
};
struct Cifr : Reg<Cifr, 0x1C> {  // cleared through CICR
  static constexpr char kName[] = "CIFR";
  // osc_ready() sets a ready flag only if its CIER enable is already set at that moment. Enabling
  // the interrupt after the oscillator became ready does not raise the flag.
  static constexpr auto LSIRDYF = bit(0, Acc::ro), LSERDYF = bit(1, Acc::ro), MSIRDYF = bit(2, Acc::ro),
                        HSIRDYF = bit(3, Acc::ro), HSERDYF = bit(4, Acc::ro), PLLRDYF = bit(5, Acc::ro),
                        PLLSAI1RDYF = bit(6, Acc::ro), CSSF = bit(8, Acc::ro), LSECSSF = bit(9, Acc::ro),
                        HSI48RDYF = bit(10, Acc::ro);
  static constexpr auto kFields =
      SIM_FIELDS(LSIRDYF, LSERDYF, MSIRDYF, HSIRDYF, HSERDYF, PLLRDYF, PLLSAI1RDYF, CSSF, LSECSSF, HSI48RDYF);
};
struct Cicr : Reg<Cicr, 0x20> {  // write 1 clears the flag of CIFR
  static constexpr char kName[] = "CICR";
  static constexpr auto LSIRDYC = bit(0, Acc::wo), LSERDYC = bit(1, Acc::wo), MSIRDYC = bit(2, Acc::wo),
                        HSIRDYC = bit(3, Acc::wo), HSERDYC = bit(4, Acc::wo), PLLRDYC = bit(5, Acc::wo),
                        PLLSAI1RDYC = bit(6, Acc::wo), CSSC = bit(8, Acc::wo), LSECSSC = bit(9, Acc::wo),
                        HSI48RDYC = bit(10, Acc::wo);
  static constexpr auto kFields =
      SIM_FIELDS(LSIRDYC, LSERDYC, MSIRDYC, HSIRDYC, HSERDYC, PLLRDYC, PLLSAI1RDYC, CSSC, LSECSSC, HSI48RDYC);
};

// Peripheral enables and resets: one bit per block (those on this part), in one table; the *RSTR
// words use the positions of the *ENR words.
enum BusWord : unsigned { kAhb1, kAhb2, kAhb3, kApb1w1, kApb1w2, kApb2 };
// Place of one peripheral's bit. The same word and bit serve for both the enable and the reset
// register.
struct EnableBit {
  BusWord word;
  unsigned bit;
  bool has_reset = true;  // RTCAPB and WWDG have an enable but no reset bit
};
// Indexed by Peripheral: clock_enabled(), in_reset() and reset_signals_ all rely on entry p
// describing peripheral p. The assertion below checks only the number of entries, so a swapped
// pair would compile and gate the wrong block.
constexpr EnableBit kEnable[] = {
    {kAhb1, 0},           {kAhb1, 1},    {kAhb1, 8},    {kAhb1, 12},
    {kAhb1, 16},  // DMA1 DMA2 FLASH CRC TSC
    {kAhb2, 0},           {kAhb2, 1},    {kAhb2, 2},    {kAhb2, 7},
    {kAhb2, 13},          {kAhb2, 18},  // GPIOA B C H ADC RNG
    {kAhb3, 8},                         // QSPI
    {kApb1w1, 0},         {kApb1w1, 4},  {kApb1w1, 5},  {kApb1w1, 10, false},
    {kApb1w1, 11, false},  // TIM2 TIM6 TIM7 RTCAPB WWDG
    {kApb1w1, 15},        {kApb1w1, 17}, {kApb1w1, 21}, {kApb1w1, 23},
    {kApb1w1, 24},  // SPI3 USART2 I2C1 I2C3 CRS
    {kApb1w1, 25},        {kApb1w1, 26}, {kApb1w1, 28}, {kApb1w1, 29},
    {kApb1w1, 30},        {kApb1w1, 31},                // CAN1 USBFS PWR DAC1 OPAMP LPTIM1
    {kApb1w2, 0},         {kApb1w2, 2},  {kApb1w2, 5},  // LPUART1 SWPMI1 LPTIM2
    {kApb2, 0},           {kApb2, 11},   {kApb2, 12},   {kApb2, 14},
    {kApb2, 16},          {kApb2, 17},   {kApb2, 21},  // SYSCFG TIM1 SPI1 USART1 TIM15 TIM16 SAI1
};
static_assert(std::size(kEnable) == static_cast<std::size_t>(Peripheral::Count));
// Kept out of kEnable because that table must have exactly one entry per Peripheral. bus_fields()
// adds the bit to APB2ENR by hand.
constexpr EnableBit kFirewallEnable{kApb2, 7, false};  // APB2ENR.FWEN: an enable without a block model

template <class R>
constexpr FieldSet bus_fields(BusWord word, bool enables) {
  FieldSet s;
  for (const EnableBit& e : kEnable)
    if (e.word == word && (enables || e.has_reset)) s.add(bit<R>(e.bit));
  if (enables && word == kFirewallEnable.word) s.add(bit<R>(kFirewallEnable.bit));
  return s;
}
template <class Self, std::uint32_t Offset, BusWord Word>
struct ResetWord : Reg<Self, Offset> {
  static constexpr auto kFields = bus_fields<Self>(Word, false);
};
template <class Self, std::uint32_t Offset, BusWord Word, std::uint32_t Reset = 0>
struct EnableWord : Reg<Self, Offset, Reset> {
  static constexpr auto kFields = bus_fields<Self>(Word, true);
};
struct Ahb1rstr : ResetWord<Ahb1rstr, 0x28, kAhb1> {
  static constexpr char kName[] = "AHB1RSTR";
};
struct Ahb2rstr : ResetWord<Ahb2rstr, 0x2C, kAhb2> {
  static constexpr char kName[] = "AHB2RSTR";
};
struct Ahb3rstr : ResetWord<Ahb3rstr, 0x30, kAhb3> {
  static constexpr char kName[] = "AHB3RSTR";
};
struct Apb1rstr1 : ResetWord<Apb1rstr1, 0x38, kApb1w1> {
  static constexpr char kName[] = "APB1RSTR1";
};
struct Apb1rstr2 : ResetWord<Apb1rstr2, 0x3C, kApb1w2> {
  static constexpr char kName[] = "APB1RSTR2";
};
struct Apb2rstr : ResetWord<Apb2rstr, 0x40, kApb2> {
  static constexpr char kName[] = "APB2RSTR";
};
// The reset value 0x100 is bit 8, the FLASH entry of kEnable: its clock is on from reset.
struct Ahb1enr : EnableWord<Ahb1enr, 0x48, kAhb1, 0x0000'0100> {
  static constexpr char kName[] = "AHB1ENR";
};  // FLASHEN
struct Ahb2enr : EnableWord<Ahb2enr, 0x4C, kAhb2> {
  static constexpr char kName[] = "AHB2ENR";
};
struct Ahb3enr : EnableWord<Ahb3enr, 0x50, kAhb3> {
  static constexpr char kName[] = "AHB3ENR";
};
struct Apb1enr1 : EnableWord<Apb1enr1, 0x58, kApb1w1> {
  static constexpr char kName[] = "APB1ENR1";
};
struct Apb1enr2 : EnableWord<Apb1enr2, 0x5C, kApb1w2> {
  static constexpr char kName[] = "APB1ENR2";
};
struct Apb2enr : EnableWord<Apb2enr, 0x60, kApb2> {
  static constexpr char kName[] = "APB2ENR";
};
// Indexed by BusWord, as is kRstrOffset below. update() also walks this array to see whether an
// enable word changed.
constexpr std::uint32_t kEnrOffset[6] = {Ahb1enr::kOffset,  Ahb2enr::kOffset,  Ahb3enr::kOffset,
                                         Apb1enr1::kOffset, Apb1enr2::kOffset, Apb2enr::kOffset};
constexpr std::uint32_t kRstrOffset[6] = {Ahb1rstr::kOffset,  Ahb2rstr::kOffset,  Ahb3rstr::kOffset,
                                          Apb1rstr1::kOffset, Apb1rstr2::kOffset, Apb2rstr::kOffset};
// Sleep-mode enables: stored as written; sleep modes are not modelled.
template <class Self, std::uint32_t Offset, std::uint32_t Reset>
struct SleepWord : Reg<Self, Offset, Reset> {
  // One 32-bit wide field makes the whole word writable, so what the guest wrote reads back
  // unchanged.
  static constexpr auto SMEN = Reg<Self, Offset, Reset>::bits(31, 0);
  static constexpr auto kFields = SIM_FIELDS(SMEN);
};
struct Ahb1smenr : SleepWord<Ahb1smenr, 0x68, 0x0001'1303> {
  static constexpr char kName[] = "AHB1SMENR";
};
struct Ahb2smenr : SleepWord<Ahb2smenr, 0x6C, 0x0005'32FF> {
  static constexpr char kName[] = "AHB2SMENR";
};
struct Ahb3smenr : SleepWord<Ahb3smenr, 0x70, 0x0000'0100> {
  static constexpr char kName[] = "AHB3SMENR";
};
struct Apb1smenr1 : SleepWord<Apb1smenr1, 0x78, 0xF2FE'CA3F> {
  static constexpr char kName[] = "APB1SMENR1";
};
struct Apb1smenr2 : SleepWord<Apb1smenr2, 0x7C, 0x0000'0025> {
  static constexpr char kName[] = "APB1SMENR2";
};
struct Apb2smenr : SleepWord<Apb2smenr, 0x80, 0x0167'7C01> {
  static constexpr char kName[] = "APB2SMENR";
};

struct Ccipr : Reg<Ccipr, 0x88> {
  static constexpr char kName[] = "CCIPR";
  static constexpr auto USART1SEL = bits(1, 0), USART2SEL = bits(3, 2), LPUART1SEL = bits(11, 10),
                        I2C1SEL = bits(13, 12), I2C3SEL = bits(17, 16), LPTIM1SEL = bits(19, 18),
                        LPTIM2SEL = bits(21, 20), SAI1SEL = bits(23, 22), CLK48SEL = bits(27, 26),
                        ADCSEL = bits(29, 28), SWPMI1SEL = bit(30);
  static constexpr auto kFields = SIM_FIELDS(USART1SEL, USART2SEL, LPUART1SEL, I2C1SEL, I2C3SEL, LPTIM1SEL, LPTIM2SEL,
                                             SAI1SEL, CLK48SEL, ADCSEL, SWPMI1SEL);
};
// Kept across system_reset(). A write that sets BDRST wipes every other bit, see write_bdcr().
struct Bdcr : Reg<Bdcr, 0x90> {  // write-protected unless PWR_CR1.DBP
  static constexpr char kName[] = "BDCR";
  static constexpr auto LSEON = bit(0), LSERDY = bit(1, Acc::ro), LSEBYP = bit(2), LSEDRV = bits(4, 3),
                        LSECSSON = bit(5), LSECSSD = bit(6, Acc::ro), RTCSEL = bits(9, 8), RTCEN = bit(15),
                        BDRST = bit(16), LSCOEN = bit(24), LSCOSEL = bit(25);
  static constexpr auto kFields =
      SIM_FIELDS(LSEON, LSERDY, LSEBYP, LSEDRV, LSECSSON, LSECSSD, RTCSEL, RTCEN, BDRST, LSCOEN, LSCOSEL);
};
struct Csr : Reg<Csr, 0x94, 0x0C00'0600> {  // PINRSTF | BORRSTF after power-on, MSISRANGE 4 MHz
  static constexpr char kName[] = "CSR";
  // MSISRANGE gives the MSI range until CR.MSIRGSEL is set, from when CR.MSIRANGE counts. Its
  // reset value 6 is 4 MHz.
  static constexpr auto LSION = bit(0), LSIRDY = bit(1, Acc::ro), MSISRANGE = bits(11, 8), RMVF = bit(23, Acc::wo),
                        RESET_FLAGS = bits(31, 24, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(LSION, LSIRDY, MSISRANGE, RMVF, RESET_FLAGS);
};
struct Crrcr : Reg<Crrcr, 0x98> {
  static constexpr char kName[] = "CRRCR";
  static constexpr auto HSI48ON = bit(0), HSI48RDY = bit(1, Acc::ro), HSI48CAL = bits(15, 7, Acc::ro);
  static constexpr auto kFields = SIM_FIELDS(HSI48ON, HSI48RDY, HSI48CAL);
};

// The register list handed to the RegisterBlock base. A new register struct has to be added here
// too; write_pll_cfg(), for one, looks up its writable mask with find().
constexpr auto kRegs =
    table<Cr, Icscr, Cfgr, Pllcfgr, Pllsai1cfgr, Cier, Cifr, Cicr, Ahb1rstr, Ahb2rstr, Ahb3rstr, Apb1rstr1, Apb1rstr2,
          Apb2rstr, Ahb1enr, Ahb2enr, Ahb3enr, Apb1enr1, Apb1enr2, Apb2enr, Ahb1smenr, Ahb2smenr, Ahb3smenr, Apb1smenr1,
          Apb1smenr2, Apb2smenr, Ccipr, Bdcr, Csr, Crrcr>();

// Indexed by the 4-bit range fields of CR and CSR. The fields can hold 12 to 15, so range must be
// checked before it is used as an index.
constexpr std::uint64_t kMsiRangeHz[12] = {100'000,   200'000,   400'000,    800'000,    1'000'000,  2'000'000,
                                           4'000'000, 8'000'000, 16'000'000, 24'000'000, 32'000'000, 48'000'000};
constexpr std::uint64_t kHsi16Hz = 16'000'000, kLseHz = Rcc::kLseNominalHz, kLsiHz = Rcc::kLsiNominalHz;
constexpr std::uint64_t kMHz = 1'000'000;

// Indexed by Osc, as is kOscFlag below. The order must follow that enum.
constexpr const char* kOscName[] = {"MSI", "HSI16", "HSE", "PLL", "PLLSAI1", "LSE", "LSI", "HSI48"};
// CIFR flag of each oscillator (CIER has its enable at the same position).
constexpr unsigned kOscFlag[] = {Cifr::MSIRDYF.pos,     Cifr::HSIRDYF.pos, Cifr::HSERDYF.pos, Cifr::PLLRDYF.pos,
                                 Cifr::PLLSAI1RDYF.pos, Cifr::LSERDYF.pos, Cifr::LSIRDYF.pos, Cifr::HSI48RDYF.pos};
constexpr const char* kSysclkName[] = {"MSI", "HSI16", "HSE", "PLL"};

// Codes below 8 do not divide. The table skips 32, so it cannot be replaced by a shift: 11 gives
// 16 and 12 gives 64.
constexpr unsigned ahb_div(unsigned hpre) {
  constexpr unsigned div[8] = {2, 4, 8, 16, 64, 128, 256, 512};
  return hpre < 8 ? 1 : div[hpre - 8];
}
// Codes below 4 do not divide; above that each step doubles. Code 4 gives 1 << 1 = 2, code 5 gives
// 4 and code 7 gives 16.
constexpr unsigned apb_div(unsigned ppre) { return ppre < 4 ? 1 : 1u << (ppre - 3); }

}  // namespace

Rcc::Rcc(Scheduler& sched, Diagnostics& diag, IrqLines& irq)
    : RegisterBlock("RCC", diag, kRegs), sched_(sched), irq_(irq) {
  reset();
}

// Every oscillator but MSI off, nothing pending, the registers at their reset values.
void Rcc::reset_clocks() {
  // Cancel the pending events first: a start-up event left from before the reset would otherwise
  // call osc_ready() later and act on the new state.
  for (int o = 0; o < kOscCount; ++o) sched_.cancel(event_[o]);
  sched_.cancel(wake_event_);
  s_.wake_due.reset();
  s_.stopped = false;
  s_.lsi_forced = false;
  s_.ready_due = {};
  reset_table();
  s_.on.fill(false);
  s_.ready.fill(false);
  s_.on[kMsi] = s_.ready[kMsi] = true;  // the part starts on MSI at 4 MHz
  s_.sws = 0;
}

void Rcc::reset() {
  // The clock hooks run before the backup domain hook, and both after the registers hold their
  // reset values, so listeners that query this object see the state after the reset.
  reset_clocks();
  update();
  backup_domain_reset();
  update_low_speed();
}

// The backup domain (BDCR, and the LSE it runs) is kept; CSR's reset flags are sticky.
void Rcc::system_reset(ResetCause cause) {
  // These copies must be taken before reset_clocks(), which returns the registers to their reset
  // values, clears the on and ready flags and cancels the LSE event.
  const std::uint32_t bdcr = reg<Bdcr>();
  const std::uint32_t flags = reg<Csr>() & Csr::RESET_FLAGS.mask();
  const bool lse_on = s_.on[kLse], lse_ready = s_.ready[kLse];
  const auto lse_due = s_.ready_due[kLse];
  reset_clocks();
  reg<Bdcr>() = bdcr;
  s_.on[kLse] = lse_on;
  s_.ready[kLse] = lse_ready;
  // An LSE still starting keeps its original due time: the reset neither restarts nor shortens the
  // start-up. The callback does the same two steps as ready_event().
  if (lse_due) {
    s_.ready_due[kLse] = lse_due;
    event_[kLse] = sched_.at(*lse_due, [this] {
      s_.ready_due[kLse].reset();
      osc_ready(kLse);
    });
  }
  // The flags each cause sets (RM0394 6.4.29; an internal reset also pulses NRST, so PINRSTF
  // comes with it: memory). Leaving Standby sets none here: PWR_SR1.SBF tells it.
  std::uint32_t set = 0;
  switch (cause) {
    case ResetCause::PowerOn: set = (1u << 27) | (1u << 26); break;  // BORRSTF, PINRSTF
    case ResetCause::Pin: set = 1u << 26; break;
    case ResetCause::Software: set = (1u << 28) | (1u << 26); break;             // SFTRSTF
    case ResetCause::IndependentWatchdog: set = (1u << 29) | (1u << 26); break;  // IWDGRSTF
    case ResetCause::WindowWatchdog: set = (1u << 30) | (1u << 26); break;       // WWDGRSTF
    case ResetCause::LowPower: set = (1u << 31) | (1u << 26); break;             // LPWRRSTF
    case ResetCause::StandbyExit: break;
    case ResetCause::ShutdownExit: set = (1u << 27) | (1u << 26); break;  // as a brown-out
  }
  // Flags add up over resets until the guest writes RMVF or the power comes on. A pin reset
  // followed by a software reset leaves bits 26 and 28 set.
  const std::uint32_t kept = cause == ResetCause::PowerOn ? 0 : flags;
  // The flag bits in CSR's reset value are masked out first. Without that every reset, even a
  // Standby exit that sets no flag, would report BORRSTF and PINRSTF.
  reg<Csr>() = (reg<Csr>() & ~Csr::RESET_FLAGS.mask()) | kept | set;
  update();
  update_low_speed();
}

// ---- Clocks ------------------------------------------------------------------------------------

std::uint64_t Rcc::msi_hz() const {
  if (!s_.ready[kMsi]) return 0;
  const std::uint32_t range = is_set(Cr::MSIRGSEL) ? field(Cr::MSIRANGE) : field(Csr::MSISRANGE);
  // Also guards the table index below. pll_input_hz() relies on this: a non-zero result means that
  // the range is below 12.
  if (range >= 12) return 0;
  // Rounded to the hertz: exact for the whole-MHz ranges, and the same on every host.
  const std::int64_t scaled = static_cast<std::int64_t>(kMsiRangeHz[range]) * (1'000'000 + msi_error_ppm_);
  return static_cast<std::uint64_t>((scaled + 500'000) / 1'000'000);
}
std::uint64_t Rcc::hsi16_hz() const { return s_.ready[kHsi] ? kHsi16Hz : 0; }
std::uint64_t Rcc::hse_hz() const { return s_.ready[kHse] ? hse_fitted_hz_ : 0; }
std::uint64_t Rcc::lse_hz() const { return s_.ready[kLse] ? kLseHz : 0; }
std::uint64_t Rcc::lsi_hz() const { return s_.ready[kLsi] ? kLsiHz : 0; }

// A crystal's nominal frequency off by `ppm`, in microhertz: exact for whole ppm.
static std::uint64_t microhertz(std::uint64_t hz, std::int32_t ppm) {
  // Hertz times a million is microhertz, so scaling by 1'000'000 + ppm applies the error and
  // converts the unit in one step with nothing to round. 32'768 Hz at +20 ppm gives
  // 32'768'655'360.
  return hz * static_cast<std::uint64_t>(1'000'000 + static_cast<std::int64_t>(ppm));
}
std::uint64_t Rcc::lse_microhertz() const { return s_.ready[kLse] ? microhertz(kLseHz, lse_error_ppm_) : 0; }
std::uint64_t Rcc::lsi_microhertz() const { return s_.ready[kLsi] ? microhertz(kLsiHz, lsi_error_ppm_) : 0; }
// Returns 0 when RTCEN is clear, no source is selected or the selected source is not ready.
// update_low_speed() uses this to notice that the RTC clock came, went or changed.
std::uint64_t Rcc::rtc_microhertz() const {
  if (!is_set(Bdcr::RTCEN)) return 0;
  switch (field(Bdcr::RTCSEL)) {
    case 1: return lse_microhertz();
    case 2: return lsi_microhertz();
    // Multiplied before the division so that the part below one hertz is kept.
    case 3: return hse_hz() * 1'000'000 / 32;
    default: return 0;
  }
}
unsigned Rcc::lse_drive() const { return field(Bdcr::LSEDRV); }
// Any `which` other than 1 selects LPTIM2. Only LSE and LSI carry their error below one hertz; the
// other two are whole hertz scaled up.
std::uint64_t Rcc::lptim_kernel_microhertz(unsigned which) const {
  switch (which == 1 ? field(Ccipr::LPTIM1SEL) : field(Ccipr::LPTIM2SEL)) {
    case 0: return pclk1_hz() * 1'000'000;
    case 1: return lsi_microhertz();
    case 2: return hsi16_hz() * 1'000'000;
    default: return lse_microhertz();
  }
}

// Input of both PLLs after the shared divider M, or 0 when the source is not running. With
// `nominal` the MSI error is left out, which check_pll() needs: at -1000 ppm a 4 MHz MSI would
// read 3'996'000 Hz and seem to break the 4 MHz limit.
std::uint64_t Rcc::pll_input_hz(bool nominal) const {
  const std::uint32_t cfg = reg<Pllcfgr>();
  std::uint64_t src = 0;
  switch (Pllcfgr::PLLSRC.get(cfg)) {
    case 1: {
      src = msi_hz();
      if (nominal && src != 0) {
        const std::uint32_t range = is_set(Cr::MSIRGSEL) ? field(Cr::MSIRANGE) : field(Csr::MSISRANGE);
        src = kMsiRangeHz[range];
      }
      break;
    }
    case 2: src = hsi16_hz(); break;
    case 3: src = hse_hz(); break;
    default: break;
  }
  // The field holds the divider minus one. The division drops fractions before N multiplies: 4 MHz
  // with PLLM = 2 gives 1'333'333 Hz.
  return src / (Pllcfgr::PLLM.get(cfg) + 1);
}

std::uint64_t Rcc::pll_vco_hz(unsigned n) const { return pll_input_hz() * n; }

// The output exists only when the PLL has locked and its R enable is set. With a 4 MHz input, PLLN
// = 40 and PLLR = 0, the VCO runs at 160 MHz and R gives 160 / (2 * 1) = 80 MHz.
std::uint64_t Rcc::pll_r_hz() const {
  const std::uint32_t cfg = reg<Pllcfgr>();
  if (!s_.ready[kPll] || !Pllcfgr::PLLREN.in(cfg)) return 0;
  return pll_vco_hz(Pllcfgr::PLLN.get(cfg)) / (2 * (Pllcfgr::PLLR.get(cfg) + 1));
}

std::uint64_t Rcc::pllsai1_r_hz() const {
  const std::uint32_t cfg = reg<Pllsai1cfgr>();
  if (!s_.ready[kPllSai1] || !Pllsai1cfgr::PLLSAI1REN.in(cfg)) return 0;
  return pll_vco_hz(Pllsai1cfgr::PLLSAI1N.get(cfg)) / (2 * (Pllsai1cfgr::PLLSAI1R.get(cfg) + 1));
}

// Tests `on` and not `ready`, unlike pll_r_hz(): the VCO counts as running while it is still
// locking.
std::uint64_t Rcc::main_pll_vco_hz() const { return s_.on[kPll] ? pll_vco_hz(Pllcfgr::PLLN.get(reg<Pllcfgr>())) : 0; }

std::uint64_t Rcc::pllsai1_vco_hz() const {
  return s_.on[kPllSai1] ? pll_vco_hz(Pllsai1cfgr::PLLSAI1N.get(reg<Pllsai1cfgr>())) : 0;
}

SysclkSource Rcc::sysclk_source() const { return static_cast<SysclkSource>(s_.sws); }

// Follows s_.sws, the source in use, not the SW request. The result is 0 in Stop, when the
// source's ready flag is clear although s_.sws still names it; callers that divide by a clock must
// expect this.
std::uint64_t Rcc::sysclk_hz() const {
  switch (sysclk_source()) {
    case SysclkSource::MSI: return msi_hz();
    case SysclkSource::HSI16: return hsi16_hz();
    case SysclkSource::HSE: return hse_hz();
    case SysclkSource::PLL: return pll_r_hz();
  }
  return 0;
}

unsigned Rcc::ahb_divider() const { return ahb_div(field(Cfgr::HPRE)); }
std::uint64_t Rcc::hclk_hz() const { return sysclk_hz() / ahb_divider(); }
// HCLK as it would be without the MSI error, found by undoing the error on the real value. At
// +1000 ppm 4'004'000 Hz gives back 4'000'000. Clocks not derived from MSI are returned as they
// are.
std::uint64_t Rcc::hclk_nominal_hz() const {
  const std::uint64_t hz = hclk_hz();
  const bool from_msi =
      sysclk_source() == SysclkSource::MSI || (sysclk_source() == SysclkSource::PLL && field(Pllcfgr::PLLSRC) == 1);
  if (!from_msi || msi_error_ppm_ == 0) return hz;
  const unsigned __int128 num = static_cast<unsigned __int128>(hz) * 1'000'000;
  const std::uint64_t den = static_cast<std::uint64_t>(1'000'000 + msi_error_ppm_);
  return static_cast<std::uint64_t>((num + den / 2) / den);
}
std::uint64_t Rcc::pclk1_hz() const { return hclk_hz() / apb_div(field(Cfgr::PPRE1)); }
std::uint64_t Rcc::pclk2_hz() const { return hclk_hz() / apb_div(field(Cfgr::PPRE2)); }
std::uint64_t Rcc::timer_clock_hz(bool apb2) const {
  const unsigned div = apb_div(apb2 ? field(Cfgr::PPRE2) : field(Cfgr::PPRE1));
  // Timers get twice the APB clock unless the APB divider is 1. With HCLK at 80 MHz and a divider
  // of 4 the bus runs at 20 MHz and the timers at 40 MHz.
  return div == 1 ? hclk_hz() : 2 * hclk_hz() / div;
}

std::uint64_t Rcc::adc_kernel_hz() const {
  switch (field(Ccipr::ADCSEL)) {
    case 1: return pllsai1_r_hz();
    case 3: return sysclk_hz();
    default: return 0;  // 0: no clock; 2: PLLSAI2 does not exist on this part
  }
}

std::uint64_t Rcc::usart2_kernel_hz() const {
  switch (field(Ccipr::USART2SEL)) {
    case 0: return pclk1_hz();
    case 1: return sysclk_hz();
    case 2: return hsi16_hz();
    default: return lse_hz();
  }
}

// Filled by position, so the order must match the members of Clocks. update() compares the whole
// set with the last one, so a clock added here also triggers clock_changed() when it moves.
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
  // A peripheral without a reset bit has no field at this position, since bus_fields() leaves it
  // out of the *RSTR word.
  return (reg(kRstrOffset[e.word]) >> e.bit) & 1u;
}

std::function<bool()> Rcc::clock_gate(Peripheral p) const {
  // The test runs at each call and so follows later register writes. It captures `this`, so the
  // function must not outlive this object.
  return [this, p] { return clock_enabled(p) && !in_reset(p); };
}

// ---- Oscillators -------------------------------------------------------------------------------

void Rcc::osc_on(Osc o, Picos delay) {
  // Callers may ask for an oscillator that is already on; the start-up in progress or the ready
  // state is then left alone. write_reg() and write_csr() rely on this, as they call here on every
  // write with the enable bit set.
  if (s_.on[o]) return;
  s_.on[o] = true;
  sched_.cancel(event_[o]);
  // The due time is stored beside the event so that system_reset() can schedule a pending LSE
  // start again for the same moment.
  s_.ready_due[o] = sched_.now() + delay;
  event_[o] = sched_.after(delay, [this, o] { ready_event(o); });
}

void Rcc::ready_event(Osc o) {
  s_.ready_due[o].reset();
  osc_ready(o);
}

// Drops the oscillator at once and cancels a pending start. It does not check whether the system
// clock depends on it; write_cr() does that before it calls here.
void Rcc::osc_off(Osc o) {
  s_.on[o] = false;
  s_.ready[o] = false;
  sched_.cancel(event_[o]);
  s_.ready_due[o].reset();
}

// While blocked, a main PLL that reaches its lock time is only noted as held. Lifting the block
// completes that lock at once; if the lock time has not come yet, the scheduled event completes it
// as usual.
void Rcc::set_pll_lock_blocked(bool blocked) {
  s_.pll_lock_blocked = blocked;
  if (s_.pll_lock_blocked || !s_.pll_lock_held) return;
  s_.pll_lock_held = false;
  osc_ready(kPll);
}

// End of a start-up. The checks below leave `on` set and `ready` clear, so the guest sees its
// enable bit with a ready flag that stays 0. As osc_on() ignores an oscillator that is on,
// switching it off and on again is what begins a new attempt.
void Rcc::osc_ready(Osc o) {
  if (!s_.on[o]) return;
  if (o == kPll && s_.pll_lock_blocked) {
    s_.pll_lock_held = true;
    return;
  }
  if (o == kHse && hse_fitted_hz_ == 0) {
    guest_error("HSEON: no HSE crystal or clock on this board, HSERDY stays 0");
    return;
  }
  if (o == kLse && !lse_fitted_) {
    guest_error("LSEON: no LSE crystal on this board, LSERDY stays 0");
    return;
  }
  if (o == kLse && is_set(Bdcr::LSEBYP)) {
    guest_error("BDCR.LSEBYP set: the board has a crystal, not a clock, on OSC32_IN; LSERDY stays 0");
    return;
  }
  // Checked at lock time, not only at switch-on: the input may have become ready, or been stopped,
  // in the meantime.
  if ((o == kPll || o == kPllSai1) && pll_input_hz() == 0) {
    guest_error(
        strprintf("%s does not lock: its input clock (PLLSRC %u) is not running", kOscName[o], field(Pllcfgr::PLLSRC)));
    return;
  }
  s_.ready[o] = true;
  if ((reg<Cier>() >> kOscFlag[o]) & 1u) reg<Cifr>() |= 1u << kOscFlag[o];
  // Comes before update(), so that one pass publishes both the new oscillator and a system clock
  // that moved to it.
  try_switch();
  update();
  if (o == kLse || o == kLsi) update_low_speed();
}

// A PLL needs its R output enabled as well as lock before it can drive the system clock.
bool Rcc::source_ready(SysclkSource s) const {
  switch (s) {
    case SysclkSource::MSI: return s_.ready[kMsi];
    case SysclkSource::HSI16: return s_.ready[kHsi];
    case SysclkSource::HSE: return s_.ready[kHse];
    case SysclkSource::PLL: return s_.ready[kPll] && is_set(Pllcfgr::PLLREN);
  }
  return false;
}

// Completes a switch the guest requested earlier. osc_ready() calls it because SW may have been
// written before the source was ready; until then the old source keeps running.
void Rcc::try_switch() {
  const unsigned target = field(Cfgr::SW);
  if (target != s_.sws && source_ready(static_cast<SysclkSource>(target))) s_.sws = target;
}

// True when switching `o` off would stop the system clock; the hardware refuses that.
bool Rcc::osc_feeds_system(Osc o) const {
  // Indexed by the SWS code. If the PLL drives the system, its input oscillator counts too: with
  // SWS = 3 and PLLSRC = 2, neither the PLL nor HSI16 may be switched off.
  static constexpr Osc kSysOsc[] = {kMsi, kHsi, kHse, kPll};
  if (kSysOsc[s_.sws] == o) return true;
  if (s_.sws == 3) {
    const unsigned src = field(Pllcfgr::PLLSRC);
    return (src == 1 && o == kMsi) || (src == 2 && o == kHsi) || (src == 3 && o == kHse);
  }
  return false;
}

// Reports settings outside the PLL's limits when it is switched on. It only reports; write_cr()
// starts the PLL anyway. It works on nominal frequencies, so an MSI error does not cause a report.
void Rcc::check_pll(Osc o) {
  const char* name = kOscName[o];
  const bool main = o == kPll;
  const std::uint32_t cfg = main ? reg<Pllcfgr>() : reg<Pllsai1cfgr>();
  const unsigned pll_r = main ? Pllcfgr::PLLR.get(cfg) : Pllsai1cfgr::PLLSAI1R.get(cfg);
  const bool r_enabled = main ? Pllcfgr::PLLREN.in(cfg) : Pllsai1cfgr::PLLSAI1REN.in(cfg);
  const unsigned src = field(Pllcfgr::PLLSRC);
  if (src == 0) {
    guest_error(strprintf("%s switched on with PLLCFGR.PLLSRC = 0 (no input): it will not lock", name));
    return;
  }
  const std::uint64_t in = pll_input_hz(/*nominal=*/true);
  if (in == 0) {
    guest_error(strprintf("%s switched on while its input (%s) is not running", name, kSysclkName[src]));
    return;
  }
  if (in < 4 * kMHz || in > 16 * kMHz)
    guest_error(strprintf("%s input after M is %llu Hz, outside 4..16 MHz", name, static_cast<unsigned long long>(in)));
  const unsigned n = main ? Pllcfgr::PLLN.get(cfg) : Pllsai1cfgr::PLLSAI1N.get(cfg);
  if (n < 8 || n > 86) guest_error(strprintf("%s N = %u, outside 8..86", name, n));
  const std::uint64_t vco = in * n;
  if (vco < 64 * kMHz || vco > 344 * kMHz)
    guest_error(strprintf("%s VCO at %llu Hz, outside 64..344 MHz", name, static_cast<unsigned long long>(vco)));
  // Checked only with the R output enabled. An input of 4 MHz with N = 40 and PLLR = 0 gives
  // exactly 80 MHz and passes; N = 42 gives 84 MHz and is reported.
  if (r_enabled && vco / (2 * (pll_r + 1)) > 80 * kMHz)
    guest_error(strprintf("%s R output %llu Hz is above 80 MHz", name,
                          static_cast<unsigned long long>(vco / (2 * (pll_r + 1)))));
}

// ---- Register access ---------------------------------------------------------------------------

std::uint32_t Rcc::read_reg(std::uint32_t offset, const Access&) {
  // Ready flags and SWS live in s_ and are laid over the stored word here, so the register words
  // need no update when an oscillator changes state.
  switch (offset) {
    case Cr::kOffset: {
      std::uint32_t v = reg<Cr>() & ~Cr::kFields.readonly;  // the ready flags, from the oscillators
      v |= Cr::MSIRDY.put(s_.ready[kMsi]) | Cr::HSIRDY.put(s_.ready[kHsi]) | Cr::HSERDY.put(s_.ready[kHse]);
      return v | Cr::PLLRDY.put(s_.ready[kPll]) | Cr::PLLSAI1RDY.put(s_.ready[kPllSai1]);
    }
    case Cfgr::kOffset: return Cfgr::SWS.with(reg<Cfgr>(), s_.sws);
    case Bdcr::kOffset: return Bdcr::LSERDY.with(reg<Bdcr>(), s_.ready[kLse]);
    case Csr::kOffset: return Csr::LSIRDY.with(reg<Csr>(), s_.ready[kLsi]);
    case Crrcr::kOffset: return Crrcr::HSI48RDY.with(reg<Crrcr>(), s_.ready[kHsi48]);
    case Cicr::kOffset: return 0;  // write-only
    default: return reg(offset);
  }
}

// Every write ends in update(), so the handlers need not publish clock, interrupt or enable
// changes themselves. A plain store to CIER, for example, can raise or drop the interrupt line
// this way.
void Rcc::write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) {
  switch (offset) {
    case Cr::kOffset: write_cr(value, a); break;
    case Cfgr::kOffset: write_cfgr(value, a); break;
    case Pllcfgr::kOffset:
    case Pllsai1cfgr::kOffset: write_pll_cfg(offset, value, a); break;
    case Cifr::kOffset: warn_once("cifr", "write to CIFR (read-only; clear flags through CICR)"); break;
    // The flag positions of CICR and CIFR are the same, so the value serves directly as a clear
    // mask. Limiting it to a.mask keeps a byte or halfword write from clearing flags outside its
    // bytes.
    case Cicr::kOffset: reg<Cifr>() &= ~(value & a.mask); break;
    case Ahb1rstr::kOffset:
    case Ahb2rstr::kOffset:
    case Ahb3rstr::kOffset:
    case Apb1rstr1::kOffset:
    case Apb1rstr2::kOffset:
    case Apb2rstr::kOffset:
    case Ahb1enr::kOffset:
    case Ahb2enr::kOffset:
    case Ahb3enr::kOffset:
    case Apb1enr1::kOffset:
    case Apb1enr2::kOffset:
    case Apb2enr::kOffset: write_enable_or_reset(offset, value, a); break;
    case Bdcr::kOffset: write_bdcr(value, a); break;
    case Csr::kOffset: write_csr(value, a); break;
    case Crrcr::kOffset:
      store(Crrcr::kOffset, value, a);
      if (is_set(Crrcr::HSI48ON))
        osc_on(kHsi48, kHsi48Startup);
      else
        osc_off(kHsi48);
      break;
    default: store(offset, value, a); break;
  }
  update();
}

// Works in two passes over the enable bits: the first settles which changes are refused and
// corrects the new value, the second acts on what remains. No oscillator is touched before the
// final register value is known.
void Rcc::write_cr(std::uint32_t value, const Access& a) {
  const std::uint32_t old = reg<Cr>();
  std::uint32_t v = merged<Cr>(value, a);
  // Writing 0 to these bits keeps the old value and writing 1 sets them, so they are ORed in from
  // both the old word and the written bits.
  v |= (old | (value & a.mask)) & (Cr::kFields.set_on_1 | Cr::CSSON.mask());  // MSIRGSEL; CSSON is set-only too
  if (Cr::MSIRANGE.get(v) != Cr::MSIRANGE.get(old)) {
    if (Cr::MSIRANGE.get(v) > 11) {
      guest_error(strprintf("CR.MSIRANGE = %u is reserved; write ignored", Cr::MSIRANGE.get(v)));
      v = Cr::MSIRANGE.with(v, Cr::MSIRANGE.get(old));
    } else if (s_.on[kMsi] && !s_.ready[kMsi]) {
      guest_error("CR.MSIRANGE changed while MSI is on but not ready; write ignored");
      v = Cr::MSIRANGE.with(v, Cr::MSIRANGE.get(old));
    }
  }
  struct OnBit {
    Field<Cr> f;
    Osc o;
    Picos delay;
  };
  const OnBit bits[] = {{Cr::MSION, kMsi, kMsiStartup},
                        {Cr::HSION, kHsi, kHsiStartup},
                        {Cr::HSEON, kHse, kHseStartup},
                        {Cr::PLLON, kPll, kPllLock},
                        {Cr::PLLSAI1ON, kPllSai1, kPllLock}};
  // An enable that must not be cleared is put back into v, so the second pass sees no change for
  // it.
  for (const auto& b : bits) {
    const bool was = b.f.in(old), now = b.f.in(v);
    if (was && !now && osc_feeds_system(b.o)) {
      guest_error(
          strprintf("%s cannot be switched off while it drives the system clock; bit stays set", kOscName[b.o]));
      v |= b.f.mask();
    }
  }
  // Stored before the second pass because check_pll() reads the MSI range through the register,
  // and must see the range from this same write.
  reg<Cr>() = v;
  // The sources come before the PLLs in the table. When one write sets HSION and PLLON, HSI16 is
  // started first but is not ready yet, and check_pll() reports an input that is not running.
  for (const auto& b : bits) {
    const bool was = b.f.in(old), now = b.f.in(v);
    if (!was && now) {
      if (b.o == kPll || b.o == kPllSai1) check_pll(b.o);
      osc_on(b.o, b.delay);
    } else if (was && !now) {
      osc_off(b.o);
      // Indexed by PLLSRC. Code 0 has no input, and kOscCount stands there because it matches no
      // oscillator.
      static constexpr Osc kPllInput[] = {kOscCount, kMsi, kHsi, kHse};
      if (b.o == kPllInput[field(Pllcfgr::PLLSRC)] && (s_.ready[kPll] || s_.ready[kPllSai1])) {
        guest_error(strprintf("%s switched off while it feeds the PLLs: they lose lock", kOscName[b.o]));
        // The PLLs stay switched on but lose their ready flags. osc_on() does nothing for an
        // oscillator that is on, so the guest has to switch them off and on again to get a new
        // lock.
        s_.ready[kPll] = s_.ready[kPllSai1] = false;
      }
    }
  }
  if (Cr::MSIPLLEN.in(v) && !Cr::MSIPLLEN.in(old) && !s_.ready[kLse])
    guest_error("CR.MSIPLLEN set while LSE is not ready");
}

void Rcc::write_cfgr(std::uint32_t value, const Access& a) {
  const std::uint32_t old = reg<Cfgr>();
  const std::uint32_t v = merged<Cfgr>(value, a);
  reg<Cfgr>() = v;
  const unsigned sw = Cfgr::SW.get(v);
  // The second condition catches a repeated write of a request that is still waiting: SW does not
  // change then, but it differs from the source in use.
  if (sw != Cfgr::SW.get(old) || sw != s_.sws) {
    if (sw == 3 && s_.ready[kPll] && !is_set(Pllcfgr::PLLREN))
      guest_error("CFGR.SW selects the PLL but PLLCFGR.PLLREN is 0: the switch waits");
    else if (!source_ready(static_cast<SysclkSource>(sw)))
      guest_error(strprintf("CFGR.SW selects %s which is not ready: the switch waits for it", kSysclkName[sw]));
    try_switch();
  }
}

// Changing a running PLL is reported but the write still takes effect. Only the output enables may
// change without a report.
void Rcc::write_pll_cfg(std::uint32_t offset, std::uint32_t value, const Access& a) {
  const std::uint32_t old = reg(offset);
  const std::uint32_t v = a.merge(old, value, find(offset)->writable);
  const bool running =
      offset == Pllcfgr::kOffset
          ? (s_.on[kPll] || (s_.on[kPllSai1] && (v ^ old) & (Pllcfgr::PLLSRC.mask() | Pllcfgr::PLLM.mask())))
          : s_.on[kPllSai1];
  const std::uint32_t kOutputEnables =
      offset == Pllcfgr::kOffset ? Pllcfgr::kOutputEnables : Pllsai1cfgr::kOutputEnables;
  if (((v ^ old) & ~kOutputEnables) != 0 && running)
    guest_error(strprintf("%s changed from 0x%08x to 0x%08x while the PLL is on", reg_name(offset), old, v));
  if (offset == Pllcfgr::kOffset && Pllcfgr::PLLREN.in(old) && !Pllcfgr::PLLREN.in(v) &&
      sysclk_source() == SysclkSource::PLL)
    guest_error("PLLCFGR.PLLREN cleared while the PLL drives the system clock");
  reg(offset) = v;
}

void Rcc::write_enable_or_reset(std::uint32_t offset, std::uint32_t value, const Access& a) {
  const std::uint32_t old = reg(offset);
  store(offset, value, a);
  const std::uint32_t rising = reg(offset) & ~old;
  // The *RSTR words lie at 0x28 to 0x40 and the *ENR words from 0x48 on, so this leaves the
  // enables with the store alone. Clearing a reset bit also ends here, since only a bit going from
  // 0 to 1 resets a block.
  if (offset > Apb2rstr::kOffset || rising == 0) return;
  for (std::size_t p = 0; p < std::size(kEnable); ++p) {
    // p is the Peripheral index for kEnable and reset_signals_ alike. One write may set several
    // bits, so the loop goes on after a match.
    if (kRstrOffset[kEnable[p].word] == offset && ((rising >> kEnable[p].bit) & 1u)) reset_signals_[p]();
  }
}

void Rcc::write_bdcr(std::uint32_t value, const Access& a) {
  // Without a backup_writable_ callback the domain counts as writable.
  if (backup_writable_ && !backup_writable_()) {
    guest_error(strprintf("write of 0x%08x to BDCR ignored: backup domain write-protected (PWR_CR1.DBP = 0)", value));
    return;
  }
  const std::uint32_t old = reg<Bdcr>();
  store(Bdcr::kOffset, value, a);
  const std::uint32_t v = reg<Bdcr>();
  // RTCSEL can be set freely while it is 0. After that a different value is taken back and the
  // other bits of the write stand: with LSE (1) selected, writing 2 leaves 1.
  if (Bdcr::RTCSEL.get(old) != 0 && Bdcr::RTCSEL.get(v) != Bdcr::RTCSEL.get(old)) {
    guest_error("BDCR.RTCSEL changed once set: only a backup domain reset (BDRST) changes it; write ignored");
    reg<Bdcr>() = Bdcr::RTCSEL.with(reg<Bdcr>(), Bdcr::RTCSEL.get(old));
  }
  if (is_set(Bdcr::BDRST)) {
    // The backup domain is held in reset: the LSE stops, the RTC and its registers are reset.
    reg<Bdcr>() = Bdcr::BDRST.mask();
    osc_off(kLse);
    // Fires only when BDRST goes from 0 to 1, so further writes with the bit still set do not
    // repeat the reset.
    if (!Bdcr::BDRST.in(old)) backup_domain_reset();
    update_low_speed();
    return;
  }
  const bool was = Bdcr::LSEON.in(old), now = is_set(Bdcr::LSEON);
  if (!was && now) start_lse();
  if (was && !now) osc_off(kLse);
  // A drive raised while the crystal waits for enough of it starts it now.
  if (now && !s_.on[kLse] && Bdcr::LSEDRV.get(v) >= lse_min_drive_) start_lse();
  update_low_speed();
}

// The crystal starts only with enough drive (LSEDRV); below it LSERDY stays 0.
void Rcc::start_lse() {
  // A refusal leaves the oscillator off although LSEON is set. write_bdcr() uses that difference
  // to start it when the drive is raised later.
  if (Bdcr::LSEDRV.get(reg<Bdcr>()) < lse_min_drive_) {
    static constexpr const char* kDrive[] = {"low", "medium-low", "medium-high", "high"};
    guest_error(
        strprintf("LSEON with BDCR.LSEDRV = %u (%s drive): the board's crystal needs %s drive to start; "
                  "LSERDY stays 0",
                  Bdcr::LSEDRV.get(reg<Bdcr>()), kDrive[Bdcr::LSEDRV.get(reg<Bdcr>())], kDrive[lse_min_drive_ & 3u]));
    return;
  }
  osc_on(kLse, lse_startup_);
}

// The counterpart of update() for LSE, LSI and the RTC clock. The new values are stored before the
// hooks run, so a hook that leads back here finds nothing changed and does not fire them again.
void Rcc::update_low_speed() {
  const std::uint64_t rtc = rtc_microhertz(), lse = lse_microhertz(), lsi = lsi_microhertz();
  if (rtc == s_.last_rtc_uhz && lse == s_.last_lse_uhz && lsi == s_.last_lsi_uhz) return;
  s_.last_rtc_uhz = rtc;
  s_.last_lse_uhz = lse;
  s_.last_lsi_uhz = lsi;
  low_speed_changed();
  power_changed();
}

// ---- Low-power modes ---------------------------------------------------------------------------

bool Rcc::stop_wakeup_hsi() const { return is_set(Cfgr::STOPWUCK); }

void Rcc::enter_stop() {
  if (s_.stopped) return;
  s_.stopped = true;
  // Every high-speed oscillator stops; the hardware clears the enables of those that do not come
  // back by themselves (HSE, the PLLs, HSI48).
  for (Osc o : {kMsi, kHsi, kHse, kPll, kPllSai1, kHsi48}) {
    s_.on[o] = s_.ready[o] = false;
    sched_.cancel(event_[o]);
    s_.ready_due[o].reset();
  }
  // Cleared directly in the register, because write_cr() would refuse to switch off the oscillator
  // that drives the system clock.
  reg<Cr>() &= ~(Cr::HSEON.mask() | Cr::PLLON.mask() | Cr::PLLSAI1ON.mask());
  reg<Crrcr>() &= ~Crrcr::HSI48ON.mask();
  update();
}

void Rcc::exit_stop(Picos wakeup) {
  // The first wake-up sets the time; later ones during the start-up are ignored. s_.stopped stays
  // set until wake_ready() runs.
  if (!s_.stopped || s_.wake_due) return;
  s_.wake_due = sched_.now() + wakeup;
  wake_event_ = sched_.after(wakeup, [this] { wake_ready(); });
  power_changed();  // the regulator and the clock start: the supply current rises
}

// The frequency the system will wake up with, taken from the registers alone. msi_hz() and
// hsi16_hz() return 0 in Stop, so they cannot answer this; the MSI error is not included.
std::uint64_t Rcc::wake_clock_hz() const {
  if (is_set(Cfgr::STOPWUCK)) return kHsi16Hz;
  const std::uint32_t range = is_set(Cr::MSIRGSEL) ? field(Cr::MSIRANGE) : field(Csr::MSISRANGE);
  return range < 12 ? kMsiRangeHz[range] : 0;
}

// MSI (at its range) or HSI16, by STOPWUCK, runs the system from the wake-up on.
void Rcc::wake_ready() {
  s_.wake_due.reset();
  s_.stopped = false;
  const bool hsi = is_set(Cfgr::STOPWUCK);
  const Osc o = hsi ? kHsi : kMsi;
  // Marked ready without osc_on(), because the wake-up delay given to exit_stop() has already
  // passed.
  s_.on[o] = s_.ready[o] = true;
  reg<Cr>() |= hsi ? Cr::HSION.mask() : Cr::MSION.mask();
  s_.sws = hsi ? 1 : 0;
  // SW must follow the source in use. Left at the PLL, for example, it would still be a pending
  // request, and the next try_switch() would act on it as soon as the PLL locked. Guest code
  // selects its clock again after Stop.
  reg<Cfgr>() = Cfgr::SW.with(reg<Cfgr>(), s_.sws);
  // Publishes the running clocks before woke(), so whoever resumes there already finds them.
  update();
  woke();
}

void Rcc::write_csr(std::uint32_t value, const Access& a) {
  const std::uint32_t old = reg<Csr>();
  store(Csr::kOffset, value, a);
  const unsigned range = field(Csr::MSISRANGE);
  // Only a change is checked, after the store, and a refused range is put back: from 6, a write of
  // 5 (2 MHz) stands and a write of 8 returns to 6.
  if (range != Csr::MSISRANGE.get(old) && (range < 4 || range > 7)) {
    guest_error(strprintf("CSR.MSISRANGE = %u is not allowed (4..7); write ignored", range));
    reg<Csr>() = Csr::MSISRANGE.with(reg<Csr>(), Csr::MSISRANGE.get(old));
  }
  // Tested in the written value, not in the register, since RMVF is write-only. covers() leaves
  // out narrower writes that do not reach the bit.
  if (a.covers(Csr::RMVF) && Csr::RMVF.in(value)) reg<Csr>() &= ~Csr::RESET_FLAGS.mask();
  if (is_set(Csr::LSION) || s_.lsi_forced)
    osc_on(kLsi, kLsiStartup);
  else
    osc_off(kLsi);
  update_low_speed();
}

// LSI runs while either this request or CSR.LSION holds. Dropping one of them leaves it running if
// the other still stands.
void Rcc::force_lsi(bool on) {
  s_.lsi_forced = on;
  if (on)
    osc_on(kLsi, kLsiStartup);
  else if (!is_set(Csr::LSION))
    osc_off(kLsi);
  update_low_speed();
}

// Compares the current state with what was last published and fires hooks only on a difference, so
// it may be called at any time and as often as needed. The interrupt line is likewise driven only
// when its level changes.
void Rcc::update() {
  const bool level = (reg<Cifr>() & reg<Cier>() & Cier::kFields.writable) != 0;
  if (level != s_.irq_level) {
    s_.irq_level = level;
    irq_.set_irq_level(kIrq, level);
  }
  const Clocks now = clocks();
  const bool clocks_changed = !(now == s_.last);
  if (clocks_changed) {
    // Stored before the hook runs, so that a listener whose action ends in update() again does not
    // trigger clock_changed() a second time for the same change.
    s_.last = now;
    clock_changed();
  }
  std::array<std::uint32_t, 6> enables{};
  for (std::size_t i = 0; i < enables.size(); ++i) enables[i] = reg(kEnrOffset[i]);
  // Supply current depends on the clocks, the peripheral enables and the oscillators that are on.
  // s_.on is compared separately because an oscillator that is starting is on before any frequency
  // in Clocks changes.
  if (clocks_changed || enables != s_.last_enables || s_.on != s_.last_on) {
    s_.last_enables = enables;
    s_.last_on = s_.on;
    power_changed();
  }
}

void Rcc::snapshot(StateIo& io) {
  state_io_registers(io, *this);
  // A member added to s_ has to be named here as well, or it is missing from the snapshot.
  SIM_STATE_FIELDS(io, s_, on, ready, ready_due, sws, irq_level, pll_lock_blocked, pll_lock_held, stopped, lsi_forced,
                   wake_due, last_rtc_uhz, last_lse_uhz, last_lsi_uhz, last, last_enables, last_on);
  io.times(s_.ready_due, s_.wake_due);
  // Events are passed with their callbacks, which must do the same as the ones given when the
  // event was scheduled in osc_on() and exit_stop().
  for (int o = 0; o < kOscCount; ++o) io.event(sched_, event_[o], [this, o] { ready_event(static_cast<Osc>(o)); });
  io.event(sched_, wake_event_, [this] { wake_ready(); });
}

}  // namespace sim
