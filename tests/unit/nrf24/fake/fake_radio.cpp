/*
 * Simulates the radio behind the SPI bus: exchange decodes a frame's first byte and reads or
 * changes the registers and the two queues. A send starts in maybe_start_tx once chip enable,
 * CONFIG and the transmit queue allow it, and ends in finish_tx, either at once or after
 * advance_ms has used up the delay. Changes to flags or masks end in update_irq, which reports a
 * falling IRQ line through the callback.
 */
#include "fake_radio.h"

namespace fake {

namespace {

// Register map: number, power-on value, and what a write does.
enum class Kind { Plain, Wide, Status, ReadOnly };
// For a Wide register the reset byte is repeated over all five address bytes. A number without a
// row, such as 0x18, ignores writes from the bus.
struct RegisterInfo {
    uint8_t number;
    uint8_t reset;
    Kind kind;
};
constexpr RegisterInfo kRegisters[] = {
    {0x00, 0x08, Kind::Plain},     // CONFIG: PRIM_RX 0, PWR_UP 1, CRCO 2, EN_CRC 3, MASK_* 6:4
    {0x01, 0x3F, Kind::Plain},     // EN_AA
    {0x02, 0x03, Kind::Plain},     // EN_RXADDR
    {0x03, 0x03, Kind::Plain},     // SETUP_AW
    {0x04, 0x03, Kind::Plain},     // SETUP_RETR: ARD 7:4, ARC 3:0
    {0x05, 0x02, Kind::Plain},     // RF_CH
    {0x06, 0x0E, Kind::Plain},     // RF_SETUP: RF_DR_LOW 5, RF_DR_HIGH 3, RF_PWR 2:1
    {0x07, 0x00, Kind::Status},    // STATUS: RX_DR 6, TX_DS 5, MAX_RT 4 (write 1 to clear)
    {0x08, 0x00, Kind::ReadOnly},  // OBSERVE_TX
    {0x09, 0x00, Kind::ReadOnly},  // RPD
    {0x0A, 0xE7, Kind::Wide},      // RX_ADDR_P0
    {0x0B, 0xC2, Kind::Wide},      // RX_ADDR_P1
    {0x0C, 0xC3, Kind::Plain},     // RX_ADDR_P2
    {0x0D, 0xC4, Kind::Plain},     // RX_ADDR_P3
    {0x0E, 0xC5, Kind::Plain},     // RX_ADDR_P4
    {0x0F, 0xC6, Kind::Plain},     // RX_ADDR_P5
    {0x10, 0xE7, Kind::Wide},      // TX_ADDR
    {0x11, 0x00, Kind::Plain},     // RX_PW_P0 .. P5
    {0x12, 0x00, Kind::Plain},    {0x13, 0x00, Kind::Plain},    {0x14, 0x00, Kind::Plain}, {0x15, 0x00, Kind::Plain},
    {0x16, 0x00, Kind::Plain},    {0x17, 0x00, Kind::ReadOnly},  // FIFO_STATUS, derived from the queues
    {0x1C, 0x00, Kind::Plain},                                   // DYNPD
    {0x1D, 0x00, Kind::Plain},                                   // FEATURE
};

constexpr uint8_t kStatus = 0x07;
constexpr uint8_t kFifoStatus = 0x17;
constexpr uint8_t kConfig = 0x00;
constexpr uint8_t kPrimRx = 0x01;
constexpr uint8_t kPwrUp = 0x02;
// Covers the three STATUS flags and also the three CONFIG mask bits, which sit at the same
// positions, so update_irq can combine them without shifting.
constexpr uint8_t kEventFlags = 0x70;
constexpr uint8_t kMaxRt = 0x10;
constexpr uint8_t kTxDs = 0x20;
constexpr uint8_t kRxDr = 0x40;

const RegisterInfo* find(uint8_t number)
{
    for (const auto& info : kRegisters) {
        if (info.number == number)
            return &info;
    }
    return nullptr;
}

// Gives the slot in wide_, or -1 for a one-byte register. reset and write_reg use the result as an
// index without checking it, so each Wide row in the table needs a case here.
int wide_index(uint8_t number)
{
    switch (number) {
        case 0x0A: return 0;
        case 0x0B: return 1;
        case 0x10: return 2;
        default: return -1;
    }
}

}  // namespace

FakeRadio::FakeRadio()
{
    reset();
}

// Restores the power-on state and drops a send in progress. The chip-enable level and the scripted
// behaviour (stuck registers, bus state, transmit answer) survive.
void FakeRadio::reset()
{
    regs_.fill(0);
    for (const auto& info : kRegisters) {
        regs_[info.number] = info.reset;
        if (info.kind == Kind::Wide)
            wide_[wide_index(info.number)].fill(info.reset);
    }
    flags_ = 0;
    rx_fifo_.clear();
    tx_fifo_.clear();
    tx_due_in_.reset();
    update_irq();
}

// An empty receive queue reads as pipe 7, and a waiting payload is reported on pipe 0. After reset
// the value is 0x0E; with one payload received and its flag set it is 0x40.
uint8_t FakeRadio::status() const
{
    const uint8_t pipe = rx_fifo_.empty() ? 0x07 : 0x00;
    const uint8_t tx_full = tx_fifo_.size() >= kFifoDepth ? 0x01 : 0x00;
    return static_cast<uint8_t>(flags_ | (pipe << 1) | tx_full);
}

uint8_t FakeRadio::fifo_status() const
{
    uint8_t value = 0;
    if (rx_fifo_.empty())
        value |= 0x01;
    if (rx_fifo_.size() >= kFifoDepth)
        value |= 0x02;
    if (tx_fifo_.empty())
        value |= 0x10;
    if (tx_fifo_.size() >= kFifoDepth)
        value |= 0x20;
    return value;
}

uint8_t FakeRadio::read_reg(uint8_t number)
{
    // A stuck value wins over everything else, so a stuck CONFIG uses up none of the scripted
    // PWR_UP readings. Those are taken one per data byte read and leave the stored register
    // unchanged.
    if (stuck_[number])
        return *stuck_[number];
    if (number == kStatus)
        return status();
    if (number == kFifoStatus)
        return fifo_status();
    if (number == kConfig && !pwr_up_reads_.empty()) {
        const bool up = pwr_up_reads_.front();
        pwr_up_reads_.pop_front();
        return static_cast<uint8_t>((regs_[kConfig] & ~kPwrUp) | (up ? kPwrUp : 0));
    }
    return regs_[number];
}

void FakeRadio::write_reg(uint8_t number, std::span<const uint8_t> data)
{
    const RegisterInfo* info = find(number);
    if (info == nullptr || data.empty())
        return;
    switch (info->kind) {
        case Kind::Plain: regs_[number] = data[0]; break;
        case Kind::Wide: {
            auto& bytes = wide_[wide_index(number)];
            // A short write leaves the remaining address bytes as they were, and bytes past the
            // fifth are dropped.
            for (std::size_t i = 0; i < bytes.size() && i < data.size(); ++i) bytes[i] = data[i];
            regs_[number] = bytes[0];
            break;
        }
        // Ones clear and zeros keep: writing 0x20 over flags 0x30 leaves 0x10.
        case Kind::Status: flags_ = static_cast<uint8_t>(flags_ & ~(data[0] & kEventFlags)); break;
        case Kind::ReadOnly: break;
    }
    // Powering up or leaving receive mode may be the last condition a queued payload was waiting
    // for.
    if (number == kConfig)
        maybe_start_tx();
    update_irq();
}

std::vector<uint8_t> FakeRadio::exchange(std::span<const uint8_t> mosi)
{
    std::vector<uint8_t> miso(mosi.size(), 0);
    // With a broken bus the command never reaches the radio, so nothing changes and nothing is
    // popped.
    if (bus_ != Bus::Radio) {
        std::fill(miso.begin(), miso.end(), bus_ == Bus::AllOnes ? 0xFF : 0x00);
        return miso;
    }
    if (mosi.empty())
        return miso;
    // Taken before the command acts, so a frame that clears flags still returns them as they were.
    miso[0] = status();
    const uint8_t command = mosi[0];
    const auto data = mosi.subspan(1);
    if (command < 0x20) {
        const int wide = wide_index(command);
        for (std::size_t i = 0; i < data.size(); ++i) {
            // Bytes past the fifth repeat the lowest address byte, and a stuck address register
            // returns its stuck value in every position.
            miso[i + 1] = (wide >= 0 && i < 5 && !stuck_[command]) ? wide_[wide][i] : read_reg(command);
        }
    } else if (command < 0x40) {
        write_reg(static_cast<uint8_t>(command - 0x20), data);
    } else if (command == 0x60) {
        // R_RX_PL_WID: the head payload's width, unless a corrupt one is scripted.
        const uint8_t width = pl_wid_ ? *pl_wid_ : rx_fifo_.empty() ? 0 : static_cast<uint8_t>(rx_fifo_.front().size());
        for (std::size_t i = 0; i < data.size(); ++i) miso[i + 1] = width;
    } else if (command == 0x61) {
        // The payload leaves the queue whole even if the frame is shorter: reading 10 bytes of a
        // 32-byte payload loses the other 22. Longer reads are padded with zeros, and the RX_DR
        // flag stays set until STATUS is written.
        Payload payload;
        if (!rx_fifo_.empty()) {
            payload = rx_fifo_.front();
            rx_fifo_.pop_front();
        }
        for (std::size_t i = 0; i < data.size(); ++i) miso[i + 1] = i < payload.size() ? payload[i] : 0;
    } else if (command == 0xA0) {
        if (tx_fifo_.size() < kFifoDepth)
            tx_fifo_.emplace_back(data.begin(), data.end());
        maybe_start_tx();
    } else if (command == 0xE1) {
        tx_fifo_.clear();
    } else if (command == 0xE2) {
        rx_fifo_.clear();
    }
    // A command not decoded above changes nothing and gets STATUS followed by zeros.
    return miso;
}

// Lowering chip enable does not abort a send already in progress, so a short pulse is enough to
// start one.
void FakeRadio::set_ce(bool high)
{
    ce_ = high;
    maybe_start_tx();
}

void FakeRadio::maybe_start_tx()
{
    const uint8_t config = regs_[kConfig];
    const bool ptx = (config & kPwrUp) != 0 && (config & kPrimRx) == 0;
    // tx_due_in_ holds a value exactly while a send is in progress, which prevents a second start.
    // CONFIG 0x0E qualifies as a powered-up transmitter; 0x0F does not, as PRIM_RX is set. A
    // standing MAX_RT flag blocks sending until it is cleared.
    if (!ce_ || !ptx || tx_fifo_.empty() || tx_due_in_ || (flags_ & kMaxRt) != 0)
        return;
    ++transmissions_;
    tx_due_in_ = tx_delay_ms_;
    // With no delay the outcome, and possibly the handler, comes before the triggering SPI frame
    // or pin write returns.
    if (tx_delay_ms_ == 0)
        finish_tx();
}

void FakeRadio::finish_tx()
{
    // Disarmed first because update_irq may run the handler, and a send started there would be
    // refused while this is set.
    tx_due_in_.reset();
    switch (tx_answer_) {
        case TxAnswer::Ack:
            tx_fifo_.pop_front();
            flags_ |= kTxDs;
            break;
        // The payload stays queued, so it can be sent again once MAX_RT is cleared.
        case TxAnswer::NoAck: flags_ |= kMaxRt; break;
        case TxAnswer::Silent: break;
        case TxAnswer::ResetSilently: reset(); break;
    }
    update_irq();
}

void FakeRadio::advance_ms(uint32_t ms)
{
    if (!tx_due_in_)
        return;
    // With a delay of 3 and steps of 2, the first step leaves 1 and the second finishes the send.
    if (*tx_due_in_ <= ms) {
        finish_tx();
    } else {
        *tx_due_in_ -= ms;
    }
}

// Shows the real contents to a test: stuck values are bypassed and no scripted PWR_UP reading is
// used up.
uint8_t FakeRadio::reg(uint8_t number) const
{
    if (number == kStatus)
        return status();
    if (number == kFifoStatus)
        return fifo_status();
    return regs_[number];
}

// Unlike a write over the bus, this sets STATUS flags directly, ignores read-only protection and
// does not start a send when CONFIG changes.
void FakeRadio::set_reg(uint8_t number, uint8_t value)
{
    if (number == kStatus) {
        flags_ = static_cast<uint8_t>(value & kEventFlags);
    } else {
        regs_[number] = value;
        const int wide = wide_index(number);
        if (wide >= 0)
            wide_[wide].fill(value);
    }
    update_irq();
}

std::array<uint8_t, 5> FakeRadio::address(uint8_t number) const
{
    const int wide = wide_index(number);
    if (wide >= 0)
        return wide_[wide];
    return {regs_[number], 0, 0, 0, 0};
}

void FakeRadio::set_flags(uint8_t flags)
{
    flags_ = static_cast<uint8_t>(flags & kEventFlags);
    update_irq();
}

void FakeRadio::receive(Payload payload)
{
    if (rx_fifo_.size() < kFifoDepth)
        rx_fifo_.push_back(std::move(payload));
    flags_ |= kRxDr;
    update_irq();
}

void FakeRadio::update_irq()
{
    // A MASK bit set keeps its event off the line.
    const uint8_t unmasked = static_cast<uint8_t>(flags_ & ~regs_[kConfig] & kEventFlags);
    const bool asserted = unmasked != 0;
    // Only the step from no unmasked flag to some counts. Going from 0x40 to 0x60 reports nothing
    // new; the line must be released before it can fall again.
    const bool fell = asserted && !irq_;
    // Stored before the callback, whose handler may clear flags over the bus and re-enter this
    // method.
    irq_ = asserted;
    if (fell && on_irq_falling)
        on_irq_falling();
}

}  // namespace fake
