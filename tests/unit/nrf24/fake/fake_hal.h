// The board as the radio driver sees it: one SPI bus, the chip-select and chip-enable lines,
// the interrupt mask and the millisecond tick. Every frame is recorded with the line levels
// around it; the radio behind the bus is a FakeRadio. Its IRQ line latches a pending "radio
// event" that is served (by calling the installed handler) as soon as interrupts are
// unmasked, as the EXTI pending bit does on the board.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "fake_radio.h"
#include "stm32l4xx_hal.h"

namespace fake {

struct Frame {
    std::vector<uint8_t> mosi;
    std::vector<uint8_t> miso;  // as handed back to the caller
    HAL_StatusTypeDef result = HAL_OK;
    uint32_t timeout = 0;
    SPI_HandleTypeDef* hspi = nullptr;
    bool ce = false;            // chip enable during the frame
    bool masked = false;        // interrupts held off during the frame
    bool in_handler = false;    // issued from the radio event handler
    bool selected = false;      // chip select low during the transfer
    bool fresh_select = false;  // chip select fell since the previous frame
    uint32_t tick = 0;          // the millisecond tick when the frame was sent
};

enum class Line { ChipSelect, ChipEnable, Other };

struct PinWrite {
    Line line;
    bool high;
    std::size_t frames_before;  // frames recorded when the write happened
    bool in_handler;
};

class FakeHal {
public:
    FakeHal();
    ~FakeHal();
    FakeHal(const FakeHal&) = delete;
    FakeHal& operator=(const FakeHal&) = delete;

    static FakeHal& current();

    // Wiring the tests give the driver's handle.
    SPI_HandleTypeDef spi{1};
    GPIO_TypeDef port_a{0xA};
    GPIO_TypeDef port_b{0xB};
    static constexpr uint16_t kChipSelectPin = GPIO_PIN_8;  // PA8
    static constexpr uint16_t kChipEnablePin = GPIO_PIN_6;  // PB6

    FakeRadio radio;

    // The radio event handler, run when an event is served.
    void set_handler(std::function<void()> handler) { handler_ = std::move(handler); }

    // Failures on demand: decides per frame (index from 0, command byte) whether the
    // transfer fails and with which status.
    void fail_when(std::function<bool(std::size_t index, uint8_t command)> rule, HAL_StatusTypeDef status = HAL_ERROR)
    {
        fail_rule_ = std::move(rule);
        fail_status_ = status;
    }
    void fail_frame(std::size_t index, HAL_StatusTypeDef status = HAL_ERROR)
    {
        fail_when([index](std::size_t i, uint8_t) { return i == index; }, status);
    }
    void fail_all(HAL_StatusTypeDef status = HAL_ERROR)
    {
        fail_when([](std::size_t, uint8_t) { return true; }, status);
    }
    // Runs after frame `index` has been exchanged, while chip select is still low.
    void after_frame(std::size_t index, std::function<void()> action)
    {
        after_frame_index_ = index;
        after_frame_action_ = std::move(action);
    }

    // Tick: each HAL_GetTick read advances it by `step` ms, but only while interrupts are
    // enabled (SysTick cannot run under PRIMASK).
    void set_tick(uint32_t now, uint32_t step)
    {
        tick_ = now;
        tick_step_ = step;
    }
    uint32_t tick() const { return tick_; }
    uint32_t tick_reads() const { return tick_reads_; }

    // Interrupt mask and the latched radio event.
    uint32_t primask() const { return primask_; }
    void set_primask(uint32_t value);
    // Times interrupts went from enabled to held off.
    std::size_t mask_count() const { return mask_count_; }
    bool event_pending() const { return pending_; }
    void raise_event();
    std::size_t events_served() const { return served_; }

    // What crossed the bus and the lines.
    const std::vector<Frame>& frames() const { return frames_; }
    const std::vector<PinWrite>& pins() const { return pins_; }
    std::vector<std::vector<uint8_t>> mosi() const;
    bool chip_select_high() const { return nss_high_; }
    bool chip_enable_high() const { return ce_high_; }
    // Frames that started while another frame had chip select low, or ran unselected.
    std::size_t collisions() const { return collisions_; }
    void clear_record()
    {
        frames_.clear();
        pins_.clear();
    }

    // Entry points of the C functions in stm32l4xx_hal.h.
    HAL_StatusTypeDef transmit_receive(SPI_HandleTypeDef* hspi, uint8_t* tx, uint8_t* rx, uint16_t size,
                                       uint32_t timeout);
    void write_pin(GPIO_TypeDef* port, uint16_t pin, GPIO_PinState state);
    uint32_t get_tick();

private:
    void serve_pending();

    std::function<void()> handler_;
    std::function<bool(std::size_t, uint8_t)> fail_rule_;
    HAL_StatusTypeDef fail_status_ = HAL_ERROR;
    std::size_t after_frame_index_ = SIZE_MAX;
    std::function<void()> after_frame_action_;
    uint32_t tick_ = 0;
    uint32_t tick_step_ = 0;
    uint32_t tick_reads_ = 0;
    uint32_t primask_ = 0;
    bool pending_ = false;
    bool in_handler_ = false;
    std::size_t served_ = 0;
    std::size_t mask_count_ = 0;
    std::vector<Frame> frames_;
    std::vector<PinWrite> pins_;
    bool nss_high_ = true;  // chip select idles high
    bool nss_fell_ = false;
    bool ce_high_ = true;  // pin set-up leaves chip enable high
    std::size_t collisions_ = 0;
};

}  // namespace fake
