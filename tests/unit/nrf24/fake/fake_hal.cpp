/*
 * Carries the HAL calls and interrupt-mask intrinsics from the C functions at the end to the one
 * installed FakeHal, so an instance must exist before the driver runs. SPI frames go on to the
 * simulated radio, and pin writes and frames are recorded on the way. Control also comes back:
 * when the radio's IRQ line falls, an event is latched and the handler may run inside the very
 * call that caused it, making further HAL calls of its own.
 */
#include "fake_hal.h"

#include <cstdio>
#include <cstdlib>

namespace fake {

namespace {
FakeHal* g_current = nullptr;
}

// The newest instance becomes the current one. The radio is told the idle chip-enable level here
// because no pin write has announced it yet.
FakeHal::FakeHal()
{
    g_current = this;
    radio.on_irq_falling = [this] { raise_event(); };
    radio.set_ce(ce_high_);
}

FakeHal::~FakeHal()
{
    // An older instance that dies after a newer one was installed must not uninstall it.
    if (g_current == this)
        g_current = nullptr;
}

FakeHal& FakeHal::current()
{
    if (g_current == nullptr) {
        std::fprintf(stderr, "hardware layer called with no FakeHal installed\n");
        std::abort();
    }
    return *g_current;
}

std::vector<std::vector<uint8_t>> FakeHal::mosi() const
{
    std::vector<std::vector<uint8_t>> out;
    for (const auto& frame : frames_) out.push_back(frame.mosi);
    return out;
}

// Only bit 0 counts, and masking while already masked is not counted again. The new mask is stored
// before serve_pending looks at it, so unmasking runs a latched event before this call returns.
void FakeHal::set_primask(uint32_t value)
{
    if ((value & 1u) != 0 && primask_ == 0)
        ++mask_count_;
    primask_ = value & 1u;
    serve_pending();
}

void FakeHal::raise_event()
{
    pending_ = true;
    serve_pending();
}

void FakeHal::serve_pending()
{
    // Same priority as every other interrupt here: no nesting, served when unmasked.
    while (pending_ && primask_ == 0 && !in_handler_) {
        // Cleared before the handler runs, so an event raised inside it latches again and gets
        // another pass of the loop. Being one flag, it merges events: two raised while masked give
        // one handler run.
        pending_ = false;
        ++served_;
        if (handler_) {
            in_handler_ = true;
            handler_();
            in_handler_ = false;
        }
    }
}

HAL_StatusTypeDef FakeHal::transmit_receive(SPI_HandleTypeDef* hspi, uint8_t* tx, uint8_t* rx, uint16_t size,
                                            uint32_t timeout)
{
    Frame frame;
    frame.mosi.assign(tx, tx + size);
    frame.timeout = timeout;
    frame.hspi = hspi;
    // Levels, mask and tick are sampled before the exchange, which may itself raise an event whose
    // handler changes them.
    frame.ce = ce_high_;
    frame.masked = primask_ != 0;
    frame.in_handler = in_handler_;
    frame.selected = !nss_high_;
    frame.fresh_select = nss_fell_;
    frame.tick = tick_;
    nss_fell_ = false;
    if (!frame.selected)
        ++collisions_;

    const std::size_t index = frames_.size();
    const bool fail = fail_rule_ && fail_rule_(index, size > 0 ? tx[0] : 0);
    if (fail) {
        // A transfer that breaks off part-way leaves junk in the receive frame.
        for (uint16_t i = 0; i < size; ++i) rx[i] = 0xEE;
        frame.result = fail_status_;
    } else {
        // Reached only by frames that do not fail, so a failed frame leaves the radio's registers
        // and queues untouched.
        const auto miso = radio.exchange(frame.mosi);
        for (uint16_t i = 0; i < size; ++i) rx[i] = miso[i];
        frame.result = HAL_OK;
    }
    frame.miso.assign(rx, rx + size);
    frames_.push_back(std::move(frame));
    if (index == after_frame_index_ && after_frame_action_)
        after_frame_action_();
    return frames_[index].result;
}

void FakeHal::write_pin(GPIO_TypeDef* port, uint16_t pin, GPIO_PinState state)
{
    const bool high = state == GPIO_PIN_SET;
    Line line = Line::Other;
    if (port == &port_a && pin == kChipSelectPin) {
        line = Line::ChipSelect;
        // A fall while already low is a frame started inside another one.
        if (!high && !nss_high_)
            ++collisions_;
        // nss_high_ still holds the level before this write, so only a change from high to low
        // marks the next frame as freshly selected.
        if (!high && nss_high_)
            nss_fell_ = true;
        nss_high_ = high;
    } else if (port == &port_b && pin == kChipEnablePin) {
        line = Line::ChipEnable;
        ce_high_ = high;
    }
    pins_.push_back({line, high, frames_.size(), in_handler_});
    // The radio may answer a chip-enable edge with an event; record the edge first.
    if (line == Line::ChipEnable)
        radio.set_ce(high);
}

uint32_t FakeHal::get_tick()
{
    ++tick_reads_;
    // The value before the step is returned: set_tick(100, 5) gives 100, 105, 110 unmasked, and
    // repeats one value while masked. Advancing the radio may finish a send and run the handler
    // within this read.
    const uint32_t now = tick_;
    if (primask_ == 0 && tick_step_ != 0) {
        tick_ += tick_step_;
        radio.advance_ms(tick_step_);
    }
    return now;
}

}  // namespace fake

extern "C" {

HAL_StatusTypeDef HAL_SPI_TransmitReceive(SPI_HandleTypeDef* hspi, uint8_t* pTxData, uint8_t* pRxData, uint16_t Size,
                                          uint32_t Timeout)
{
    return fake::FakeHal::current().transmit_receive(hspi, pTxData, pRxData, Size, Timeout);
}

void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState)
{
    fake::FakeHal::current().write_pin(GPIOx, GPIO_Pin, PinState);
}

uint32_t HAL_GetTick(void)
{
    return fake::FakeHal::current().get_tick();
}

void __disable_irq(void)
{
    fake::FakeHal::current().set_primask(1);
}
void __enable_irq(void)
{
    fake::FakeHal::current().set_primask(0);
}
uint32_t __get_PRIMASK(void)
{
    return fake::FakeHal::current().primask();
}
void __set_PRIMASK(uint32_t priMask)
{
    fake::FakeHal::current().set_primask(priMask);
}

}  // extern "C"
