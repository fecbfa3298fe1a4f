// The reading: converter count to degrees, and the 8-character payload. No hardware here, so the
// same source also builds on the host and into a test image.
#include "app.h"

namespace app {

float degrees_from_raw(uint32_t raw)
{
    const auto count = static_cast<int16_t>(static_cast<uint16_t>(raw & 0xFFFFu));
    return static_cast<float>(count) / kCountsPerDegree;
}

// In tenths of a degree count / 12.4 is count * 25 / 31, so the exact tenths sit on a grid of
// 1/31 and never nearer than 1/62 to a tie. The single-precision quotient that "%8.1f" used to
// round is off by less than 4e-4 degrees (a fortieth of that distance), so rounding the exact
// quotient half up gives the same digits. Checked for every 16-bit count on the host and against
// newlib on the core.
void render_payload(uint32_t raw, Payload& payload)
{
    const auto count = static_cast<int16_t>(static_cast<uint16_t>(raw & 0xFFFFu));
    const uint32_t magnitude =
        count < 0 ? static_cast<uint32_t>(-static_cast<int32_t>(count)) : static_cast<uint32_t>(count);
    uint32_t tenths = (magnitude * 50u + 31u) / 62u;  // floor(magnitude * 25 / 31 + 1/2)

    // Right to left: tenth, point, the whole degrees, the sign, then spaces. At most
    // " -2642.6": the int16 range never needs more than 8 characters.
    auto* const start = reinterpret_cast<char*>(payload);
    char* out = start + kPayloadSize;
    *out = '\0';
    *--out = static_cast<char>('0' + tenths % 10u);
    tenths /= 10u;
    *--out = '.';
    do {
        *--out = static_cast<char>('0' + tenths % 10u);
        tenths /= 10u;
    } while (tenths != 0u);
    if (count < 0) {
        *--out = '-';
    }
    while (out != start) {
        *--out = ' ';
    }
}

}  // namespace app
