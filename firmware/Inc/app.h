// The measurement's own logic, free of hardware so that it also builds on the host: converter count to
// degrees, the 8-character payload, the console line and the console sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace app {

inline constexpr float kCountsPerDegree = 12.4f;
inline constexpr std::size_t kPayloadSize = 8;  // the radio packet: "%8.1f" of the reading
using Payload = uint8_t[kPayloadSize + 1];      // the payload and its terminating zero

inline constexpr const char* kStartedText = "Application has started!\r\n";
inline constexpr const char* kTemperatureLineFormat = "Temperature:  *%s* degres\r\n";

inline constexpr uint32_t kConsoleTimeoutMs = 100;

// The low 16 bits of the data register, taken as signed, divided by 12.4 in single precision.
float degrees_from_raw(uint32_t raw);

// Renders the reading into the payload exactly as "%8.1f" of degrees_from_raw(raw) would, in integer
// arithmetic (8 characters and a zero byte for every 16-bit count).
void render_payload(uint32_t raw, Payload& payload);

// The console sink behind fputc: one byte on USART2, 100 ms time-out, status ignored; returns ch.
int console_putc(int ch, std::FILE* stream);

}  // namespace app
