// What the C library needs from the board: the console stream, writes, and an allocator that refuses. The
// character sink behind them (fputc) is the application's.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
// Largest number of heap bytes handed out so far: 0, nothing is handed out.
extern volatile uint32_t heap_high_water;
// Number of heap requests refused (every request is).
extern volatile uint32_t heap_refusals;

// Makes stdin, stdout and stderr one unbuffered stream in static storage whose every character goes
// to fputc as soon as the formatter produces it. Run before anything prints.
void console_init(void);
}
