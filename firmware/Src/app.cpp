// Conversion, payload and console sink.
#include "app.h"

#include "usart.h"

namespace app {

float degrees_from_raw(uint32_t raw)
{
    const auto count = static_cast<int16_t>(static_cast<uint16_t>(raw & 0xFFFFu));
    return static_cast<float>(count) / kCountsPerDegree;
}

void render_payload(uint32_t raw, Payload& payload)
{
    // The int16 range spans -2642.6 to 2642.5 degrees: never more than 8 characters.
    std::sprintf(reinterpret_cast<char*>(payload), "%8.1f", static_cast<double>(degrees_from_raw(raw)));
}

int console_putc(int ch, std::FILE* stream)
{
    (void)stream;
    const auto byte = static_cast<uint8_t>(ch & 0xFF);
    // A lost character is not retried: the console has no way to report it.
    (void)HAL_UART_Transmit(&huart2, &byte, 1, kConsoleTimeoutMs);
    return ch;
}

}  // namespace app
