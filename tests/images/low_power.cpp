// The chip's low-power modes from the firmware's side, on the whole simulated board: the RTC's
// wake-up timer on the LSE wakes the core from Sleep, Stop 0/1/2 (entered with WFI or WFE),
// Standby and Shutdown, or a wake-up pin does. The host picks the scenario (cfg_* in flash) and
// reads what the image recorded: in RAM while it lives, in the RTC's backup registers across the
// resets of Standby and Shutdown.
#include <cstdint>

#include "common/image.h"

namespace {
using img::reg32;

constexpr std::uint32_t kRcc = 0x4002'1000, kRccCr = kRcc + 0x00, kRccCfgr = kRcc + 0x08, kRccApb1enr1 = kRcc + 0x58,
                        kRccBdcr = kRcc + 0x90, kRccCsr = kRcc + 0x94;
constexpr std::uint32_t kPwr = 0x4000'7000, kPwrCr1 = kPwr + 0x00, kPwrCr3 = kPwr + 0x08, kPwrCr4 = kPwr + 0x0C,
                        kPwrSr1 = kPwr + 0x10, kPwrScr = kPwr + 0x18;
constexpr std::uint32_t kRtc = 0x4000'2800, kRtcCr = kRtc + 0x08, kRtcIsr = kRtc + 0x0C, kRtcWutr = kRtc + 0x14,
                        kRtcWpr = kRtc + 0x24, kRtcBkp0 = kRtc + 0x50;
constexpr std::uint32_t kExti = 0x4001'0400, kExtiImr1 = kExti + 0x00, kExtiEmr1 = kExti + 0x04,
                        kExtiRtsr1 = kExti + 0x08, kExtiPr1 = kExti + 0x14;
constexpr std::uint32_t kIwdg = 0x4000'3000, kIwdgKr = kIwdg + 0x00, kIwdgPr = kIwdg + 0x04, kIwdgRlr = kIwdg + 0x08,
                        kIwdgSr = kIwdg + 0x0C;
constexpr std::uint32_t kScbScr = 0xE000'ED10;
constexpr std::uint32_t kWakeupLine = 1u << 20;
constexpr unsigned kRtcWkupIrq = 3;
}  // namespace

extern "C" {
// What the host asks for.
[[gnu::section(".rodata.config")]] volatile const std::uint32_t cfg_scenario = 0;  // see main
[[gnu::section(".rodata.config")]] volatile const std::uint32_t cfg_lpms = 2;
[[gnu::section(".rodata.config")]] volatile const std::uint32_t cfg_stopwuck = 0;  // 1: HSI16 after Stop
[[gnu::section(".rodata.config")]] volatile const std::uint32_t cfg_wut = 511;     // RTCCLK/16: 0.25 s
[[gnu::section(".rodata.config")]] volatile const std::uint32_t cfg_rrs = 0;
[[gnu::section(".rodata.config")]] volatile const std::uint32_t cfg_refresh_ms = 100;  // the watchdog's

// What the image saw, for the host.
volatile std::uint32_t wakes;           // RTC_WKUP handler entries
volatile std::uint32_t ticks;           // SysTick handler entries
volatile std::uint32_t sws_after_wake;  // RCC_CFGR.SWS in the first wake's handler
volatile std::uint32_t cr_after_wake;   // RCC_CR then
volatile std::uint32_t passes;          // loop passes (a WFE wake has no handler)
[[gnu::section(".sram2")]] volatile std::uint32_t sram2_marker;

void SysTick_Handler() { ticks = ticks + 1; }

void IRQ3_Handler() {  // RTC_WKUP
  if (wakes == 0) {
    sws_after_wake = (reg32(kRccCfgr) >> 2) & 3u;
    cr_after_wake = reg32(kRccCr);
  }
  wakes = wakes + 1;
  reg32(kRtcIsr) = ~(1u << 10) & 0x0001'FF00u;  // WUTF cleared, the other flags kept
  reg32(kExtiPr1) = kWakeupLine;
}
}

namespace {

// The wake-up timer's event raises EXTI line 20: as an interrupt (RTC_WKUP), as an event (for WFE),
// or neither (Standby and Shutdown take the RTC's event directly).
void rtc_wakeup_on_lse(bool interrupt, bool event) {
  reg32(kRccApb1enr1) = reg32(kRccApb1enr1) | (1u << 28) | (1u << 10);  // PWREN, RTCAPBEN
  reg32(kPwrCr1) = reg32(kPwrCr1) | (1u << 8);                          // DBP
  if (!(reg32(kRccBdcr) & (1u << 15))) {
    reg32(kRccBdcr) = 1u;  // LSEON
    while (!(reg32(kRccBdcr) & 2u)) {}
    reg32(kRccBdcr) = 1u | (1u << 8) | (1u << 15);  // RTCSEL = LSE, RTCEN
  }
  reg32(kRtcWpr) = 0xCA;
  reg32(kRtcWpr) = 0x53;
  reg32(kRtcCr) = 0;
  while (!(reg32(kRtcIsr) & (1u << 2))) {}  // WUTWF
  reg32(kRtcWutr) = cfg_wut;
  reg32(kRtcIsr) = ~(1u << 10) & 0x0001'FF00u;
  reg32(kRtcCr) = (1u << 10) | (1u << 14);  // WUTE, WUTIE; RTCCLK/16
  reg32(kExtiRtsr1) = reg32(kExtiRtsr1) | kWakeupLine;
  if (interrupt) {
    reg32(kExtiImr1) = reg32(kExtiImr1) | kWakeupLine;
    img::irq_enable(kRtcWkupIrq);
  }
  if (event) reg32(kExtiEmr1) = reg32(kExtiEmr1) | kWakeupLine;
}

void deep(bool on) { reg32(kScbScr) = on ? (1u << 2) : 0u; }

void lpms(std::uint32_t mode) { reg32(kPwrCr1) = (reg32(kPwrCr1) & ~7u) | (mode & 7u); }

// The backup registers count the restarts: 0 boots, 1 boots from Standby, 2 the SRAM2 marker
// found at the last boot, 3 RCC_CSR and 4 PWR_SR1 at the last boot.
void count_boot() {
  reg32(kRccApb1enr1) = reg32(kRccApb1enr1) | (1u << 28) | (1u << 10);
  reg32(kPwrCr1) = reg32(kPwrCr1) | (1u << 8);
  reg32(kRtcBkp0) = reg32(kRtcBkp0) + 1;
  reg32(kRtcBkp0 + 16) = reg32(kPwrSr1);
  if (reg32(kPwrSr1) & (1u << 8)) {  // SBF
    reg32(kRtcBkp0 + 4) = reg32(kRtcBkp0 + 4) + 1;
    reg32(kPwrScr) = (1u << 8) | 0x1Fu;  // CSBF, CWUF
  }
  reg32(kRtcBkp0 + 8) = sram2_marker;
  reg32(kRtcBkp0 + 12) = reg32(kRccCsr);
}

}  // namespace

int main() {
  // SysTick at 1 ms of the 4 MHz MSI: it counts only while the core has its clock.
  reg32(img::kSysTickLoad) = 3999;
  reg32(img::kSysTickVal) = 0;
  reg32(img::kSysTickCtrl) = img::kSysTickEnable | img::kSysTickTickInt | img::kSysTickCoreClock;
  if (cfg_stopwuck) reg32(kRccCfgr) = reg32(kRccCfgr) | (1u << 15);
  switch (cfg_scenario) {
    case 0:  // Sleep (cfg_lpms 7) or Stop 0/1/2 with WFI, woken by the RTC's interrupt
      rtc_wakeup_on_lse(true, false);
      lpms(cfg_lpms);
      deep(cfg_lpms <= 2);
      for (;;) {
        img::wfi();
        passes = passes + 1;
      }
    case 1:  // Stop 2 with WFE, woken by the RTC's event (no interrupt, no handler)
      rtc_wakeup_on_lse(false, true);
      lpms(2);
      deep(true);
      for (;;) {
        asm volatile("wfe" ::: "memory");
        passes = passes + 1;
        reg32(kRtcIsr) = ~(1u << 10) & 0x0001'FF00u;
      }
    case 2:  // Standby (cfg_lpms 3) or Shutdown (4), woken by the RTC: each wake-up restarts the image
      count_boot();
      sram2_marker = 0x5A5A'0000u + reg32(kRtcBkp0);
      rtc_wakeup_on_lse(false, false);
      reg32(kPwrCr3) = (reg32(kPwrCr3) & ~(1u << 8)) | (cfg_rrs ? 1u << 8 : 0u);
      lpms(cfg_lpms);
      deep(true);
      for (;;) img::wfi();
    case 3:  // Standby woken by WKUP1 (PA0) rising
      count_boot();
      reg32(kPwrCr4) = 0;                // rising edge
      reg32(kPwrCr3) = (1u << 15) | 1u;  // EIWUL, EWUP1
      reg32(kPwrScr) = 0x1Fu;            // no wake-up flag left
      lpms(3);
      deep(true);
      for (;;) img::wfi();
    case 4:  // the watchdog: refreshed for cfg_refresh_ms, then left to expire; the next boot idles
      count_boot();
      if (reg32(kRtcBkp0) == 1) {
        reg32(kIwdgKr) = 0xCCCC;  // start (the LSI with it)
        reg32(kIwdgKr) = 0x5555;
        reg32(kIwdgPr) = 0;     // LSI/4
        reg32(kIwdgRlr) = 255;  // 32 ms at 32 kHz
        while (reg32(kIwdgSr) & 7u) {}
        reg32(kIwdgKr) = 0xAAAA;
        while (ticks < cfg_refresh_ms) reg32(kIwdgKr) = 0xAAAA;
      }
      for (;;) passes = passes + 1;
    default:
      for (;;) {}
  }
}
