/*
 * Turns the tables of typical currents into the whole picoamperes a part draws at a given clock,
 * voltage range, conversion time or radio setting.
 */
#include "energy/figures.h"

namespace sim::energy {

PicoAmps per_mhz(PicoAmps per_mhz, std::uint64_t hz) {
  // Multiplying before dividing keeps clocks below 1 MHz from rounding to 0.
  return static_cast<PicoAmps>((static_cast<__int128>(per_mhz) * hz) / 1'000'000);
}

PicoAmps mcu_run(const McuFigures& f, std::uint64_t hz, unsigned range) {
  return per_mhz(range == 2 ? f.run_per_mhz_range2 : f.run_per_mhz_range1, hz);
}

PicoAmps mcu_sleep(const McuFigures& f, std::uint64_t hz, unsigned range) {
  return per_mhz(range == 2 ? f.sleep_per_mhz_range2 : f.sleep_per_mhz_range1, hz);
}

PicoAmps pll_current(const McuFigures& f, std::uint64_t vco_hz) {
  // The line below would give 192 µA at 0 Hz.
  if (vco_hz == 0) return 0;
  constexpr std::int64_t kLow = 8'000'000, kHigh = 328'000'000;
  const __int128 span = f.pll_at_328mhz_vco - f.pll_at_8mhz_vco;
  // Linear, also outside the two points: 168 MHz gives 200 + 320 * 160 / 320 = 360 µA.
  return f.pll_at_8mhz_vco + static_cast<PicoAmps>(span * (static_cast<std::int64_t>(vco_hz) - kLow) / (kHigh - kLow));
}

PicoAmps adc_converting(const McuFigures& f, Picos duration) {
  if (duration == 0) return 0;
  // fC / ps = 1e-15 / 1e-12 A = 1e-3 A = 1e9 pA
  return static_cast<PicoAmps>(static_cast<__int128>(f.adc_femtocoulombs_per_conversion) * 1'000'000'000 / duration);
}

PicoAmps radio_tx(const RadioFigures& f, unsigned rf_pwr) {
  switch (rf_pwr & 3u) {
    case 0: return f.tx_m18dbm;
    case 1: return f.tx_m12dbm;
    case 2: return f.tx_m6dbm;
    default: return f.tx_0dbm;
  }
}

PicoAmps radio_rx(const RadioFigures& f, bool dr_low, bool dr_high) {
  // The low-rate bit wins when both are set.
  if (dr_low) return f.rx_250kbps;
  return dr_high ? f.rx_2mbps : f.rx_1mbps;
}

}  // namespace sim::energy
