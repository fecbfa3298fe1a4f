// The low-power node's board: what it switches off between passes and how it sleeps. The pass
// (measure, print, send once a second) is the default image's; between passes the core is in
// Stop 2, woken by the RTC's wake-up timer on the LSE, the radio is powered down, the sensor shut
// down (its SHUTDOWN input on PB1) and the peripheral clocks are off.
#pragma once

#include <cstdint>

#include "stm32l4xx_hal.h"

extern "C" {
extern RTC_HandleTypeDef hrtc;
extern LPTIM_HandleTypeDef hlptim1;
}

namespace lp {

// LSE ticks the radio's crystal needs from power-up to standby-I (Tpd2stby, 1.5 ms): 50 ticks are
// 1.526 ms. The sensor's turn-on (0.5 ms) fits in it.
inline constexpr uint32_t kRadioStartupTicks = 50;
// The RTC's wake-up timer: RTCCLK / 16 (2048 Hz), 2048 cycles: one second on the LSE.
inline constexpr uint32_t kWakeupClock = RTC_WAKEUPCLOCK_RTCCLK_DIV16;
inline constexpr uint32_t kWakeupCounter = 2047;
// The LSE's start-up is about 2 s; the wait for it gives up after this.
inline constexpr uint32_t kLseTimeoutMs = 5000;

// MSI at 4 MHz runs everything (no PLL), voltage range 2, no flash wait state.
void clocks_init();
// The LSE started and the RTC on it, the wake-up timer every second; LPTIM1 on the LSE.
bool rtc_init();
// The pins the passes need, with the clocks the pass uses; the sensor shut down.
void board_init();
// The clocks of the pass's peripherals (GPIO ports, SPI1, USART2) on or off.
void peripherals_on();
void peripherals_off();
// The sensor's SHUTDOWN input: PB1 driven high powers it, low shuts it down.
void sensor_power(bool on);
// ADC1 brought out of deep power-down, one conversion of channel 5, back in deep power-down with
// its clock off. The low 16 bits of the data register.
uint32_t read_sensor();
// `ticks` of the LSE in Stop 2 (LPTIM1, one period).
void stop2_for(uint32_t ticks);
// Stop 2 until the RTC's next wake-up (or another wake-up of EXTI).
void stop2_until_wakeup();

}  // namespace lp
