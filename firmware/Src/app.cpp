// The console sink.
#include "app.h"

#include "usart.h"

namespace app {

int console_putc(int ch, std::FILE* stream)
{
    (void)stream;
    const auto byte = static_cast<uint8_t>(ch & 0xFF);
    // A lost character is not retried: the console has no way to report it.
    (void)HAL_UART_Transmit(&huart2, &byte, 1, kConsoleTimeoutMs);
    return ch;
}

}  // namespace app
