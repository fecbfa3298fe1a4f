// SPI1 as a master: 4-byte TX and RX FIFOs with data packing by access width, bytes timed at
// 8 SCK periods on the scheduler and exchanged with the attached devices at the end of each byte.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "kernel/register_block.h"
#include "kernel/scheduler.h"
#include "kernel/signal.h"
#include "kernel/wires.h"
#include "mcu/rcc.h"

namespace sim {

class Spi final : public RegisterBlock {
 public:
  static constexpr std::uint32_t kBase = 0x4001'3000;
  static constexpr unsigned kIrq = 35;
  static constexpr std::size_t kFifoBytes = 4;

  Spi(Scheduler& sched, Diagnostics& diag, IrqLines& irq, const Rcc& rcc);
  void reset() override;

  void attach(SpiDevice& dev) { devices_.push_back(&dev); }
  void detach(SpiDevice& dev) { std::erase(devices_, &dev); }
  // Injected fault: no new byte starts shifting while stalled (the one under way finishes).
  void set_stalled(bool stalled);
  // What MISO reads when no attached device is selected (pull-up: 0xFF, default).
  void set_idle_miso(std::uint8_t v) { idle_miso_ = v; }
  // Emitted at the end of every byte, MISO filled in.
  Signal<const SpiByte&> byte_shifted;

  // The RCC's clocks changed: a transfer queued with no clock starts now that there is one.
  void clock_changed();

  std::uint64_t sck_hz() const;
  std::size_t tx_level() const { return s_.tx.size(); }
  std::size_t rx_level() const { return s_.rx.size(); }
  bool busy() const { return s_.busy; }

  // Besides the registers (values()): the FIFOs, the byte being shifted and when it ends, the
  // error flags with their clearing steps, an injected stall.
  struct ModelState {
    std::deque<std::uint8_t> tx, rx;
    bool busy = false;
    SpiByte shifting{};
    std::optional<Picos> byte_due;  // end of the byte being shifted
    bool ovr = false, modf = false;
    bool ovr_clear_armed = false;   // OVR clears by a DR read followed by an SR read
    bool modf_clear_armed = false;  // MODF clears by an SR read followed by a CR1 write
    bool irq_level = false;
    bool stalled = false;
  };
  const ModelState& model_state() const { return s_; }
  void snapshot(StateIo& io) override;

 protected:
  std::uint32_t read_reg(std::uint32_t offset, const Access& a) override;
  Picos reg_stable_until(std::uint32_t offset) const override;
  std::uint32_t peek_reg(std::uint32_t offset, const Access& a) override;
  void write_reg(std::uint32_t offset, std::uint32_t value, const Access& a) override;

 private:
  void write_cr1(std::uint32_t value, const Access& a);
  void push_tx(std::uint8_t byte);
  void try_start();
  void end_of_byte();
  std::uint32_t status() const;
  void update_irq();

  Scheduler& sched_;
  IrqLines& irq_;
  const Rcc& rcc_;
  std::vector<SpiDevice*> devices_;
  std::uint8_t idle_miso_ = 0xFF;  // configuration
  ModelState s_;
  Scheduler::EventId byte_event_ = 0;
};

}  // namespace sim
