// The buffered console. Thread mode appends to the buffer and hands each finished line (or a full
// buffer) to USART2's interrupt transmit; the transmit-complete callback (interrupt context) sends
// what has come since, and once all is out the buffer starts from its beginning again: a pass's
// text is one run, so every pass goes out the same way. The two sides meet only with the
// interrupts masked.
#include "console_lp.h"

#include "stm32l4xx_hal.h"
#include "usart.h"

namespace {

uint8_t buffer[console_lp::kBufferBytes];
volatile uint32_t filled = 0;   // written by thread mode (and reset by the callback when all is out)
volatile uint32_t sent = 0;     // written by the callback
volatile uint32_t sending = 0;  // bytes of the transmit under way, from `sent`

// With the interrupts masked: what is waiting goes out.
void kick()
{
    if (sending != 0u || sent == filled) {
        return;
    }
    sending = filled - sent;
    if (HAL_UART_Transmit_IT(&huart2, &buffer[sent], static_cast<uint16_t>(sending)) != HAL_OK) {
        sending = 0;
    }
}

}  // namespace

extern "C" void HAL_UART_TxCpltCallback(UART_HandleTypeDef* huart)
{
    if (huart != &huart2) {
        return;
    }
    sent = sent + sending;
    sending = 0;
    if (sent == filled) {
        sent = 0;
        filled = 0;
    } else {
        kick();
    }
}

namespace console_lp {

int putc(int ch, std::FILE* stream)
{
    (void)stream;
    // Full: sleep until everything has gone out (a mask over the test keeps the wake-up).
    for (;;) {
        __disable_irq();
        if (filled < kBufferBytes) {
            break;
        }
        kick();
        __WFI();
        __enable_irq();
    }
    buffer[filled] = static_cast<uint8_t>(ch & 0xFF);
    filled = filled + 1;
    if (ch == '\n' || filled == kBufferBytes) {
        kick();
    }
    __enable_irq();
    return ch;
}

bool busy()
{
    return filled != 0u || sending != 0u;
}

void drain()
{
    for (;;) {
        __disable_irq();
        kick();  // a line without its line feed goes out too
        if (!busy()) {
            break;
        }
        __WFI();  // Sleep: the USART's clock runs
        __enable_irq();
    }
    __enable_irq();
}

}  // namespace console_lp
