// A fake of HAL_UART_Transmit that records every call and answers with a chosen status.
#pragma once

#include <cstdint>
#include <vector>

#include "stm32l4xx_hal.h"

struct UartCall {
    const UART_HandleTypeDef* handle;
    std::vector<uint8_t> bytes;
    uint16_t size;
    uint32_t timeout;
};

struct FakeUart {
    std::vector<UartCall> calls;
    HAL_StatusTypeDef answer = HAL_OK;

    std::vector<uint8_t> sent_bytes() const;
    void reset();
};

extern FakeUart fake_uart;
