/*
 * Turns the states reported by the board's models into currents in an energy account, and judges
 * the supply by the load that results. The constructor registers the components and connects the
 * models' signals; each signal leads to an update method that gives a component a named state and
 * a current. The account's current_changed signal in turn runs load_changed, which closes the
 * energy of the past interval, follows the cell's load limits and hands the voltage at the new
 * load to check_parts. The volts, charge and energy queries are worked out on demand, so they also
 * hold between two changes.
 */
#include "board/node_power.h"

#include "kernel/diagnostics.h"

namespace sim {

namespace {
constexpr std::uint8_t kRfSetup = 0x06;
constexpr double kCoulombsPerMah = 3.6;
constexpr double kSecondsPerHour = 3600;
// RF_SETUP's two data rate bits. The low-rate bit is tested first in update_radio, and with
// neither set the rate is 1 Mbps.
constexpr std::uint8_t kRfDrLow = 1u << 5, kRfDrHigh = 1u << 3;

// State names are made on every change of the clocks: the few frequencies a run meets are
// formatted once (per thread: fleets run boards on several).
std::string mhz(std::uint64_t hz) {
  thread_local std::vector<std::pair<std::uint64_t, std::string>> made;
  for (const auto& [h, text] : made)
    if (h == hz) return text;
  // Bounds the cache: a 65th distinct frequency empties it before being added. The text is
  // returned by value, so clearing leaves callers' strings alone. 80000000 gives "80 MHz", 100000
  // gives "0.1 MHz".
  if (made.size() >= 64) made.clear();
  made.emplace_back(hz, strprintf("%g MHz", static_cast<double>(hz) / 1e6));
  return made.back().second;
}
}  // namespace

NodePower::NodePower(Board& board, energy::Figures figures)
    : board_(board), figures_(figures), account_(board.clock()) {
  // These are placeholders: signals tell only of changes, so the update calls at the end of the
  // constructor fetch the states already in force. On a board without a radio, its component stays
  // "absent" at zero.
  core_ = account_.add_component("MCU core", "off", 0);
  pll_ = account_.add_component("MCU PLL", "off", 0);
  pllsai1_ = account_.add_component("MCU PLLSAI1", "off", 0);
  adc_ = account_.add_component("MCU ADC1 clock", "off", 0);
  adc_analog_ = account_.add_component("MCU ADC1 converting", "idle", 0);
  usart_ = account_.add_component("MCU USART2", "off", 0);
  spi_ = account_.add_component("MCU SPI1", "off", 0);
  gpioa_ = account_.add_component("MCU GPIOA", "off", 0);
  gpiob_ = account_.add_component("MCU GPIOB", "off", 0);
  radio_ = account_.add_component("radio", "absent", 0);
  sensor_ = account_.add_component("sensor", "on", figures_.sensor.quiescent);

  // The parts' minimum supplies: STM32L432 1.71 V (DS11453 p.1, verified on the sibling),
  // nRF24L01+ 1.9 V (PS v1.0 p.1), the sensor's own.
  s_.since = board.clock().now();
  s_.parts.push_back(Part{"STM32L432", 1.71});
  if (board.radio()) s_.parts.push_back(Part{"nRF24L01+", 1.9});
  const auto& sensor = board.config().sensor_part;
  s_.parts.push_back(Part{std::string(sensor ? sensor->name : tmp35().name) + " (sensor)",
                          sensor ? sensor->min_supply_volts : tmp35().min_supply_volts});
  // The index depends on the board: 2 with a radio fitted, 1 without. update_sensor needs it to
  // switch the right part on and off.
  sensor_part_ = s_.parts.size() - 1;
  // Seeds the minimum with a real voltage; left at the default 0, std::min in check_parts could
  // never record one.
  for (auto& p : s_.parts) p.lowest_volts = supply_volts();
  auto& diag = board.diagnostics();
  // Both report handles are fetched before current_changed is connected, because load_changed
  // dereferences them without a check.
  over_pulse_ = &diag.repeated("battery", "pulse", Category::OutOfDatasheet, 3);
  over_continuous_ = &diag.repeated("battery", "continuous", Category::OutOfDatasheet, 3);
  // The current in force from `since` on. The first load_changed bills its interval at this value,
  // so it has to be read before the updates below alter the account.
  s_.last_current = account_.current();
  wiring_.push_back(account_.current_changed.connect([this](Picos t, energy::PicoAmps i) { load_changed(t, i); }));

  auto& mcu = board.mcu();
  wiring_.push_back(mcu.rcc().power_changed.connect([this] { update_mcu(); }));
  wiring_.push_back(mcu.pwr().vos_changed.connect([this] { update_mcu(); }));
  wiring_.push_back(mcu.pwr().mode_changed.connect([this](PowerMode) { update_mcu(); }));
  wiring_.push_back(board.cpu().sleep_changed.connect([this](bool sleeping, bool deep) {
    // Read before the new state overwrites it: leaving Stop has to bring the peripheral clocks
    // back into the account, just as entering it takes them out. Ordinary sleep changes the core
    // alone and takes the cheaper update_core, which reuses the cached names and currents.
    const bool was_stopped = s_.sleeping && s_.deep;
    s_.sleeping = sleeping;
    s_.deep = deep;
    if (was_stopped || (sleeping && deep))
      update_mcu();  // Stop gates the peripheral clocks too
    else
      update_core();
  }));
  wiring_.push_back(mcu.adc1().conversion_changed.connect([this](bool converting, Picos end) {
    const Picos now = board_.clock().now();
    if (converting) {
      // The mark is taken before the state changes, so its voltage is the one at the load without
      // the converter's own conversion current.
      s_.conversions.push_back(Mark{now, account_.total_charge(), supply_volts()});
      // The conversion's length goes into its current. An end that is not after the present counts
      // as length 0 instead of giving a negative one.
      account_.set_state(adc_analog_, "converting", energy::adc_converting(figures_.mcu, end > now ? end - now : 0));
    } else {
      account_.set_state(adc_analog_, "idle", 0);
    }
  }));
  if (auto* radio = board.radio()) {
    wiring_.push_back(radio->state_changed.connect([this](Nrf24l01p::State s) { update_radio(s); }));
    update_radio(radio->state());
  }
  wiring_.push_back(board.sensor_power_changed.connect([this](bool on) { update_sensor(on); }));
  // Needs the parts list and sensor_part_ to be filled already, since it sets the part's `on`
  // flag.
  update_sensor(board.sensor_on());
  update_mcu();
  // From here on: the reports of the parts' supplies are for the run (a listener is there).
  checking_ = true;
}

// Members are destroyed in reverse order of declaration, so wiring_ drops its connections while
// the account and s_, which the callbacks use, still exist.
NodePower::~NodePower() = default;

namespace {
// The modes in which the peripherals and PLLs are booked as off. Run, Sleep and their low-power
// forms give false.
bool clocks_stopped(PowerMode m) {
  return m == PowerMode::Stop0 || m == PowerMode::Stop1 || m == PowerMode::Stop2 || m == PowerMode::Standby ||
         m == PowerMode::Shutdown;
}
}  // namespace

// Recomputes everything that depends on the clocks, the voltage range or the power mode. It runs
// on any such change and sets each component anew from the RCC and PWR, so it needs no knowledge
// of what changed and may be called again at any time.
void NodePower::update_mcu() {
  const auto& f = figures_.mcu;
  auto& rcc = board_.mcu().rcc();
  const auto& pwr = board_.mcu().pwr();
  const unsigned range = pwr.vos_range();
  const std::uint64_t hclk = rcc.hclk_hz();
  const std::string at = mhz(hclk) + " range " + std::to_string(range);
  // Low-power run and sleep: no separate figures; the range's per-MHz ones (estimates).
  const std::string lp = pwr.low_power_run() ? "low-power " : "";
  s_.run_name = lp + "run " + at;
  s_.sleep_name = lp + "sleep " + at;
  s_.run_current = energy::mcu_run(f, hclk, range);
  s_.sleep_current = energy::mcu_sleep(f, hclk, range);
  // Has to follow the four assignments above: update_core books the cached name and current, and
  // would otherwise use those of the previous clock.
  update_core();
  const bool stopped = clocks_stopped(pwr.mode());  // every clock but the low-speed ones is off

  // The main PLL's own current is in the Run and Sleep figures while it drives SYSCLK.
  if (!rcc.pll_on() || stopped)
    account_.set_state(pll_, "off", 0);
  else if (rcc.sysclk_source() == SysclkSource::PLL)
    account_.set_state(pll_, "drives SYSCLK (in the core figure)", 0);
  else
    account_.set_state(pll_, "on", energy::pll_current(f, rcc.main_pll_vco_hz()));
  // Unlike the main PLL, this one has no case for driving SYSCLK, so whenever it runs its current
  // is booked separately.
  if (!rcc.pllsai1_on() || stopped)
    account_.set_state(pllsai1_, "off", 0);
  else
    account_.set_state(pllsai1_, "on, VCO " + mhz(rcc.pllsai1_vco_hz()), energy::pll_current(f, rcc.pllsai1_vco_hz()));

  // A peripheral draws only when its clock is enabled, it is out of reset and the clocks are
  // running. Its current is the per-MHz figure scaled by the frequency of its own bus, so a
  // changed bus prescaler shows here as well.
  const auto clocked = [&](energy::EnergyAccount::Component c, Peripheral p, energy::PicoAmps per_mhz,
                           std::uint64_t bus_hz) {
    if (stopped || !rcc.clock_enabled(p) || rcc.in_reset(p))
      account_.set_state(c, "off", 0);
    else
      account_.set_state(c, "clocked " + mhz(bus_hz), energy::per_mhz(per_mhz, bus_hz));
  };
  clocked(adc_, Peripheral::ADC, f.adc_digital_per_mhz, hclk);
  clocked(usart_, Peripheral::USART2, f.usart_per_mhz, rcc.pclk1_hz());
  clocked(spi_, Peripheral::SPI1, f.spi_per_mhz, rcc.pclk2_hz());
  clocked(gpioa_, Peripheral::GPIOA, f.gpio_per_mhz, hclk);
  clocked(gpiob_, Peripheral::GPIOB, f.gpio_per_mhz, hclk);

  // The blocks an image may not use at all enter the account the first time they draw.
  struct Later {
    const char* name;
    Peripheral p;
    bool apb2;
  };
  // `apb2` picks the bus clock: true for PCLK2, false for PCLK1. A new entry also needs a look at
  // the choice of figure in the loop, where whatever is not named falls to the general timer
  // figure, as TIM2, TIM15 and TIM16 do.
  static constexpr Later kLater[] = {
      {"MCU TIM2", Peripheral::TIM2, false},     {"MCU TIM6", Peripheral::TIM6, false},
      {"MCU TIM7", Peripheral::TIM7, false},     {"MCU TIM15", Peripheral::TIM15, true},
      {"MCU TIM16", Peripheral::TIM16, true},    {"MCU LPTIM1", Peripheral::LPTIM1, false},
      {"MCU LPTIM2", Peripheral::LPTIM2, false}, {"MCU RTC interface", Peripheral::RTCAPB, false}};
  for (const Later& l : kLater) {
    const energy::PicoAmps per = l.p == Peripheral::TIM6 || l.p == Peripheral::TIM7       ? f.basic_tim_per_mhz
                                 : l.p == Peripheral::LPTIM1 || l.p == Peripheral::LPTIM2 ? f.lptim_per_mhz
                                 : l.p == Peripheral::RTCAPB                              ? f.rtc_apb_per_mhz
                                                                                          : f.tim_per_mhz;
    const std::uint64_t bus = l.apb2 ? rcc.pclk2_hz() : rcc.pclk1_hz();
    const bool on = !stopped && rcc.clock_enabled(l.p) && !rcc.in_reset(l.p);
    // The state must be exactly "off" with zero current while the block is idle, as set_later
    // recognises an unused block by that pair.
    set_later(l.name, on ? "clocked " + mhz(bus) : "off", on ? energy::per_mhz(per, bus) : 0);
  }
  static constexpr const char* kDrive[] = {"low", "medium-low", "medium-high", "high"};
  // The low-speed clocks and the RTC are booked without regard to `stopped`, so they go on drawing
  // in the Stop modes. The mask keeps the drive level within the four entries of both tables.
  if (rcc.lse_microhertz() != 0)
    set_later("MCU LSE", std::string("on, ") + kDrive[rcc.lse_drive() & 3u] + " drive",
              f.lse_by_drive[rcc.lse_drive() & 3u]);
  else
    set_later("MCU LSE", "off", 0);
  set_later("MCU LSI", rcc.lsi_microhertz() != 0 ? "on" : "off", rcc.lsi_microhertz() != 0 ? f.lsi : 0);
  set_later("MCU RTC", rcc.rtc_microhertz() != 0 ? "counting" : "off", rcc.rtc_microhertz() != 0 ? f.rtc : 0);
}

// A component that joins the account when it first draws; until then it is not in the figures.
void NodePower::set_later(const char* name, const std::string& state, energy::PicoAmps current) {
  auto it = later_.find(name);
  if (it == later_.end()) {
    // Both conditions count: a block that is on with a figure of zero still joins. Once joined it
    // stays, and a later "off" is booked as a state like any other.
    if (current == 0 && state == "off") return;
    // The handle is kept under the block's name, so the next call finds it and does not add the
    // component twice.
    it = later_.emplace(name, account_.add_unused_component(name)).first;
  }
  account_.set_state(it->second, state, current);
}

void NodePower::update_core() {
  const auto& f = figures_.mcu;
  const auto& pwr = board_.mcu().pwr();
  const auto& rcc = board_.mcu().rcc();
  const PowerMode m = pwr.mode();
  // Tested before the switch because the mode still names the stopped state during wake-up; the
  // switch would book the wake-up time at the much lower Stop figure.
  if (clocks_stopped(m) && rcc.waking()) {
    // The regulator and the wake-up clock start: counted at the Run current of that clock.
    account_.set_state(core_, "waking from " + std::string(power_mode_name(m)),
                       energy::mcu_run(f, rcc.wake_clock_hz(), pwr.vos_range()));
    return;
  }
  switch (m) {
    case PowerMode::Stop0: account_.set_state(core_, "stop 0", f.stop0); return;
    case PowerMode::Stop1: account_.set_state(core_, "stop 1", f.stop1); return;
    case PowerMode::Stop2: account_.set_state(core_, "stop 2", f.stop2); return;
    case PowerMode::Standby:
      if (pwr.sram2_retained())
        account_.set_state(core_, "standby, SRAM2 kept", f.standby_sram2);
      else
        account_.set_state(core_, "standby", f.standby);
      return;
    case PowerMode::Shutdown: account_.set_state(core_, "shutdown", f.shutdown); return;
    // The modes left over are those with a running clock. Whether the core runs or sleeps then
    // comes from the sleep signal, not from the power mode.
    default: break;
  }
  if (s_.sleeping)
    account_.set_state(core_, s_.sleep_name, s_.sleep_current);
  else
    account_.set_state(core_, s_.run_name, s_.run_current);
}

// Books the radio's current for state `s`. Only called for a board with a radio, as board_.radio()
// is dereferenced unchecked.
void NodePower::update_radio(Nrf24l01p::State s) {
  const auto& f = figures_.radio;
  const std::uint8_t rf = board_.radio()->reg(kRfSetup);
  // Bits 2:1 hold the output power and index kDbm. For example, 0x0E gives 3, "0 dBm", and its bit
  // 3 makes the rate 2 Mbps; 0x26 gives the same power at 250 kbps.
  const unsigned rf_pwr = (rf >> 1) & 3u;
  const energy::PicoAmps tx = energy::radio_tx(f, rf_pwr);
  const energy::PicoAmps rx = energy::radio_rx(f, rf & kRfDrLow, rf & kRfDrHigh);
  static constexpr const char* kDbm[] = {"-18 dBm", "-12 dBm", "-6 dBm", "0 dBm"};
  const char* rate = (rf & kRfDrLow) ? "250 kbps" : (rf & kRfDrHigh) ? "2 Mbps" : "1 Mbps";
  using S = Nrf24l01p::State;
  switch (s) {
    case S::PowerDown: account_.set_state(radio_, "power down", f.power_down); break;
    case S::Startup: account_.set_state(radio_, "crystal start-up", f.startup); break;
    case S::StandbyI: account_.set_state(radio_, "standby-I", f.standby1); break;
    case S::StandbyII: account_.set_state(radio_, "standby-II", f.standby2); break;
    case S::TxSettling:
    case S::AckSettling: account_.set_state(radio_, "TX settling", f.tx_settling); break;
    case S::Tx:
    case S::AckTx: account_.set_state(radio_, std::string("TX ") + kDbm[rf_pwr], tx); break;
    case S::RxSettling: account_.set_state(radio_, "RX settling", f.rx_settling); break;
    // TX to RX before the acknowledgement: the data sheet gives it the RX settling current.
    case S::TxTurnaround: account_.set_state(radio_, "RX settling (turnaround for the ACK)", f.rx_settling); break;
    case S::Rx: account_.set_state(radio_, std::string("RX ") + rate, rx); break;
    case S::TxAckWait: account_.set_state(radio_, std::string("RX ") + rate + " (awaiting ACK)", rx); break;
    // Done listening for the ACK, its receiver and PLL off until the retransmit settles: standby.
    case S::ArdWait: account_.set_state(radio_, "standby-I (retransmit delay)", f.standby1); break;
  }
}

void NodePower::update_sensor(bool on) {
  if (on)
    account_.set_state(sensor_, "on", figures_.sensor.quiescent);
  else
    account_.set_state(sensor_, "shut down", figures_.sensor.shutdown);
  // While this is false, check_parts passes over the sensor, so a voltage too low for it is no
  // fault when it is shut down.
  s_.parts[sensor_part_].on = on;
}

double NodePower::delivered_mah() const {
  const auto& b = supply();
  // 3.6 coulombs are 1 mAh, so 7.2 C drawn count as 2 mAh. Self-discharge grows with elapsed time
  // whatever the load, and the charge used before the run is added on top.
  const double drawn = energy::to_coulombs(account_.total_charge()) / kCoulombsPerMah;
  const double idle = b.self_discharge_ma() * to_seconds(account_.elapsed()) / kSecondsPerHour;
  return board_.config().supply_used_mah + drawn + idle;
}

double NodePower::supply_volts() const {
  return supply().at_load(delivered_mah(), energy::to_milliamps(account_.current()));
}

double NodePower::energy_joules() const {
  const double v = supply().at_load(delivered_mah(), energy::to_milliamps(account_.current()));
  // s_.joules ends at `since`; the open interval is added here without touching the state, so
  // asking does not alter the result of later calls.
  return s_.joules + v * energy::to_milliamps(account_.current()) * 1e-3 * to_seconds(board_.clock().now() - s_.since);
}

Picos NodePower::longest_over_continuous() const {
  const Picos now = board_.clock().now();
  // Includes a stretch still going on, which load_changed adds to longest_over only once it ends.
  return std::max(s_.longest_over, s_.over_since ? now - s_.over_since : 0);
}

// The current is `current` from `t` on. The energy of the interval that ends is taken at the
// voltage the load saw at its end (the voltage moves slowly against the charge drawn).
void NodePower::load_changed(Picos t, energy::PicoAmps current) {
  const auto& b = supply();
  const double q = delivered_mah();
  const double ma = energy::to_milliamps(current);
  const double before_ma = energy::to_milliamps(s_.last_current);
  // Uses the old current, which held until `t`. At 3 V, 10 mA for 2 s adds 3 x 10 x 0.001 x 2 =
  // 0.06 J. The fields below are overwritten only afterwards, since this line needs their old
  // values.
  s_.joules += b.at_load(q, before_ma) * before_ma * 1e-3 * to_seconds(t - s_.since);
  s_.since = t;
  s_.last_current = current;
  s_.peak = std::max(s_.peak, current);
  // A limit of 0 means that the supply has none; the same goes for the continuous maximum below.
  if (b.max_pulse_ma > 0 && ma > b.max_pulse_ma)
    over_pulse_->report_with([&] {
      return strprintf("a load of %.2f mA is above the %s's pulse maximum of %.0f mA", ma, b.name.c_str(),
                       b.max_pulse_ma);
    });
  if (b.max_continuous_ma > 0) {
    if (ma > b.max_continuous_ma) {
      // Only the first crossing sets the start, so a load that changes but remains above the limit
      // counts as one stretch.
      if (s_.over_since == 0) s_.over_since = t;
    } else if (s_.over_since != 0) {
      const Picos stretch = t - s_.over_since;
      s_.longest_over = std::max(s_.longest_over, stretch);
      s_.over_since = 0;
      // The length is judged when the load falls back. With pulses of up to 2 s allowed, a load
      // above the limit from 10 s to 13 s is reported at 13 s as lasting 3 s.
      if (to_seconds(stretch) > b.max_pulse_s)
        over_continuous_->report_with([&] {
          return strprintf("a load above %.0f mA lasted %.3f s: the %s gives that only in pulses of up to %.0f s",
                           b.max_continuous_ma, to_seconds(stretch), b.name.c_str(), b.max_pulse_s);
        });
    }
  }
  check_parts(b.at_load(q, ma), ma);
}

// Judges the parts that are on against the voltage at the new load, keeping each one's lowest
// voltage and highest load. The two are tracked apart and need not come from the same moment.
void NodePower::check_parts(double volts, double load_ma) {
  if (!checking_) return;
  for (auto& p : s_.parts) {
    if (!p.on) continue;
    p.lowest_volts = std::min(p.lowest_volts, volts);
    p.peak_ma = std::max(p.peak_ma, load_ma);
    // A voltage equal to the minimum is still enough. The extremes above are updated first, so
    // they go on being tracked after the part has been reported.
    if (volts >= p.min_volts || p.reported) continue;
    p.reported = true;
    board_.diagnostics().out_of_datasheet(
        "supply", strprintf("%.3f V at the load (%.2f mA drawn) is below the %s's minimum of %.2f V: the node's life "
                            "ends here, %.1f mAh delivered",
                            volts, load_ma, p.name.c_str(), p.min_volts, delivered_mah()));
  }
}

}  // namespace sim
