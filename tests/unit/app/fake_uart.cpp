/*
 * Stands in for the HAL's UART transmit, logging each call in one global shared by the tests.
 */
#include "fake_uart.h"

#include "usart.h"

FakeUart fake_uart;

extern "C" {
UART_HandleTypeDef huart2;

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size, uint32_t Timeout)
{
    // Copies the bytes, since pData need not outlive the call.
    fake_uart.calls.push_back(UartCall{huart, std::vector<uint8_t>(pData, pData + Size), Size, Timeout});
    return fake_uart.answer;
}
}

std::vector<uint8_t> FakeUart::sent_bytes() const
{
    std::vector<uint8_t> out;
    for (const auto& call : calls) {
        out.insert(out.end(), call.bytes.begin(), call.bytes.end());
    }
    return out;
}

void FakeUart::reset()
{
    calls.clear();
    // Keeps one test's chosen failure status out of the next.
    answer = HAL_OK;
}
