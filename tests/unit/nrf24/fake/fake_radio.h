// Scripted register file of an nRF24L01+, enough to answer the driver's frames: registers
// with their power-on values, STATUS write-1-to-clear, FIFO_STATUS from small RX/TX queues,
// the IRQ line from the event flags and masks, and a scripted answer to each transmission.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace fake {

using Payload = std::vector<uint8_t>;

class FakeRadio {
public:
    // What the bus returns: a radio, or a missing one whose data line floats low or high.
    enum class Bus { Radio, AllZeros, AllOnes };
    // How the radio ends a transmission started by chip enable.
    enum class TxAnswer {
        Ack,            // TX_DS, the payload leaves the TX FIFO
        NoAck,          // MAX_RT, the payload stays
        Silent,         // no event at all (lost interrupt, broken radio)
        ResetSilently,  // the radio resets (brown-out) and never answers
    };

    static constexpr std::size_t kFifoDepth = 3;

    FakeRadio();

    // Power-on values of every register; empties both FIFOs.
    void reset();

    // One SPI frame: bytes in, bytes out (byte 0 out is STATUS).
    std::vector<uint8_t> exchange(std::span<const uint8_t> mosi);
    void set_ce(bool high);
    // Time passing, in ms; a delayed transmission answer falls due here.
    void advance_ms(uint32_t ms);

    // Direct access for tests (no side effects).
    uint8_t reg(uint8_t number) const;
    void set_reg(uint8_t number, uint8_t value);
    std::array<uint8_t, 5> address(uint8_t number) const;
    // Event flags as held (bits 6:4 of STATUS).
    uint8_t flags() const { return flags_; }
    void set_flags(uint8_t flags);

    void set_bus(Bus bus) { bus_ = bus; }
    void set_tx_answer(TxAnswer answer, uint32_t delay_ms = 0)
    {
        tx_answer_ = answer;
        tx_delay_ms_ = delay_ms;
    }
    // PWR_UP as seen by successive CONFIG reads (every read, the setters' included), before
    // the register's own value takes over.
    void script_pwr_up_reads(std::vector<bool> reads) { pwr_up_reads_.assign(reads.begin(), reads.end()); }
    // Every read of `number` answers `value` (a stuck register).
    void stick_reg(uint8_t number, uint8_t value) { stuck_[number] = value; }

    // Every R_RX_PL_WID answers `width` (a corrupt width: above 32, or 0).
    void script_payload_width(uint8_t width) { pl_wid_ = width; }

    // A packet arrives on pipe 0 (dropped when the RX FIFO is full).
    void receive(Payload payload);
    void push_tx(Payload payload) { tx_fifo_.push_back(std::move(payload)); }
    const std::deque<Payload>& rx_fifo() const { return rx_fifo_; }
    const std::deque<Payload>& tx_fifo() const { return tx_fifo_; }
    bool ce() const { return ce_; }
    bool irq_asserted() const { return irq_; }
    uint32_t transmissions() const { return transmissions_; }

    // Called on every falling edge of the IRQ line.
    std::function<void()> on_irq_falling;

private:
    uint8_t read_reg(uint8_t number);
    void write_reg(uint8_t number, std::span<const uint8_t> data);
    uint8_t status() const;
    uint8_t fifo_status() const;
    void maybe_start_tx();
    void finish_tx();
    void update_irq();

    std::array<uint8_t, 0x20> regs_{};
    std::array<std::array<uint8_t, 5>, 3> wide_{};  // RX_ADDR_P0, RX_ADDR_P1, TX_ADDR
    uint8_t flags_ = 0;
    std::deque<Payload> rx_fifo_;
    std::deque<Payload> tx_fifo_;
    bool ce_ = false;
    bool irq_ = false;
    Bus bus_ = Bus::Radio;
    TxAnswer tx_answer_ = TxAnswer::Ack;
    uint32_t tx_delay_ms_ = 0;
    std::optional<uint32_t> tx_due_in_;
    std::deque<bool> pwr_up_reads_;
    std::array<std::optional<uint8_t>, 0x20> stuck_{};
    uint32_t transmissions_ = 0;
    std::optional<uint8_t> pl_wid_;
};

}  // namespace fake
