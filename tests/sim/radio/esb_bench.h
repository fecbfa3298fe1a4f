// Two model radios on one air, each driven through its own SPI master, with the time of the first
// IRQ assertion recorded: the bench of the Enhanced ShockBurst tests.
#pragma once
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "spi_master.h"

namespace radio_test {

using sim::RxOutcome;

struct Radio {
  Radio(sim::Scheduler& clock, sim::Diagnostics& diag, sim::Air& air, const char* name)
      : chip(clock, diag, air, name), spi(clock, chip) {
    chip.irq_changed.connect_forever([this, &clock](bool level) {
      if (!level && !irq_fell) irq_fell = clock.now();
    });
  }
  sim::Nrf24l01p chip;
  SpiMaster spi;
  std::optional<Picos> irq_fell;  // first assertion since the last reset of this field
};

struct Air : ::testing::Test {
  sim::Scheduler clock;
  sim::Diagnostics diag{clock};
  sim::Air air{clock};
  Radio ptx{clock, diag, air, "ptx"};
  Radio prx{clock, diag, air, "prx"};

  // Both configured and settled: PTX in standby-I, PRX listening.
  void bring_up(const Link& tx_link = {}, const Link& rx_link = {}) {
    configure(ptx.spi, tx_link, false);
    configure(prx.spi, rx_link, true);
    prx.chip.set_ce(true);
    run_for(clock, ms(2));
    ptx.irq_fell.reset();
    prx.irq_fell.reset();
  }
  // Loads a payload and raises CE; returns the time CE rose.
  Picos send(const std::vector<std::uint8_t>& payload, std::uint8_t command = cmd::W_TX_PAYLOAD) {
    ptx.spi.payload(command, payload);
    ptx.irq_fell.reset();
    const Picos t = clock.now();
    ptx.chip.set_ce(true);
    return t;
  }
  std::vector<const sim::AirEvent*> events_from(const std::string& who) const {
    std::vector<const sim::AirEvent*> out;
    for (const auto& e : air.history()) {
      if (e.sender == who) out.push_back(&e);
    }
    return out;
  }
  std::optional<RxOutcome> outcome_at(const sim::AirEvent& e, const std::string& who) const {
    for (const auto& r : e.receivers) {
      if (r.receiver == who) return r.outcome;
    }
    return std::nullopt;
  }
};

inline const std::vector<std::uint8_t> kReading{' ', ' ', ' ', ' ', '2', '3', '.', '4'};

}  // namespace radio_test
