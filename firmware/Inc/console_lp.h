// The low-power node's console: printf's characters go into a buffer that USART2 empties by
// interrupt while the core sleeps; drain() waits (asleep) for the last to leave the line.
#pragma once

#include <cstdint>
#include <cstdio>

namespace console_lp {

inline constexpr uint32_t kBufferBytes = 128;

// The character sink behind fputc: waits asleep while the buffer is full.
int putc(int ch, std::FILE* stream);
// Returns once every character has left USART2's line (the core sleeps meanwhile).
void drain();
// True while characters wait or are being sent.
bool busy();

}  // namespace console_lp
