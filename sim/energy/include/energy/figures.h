// Supply currents of the node's parts by state: typical figures at 3 V, 25 °C. Each constant
// names its source. "verified" figures were checked on the data sheet (or on DS11453, the
// STM32L431's sheet of the same die, page 1); "memory" marks a figure recalled from the data sheet
// and not checked; "estimate" one that is no data sheet figure at all (see docs/energy.md, "Figures
// used and why", for the choice).
#pragma once
#include <cstdint>
#include <string_view>

#include "energy/account.h"

namespace sim::energy {

// STM32L432KC, DS11451. Run and Sleep scale with HCLK (per-MHz figures, code from flash with the
// ART accelerator on); the Run figure above 48 MHz includes the main PLL feeding SYSCLK. Only the
// Stop 2 figure and the ADC's analog current are verified; page 1's 84 uA/MHz is Run's best case.
struct McuFigures {
  PicoAmps run_per_mhz_range1 = 106 * kPicoAmpsPerMicroAmp;   // 8.5 mA at 80 MHz (run table, memory; unverified)
  PicoAmps run_per_mhz_range2 = 90 * kPicoAmpsPerMicroAmp;    // 2.35 mA at 26 MHz (run table, memory; unverified)
  PicoAmps sleep_per_mhz_range1 = 28 * kPicoAmpsPerMicroAmp;  // 2.24 mA at 80 MHz (sleep table, memory; unverified)
  PicoAmps sleep_per_mhz_range2 = 26 * kPicoAmpsPerMicroAmp;  // (sleep table, memory; unverified)
  PicoAmps stop2 = 1'000 * kPicoAmpsPerNanoAmp;               // 1.0 µA, full SRAM (p.1, verified on DS11453)
  // The other low-power modes, without the RTC. Page 1 (the sibling's, whose Stop 2 row is
  // verified) gives Standby 28 nA and Shutdown 8 nA: recalled with it, not checked (memory).
  // Stop 0 (main regulator on, "of the order of 100 µA"), Stop 1 and Standby's SRAM2 are estimates.
  PicoAmps stop0 = 105 * kPicoAmpsPerMicroAmp;
  PicoAmps stop1 = 4'500 * kPicoAmpsPerNanoAmp;
  PicoAmps standby = 28 * kPicoAmpsPerNanoAmp;
  PicoAmps standby_sram2 = 230 * kPicoAmpsPerNanoAmp;  // with SRAM2 kept (RRS): an estimate
  PicoAmps shutdown = 8 * kPicoAmpsPerNanoAmp;
  // The LSE by drive level, low to high (DS11451's LSE table, memory); the RTC's counters on it
  // (an estimate, so that Stop 2 with the RTC on the LSE at low drive is page 1's 1.28 µA,
  // verified); the LSI (an estimate).
  PicoAmps lse_by_drive[4] = {250 * kPicoAmpsPerNanoAmp, 315 * kPicoAmpsPerNanoAmp, 500 * kPicoAmpsPerNanoAmp,
                              630 * kPicoAmpsPerNanoAmp};
  PicoAmps rtc = 30 * kPicoAmpsPerNanoAmp;
  PicoAmps lsi = 110 * kPicoAmpsPerNanoAmp;
  // The timers' and the RTC's bus interfaces, per MHz of their bus while enabled (estimates), and
  // a low-power timer counting its kernel clock (an estimate).
  PicoAmps tim_per_mhz = 5 * kPicoAmpsPerMicroAmp;
  PicoAmps basic_tim_per_mhz = 2 * kPicoAmpsPerMicroAmp;
  PicoAmps lptim_per_mhz = 3 * kPicoAmpsPerMicroAmp;
  PicoAmps rtc_apb_per_mhz = 1 * kPicoAmpsPerMicroAmp;
  PicoAmps lptim_counting = 100 * kPicoAmpsPerNanoAmp;
  // Peripheral clocks, per MHz of the bus clock they hang on: estimates, the middle of the ranges
  // the notes recall from the peripheral current table (unverified).
  PicoAmps adc_digital_per_mhz = 4 * kPicoAmpsPerMicroAmp;  // ADC1 on AHB2 (HCLK)
  PicoAmps usart_per_mhz = 4 * kPicoAmpsPerMicroAmp;        // USART2 on APB1
  PicoAmps spi_per_mhz = 2 * kPicoAmpsPerMicroAmp;          // SPI1 on APB2
  PicoAmps gpio_per_mhz = 1 * kPicoAmpsPerMicroAmp;         // each GPIO port on AHB2
  // ADC analog part: 200 µA/Msps (p.1, verified on DS11453), i.e. 200 pC per conversion, spread
  // over the conversion.
  std::uint64_t adc_femtocoulombs_per_conversion = 200'000;
  // PLL and PLLSAI1: 200 µA at a VCO of 8 MHz to 520 µA at 328 MHz, linear: an estimate within the
  // 0.2-0.5 mA the notes recall from the PLL table (unverified).
  PicoAmps pll_at_8mhz_vco = 200 * kPicoAmpsPerMicroAmp;
  PicoAmps pll_at_328mhz_vco = 520 * kPicoAmpsPerMicroAmp;
};

// nRF24L01+ data sheet v1.0, §5.1 (Table 9), VDD = 3 V.
struct RadioFigures {
  PicoAmps power_down = 900 * kPicoAmpsPerNanoAmp;
  PicoAmps startup = 400 * kPicoAmpsPerMicroAmp;  // crystal start-up, average over Tpd2stby
  PicoAmps standby1 = 26 * kPicoAmpsPerMicroAmp;
  PicoAmps standby2 = 320 * kPicoAmpsPerMicroAmp;
  PicoAmps tx_0dbm = 11'300 * kPicoAmpsPerMicroAmp;
  PicoAmps tx_m6dbm = 9'000 * kPicoAmpsPerMicroAmp;
  PicoAmps tx_m12dbm = 7'500 * kPicoAmpsPerMicroAmp;
  PicoAmps tx_m18dbm = 7'000 * kPicoAmpsPerMicroAmp;
  PicoAmps tx_settling = 8'000 * kPicoAmpsPerMicroAmp;  // also RX to TX (note d): the PRX before an ACK
  PicoAmps rx_2mbps = 13'500 * kPicoAmpsPerMicroAmp;
  PicoAmps rx_1mbps = 13'100 * kPicoAmpsPerMicroAmp;
  PicoAmps rx_250kbps = 12'600 * kPicoAmpsPerMicroAmp;
  PicoAmps rx_settling = 8'900 * kPicoAmpsPerMicroAmp;  // also TX to RX (note e): the PTX before an ACK
};

// The analog temperature sensor: a TMP35 (10 mV/°C, no offset), "less than 50 µA" quiescent
// and 0.5 µA at most shut down (ADI TMP35/36/37 data sheet, Features); the bounds are used.
struct SensorFigures {
  PicoAmps quiescent = 50 * kPicoAmpsPerMicroAmp;
  PicoAmps shutdown = 500 * kPicoAmpsPerNanoAmp;
};

struct Figures {
  McuFigures mcu;
  RadioFigures radio;
  SensorFigures sensor;
};

PicoAmps per_mhz(PicoAmps per_mhz, std::uint64_t hz);
// The core in Run or Sleep at `hz` in voltage range `range` (1 or 2).
PicoAmps mcu_run(const McuFigures& f, std::uint64_t hz, unsigned range);
PicoAmps mcu_sleep(const McuFigures& f, std::uint64_t hz, unsigned range);
PicoAmps pll_current(const McuFigures& f, std::uint64_t vco_hz);
// The analog part of one conversion lasting `duration`.
PicoAmps adc_converting(const McuFigures& f, Picos duration);
// RF_PWR [2:1] of RF_SETUP: 0 = -18 dBm .. 3 = 0 dBm.
PicoAmps radio_tx(const RadioFigures& f, unsigned rf_pwr);
// RF_DR_LOW and RF_DR_HIGH of RF_SETUP.
PicoAmps radio_rx(const RadioFigures& f, bool dr_low, bool dr_high);

}  // namespace sim::energy
