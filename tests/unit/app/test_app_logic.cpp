// The reading's road from converter count to console bytes, checked on the host.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app.h"
#include "fake_uart.h"
#include "usart.h"

namespace {

std::string payload_text(uint32_t raw)
{
    app::Payload payload = {};
    app::render_payload(raw, payload);
    return std::string(reinterpret_cast<const char*>(payload));
}

// ---- conversion and payload ---------------------------------------------------------------------

struct PayloadCase {
    uint32_t raw;
    const char* expected;
};

class PayloadTable : public ::testing::TestWithParam<PayloadCase> {};

// Cases named by their count, which gtest takes as a name: "raw_0x10064".
std::string raw_name(uint32_t raw)
{
    char name[16];
    std::snprintf(name, sizeof name, "raw_0x%X", static_cast<unsigned>(raw));
    return name;
}

TEST_P(PayloadTable, RendersEightCharactersOfDegrees)
{
    EXPECT_EQ(payload_text(GetParam().raw), GetParam().expected);
}

// Expected texts come from an independent single-precision computation of count / 12.4.
INSTANTIATE_TEST_SUITE_P(
    Counts, PayloadTable,
    ::testing::Values(PayloadCase{0, "     0.0"}, PayloadCase{124, "    10.0"}, PayloadCase{4095, "   330.2"},
                      PayloadCase{1, "     0.1"}, PayloadCase{3, "     0.2"},
                      // negative counts: the low 16 bits are signed
                      PayloadCase{0xFFFF, "    -0.1"}, PayloadCase{0x8000, " -2642.6"}, PayloadCase{0x7FFF, "  2642.5"},
                      // only the low 16 bits count
                      PayloadCase{0x10064, "     8.1"}, PayloadCase{0xFFFF0FFF, "   330.2"},
                      // near a .x5 boundary: 201.0484 rounds down, 543.9516 rounds up, and for negatives
                      PayloadCase{2493, "   201.0"}, PayloadCase{6745, "   544.0"},
                      PayloadCase{0x10000 - 6745, "  -544.0"}, PayloadCase{0x10000 - 32749, " -2641.0"}),
    [](const auto& info) { return raw_name(info.param.raw); });

// Degrees for known counts, worked out by hand (count / 12.4, the count's low 16 bits signed):
// a float result must land within a few single-precision steps of the exact quotient.
struct DegreesCase {
    uint32_t raw;
    double exact;
};

class Conversion : public ::testing::TestWithParam<DegreesCase> {};

TEST_P(Conversion, GivesTheSignedCountOverTwelvePointFour)
{
    const DegreesCase c = GetParam();
    const double tolerance = 4e-7 * (c.exact < 0 ? -c.exact : c.exact) + 1e-7;
    EXPECT_NEAR(app::degrees_from_raw(c.raw), c.exact, tolerance) << "raw 0x" << std::hex << c.raw;
}

INSTANTIATE_TEST_SUITE_P(KnownCounts, Conversion,
                         ::testing::Values(DegreesCase{0, 0.0}, DegreesCase{31, 2.5}, DegreesCase{62, 5.0},
                                           DegreesCase{124, 10.0}, DegreesCase{290, 23.387096774},
                                           DegreesCase{4095, 330.241935484}, DegreesCase{0xFFFF, -0.080645161},
                                           DegreesCase{0x8000, -2642.580645161}, DegreesCase{0x7FFF, 2642.5},
                                           DegreesCase{0x1007C, 10.0}, DegreesCase{0xFFFF0FFF, 330.241935484}),
                         [](const auto& info) { return raw_name(info.param.raw); });

// The payload buffer holds 8 characters and a zero byte: no 16-bit count may render longer or
// shorter, or the radio packet would change size or the buffer overflow.
TEST(Payload, EveryCountFillsExactlyEightCharactersAndTheTerminator)
{
    for (uint32_t raw = 0; raw <= 0xFFFF; ++raw) {
        uint8_t storage[sizeof(app::Payload) + 4];
        std::memset(storage, 0xA5, sizeof storage);
        auto& payload = *reinterpret_cast<app::Payload*>(storage);
        app::render_payload(raw, payload);
        ASSERT_EQ(std::strlen(reinterpret_cast<const char*>(storage)), app::kPayloadSize) << "raw " << raw;
        ASSERT_EQ(storage[app::kPayloadSize], 0) << "raw " << raw;
        for (std::size_t i = sizeof(app::Payload); i < sizeof storage; ++i) {
            ASSERT_EQ(storage[i], 0xA5) << "byte past the payload written for raw " << raw;
        }
    }
}

// The payload is "%8.1f" of the single-precision quotient, rounded as the C library rounds that
// float (not the exact rational): for every 16-bit count the integer rendering must give the very
// bytes the host's C library gives for the float.
TEST(Payload, EveryCountMatchesTheCLibrarysFormattingOfTheFloatQuotient)
{
    uint32_t mismatches = 0;
    for (uint32_t raw = 0; raw <= 0xFFFF; ++raw) {
        const float degrees = static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(raw))) / 12.4f;
        char expected[32];
        std::snprintf(expected, sizeof expected, "%8.1f", static_cast<double>(degrees));
        const std::string got = payload_text(raw);
        if (got != expected) {
            if (++mismatches <= 5) {
                ADD_FAILURE() << "raw " << raw << ": \"" << got << "\", the C library gives \"" << expected << "\"";
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

// ---- console sink ----------------------------------------------------------------------------------

class ConsoleSink : public ::testing::Test {
protected:
    void SetUp() override { fake_uart.reset(); }
};

struct SinkCase {
    const char* name;
    int ch;
    uint8_t sent;
    HAL_StatusTypeDef status;
};

class ConsoleSinkContract : public ConsoleSink, public ::testing::WithParamInterface<SinkCase> {};

TEST_P(ConsoleSinkContract, SendsTheLowByteOnceAndReturnsTheCharacterWhateverTheStatus)
{
    const SinkCase c = GetParam();
    fake_uart.answer = c.status;

    EXPECT_EQ(app::console_putc(c.ch, stdout), c.ch);

    ASSERT_EQ(fake_uart.calls.size(), 1u);
    const UartCall& call = fake_uart.calls[0];
    EXPECT_EQ(call.handle, &huart2);
    EXPECT_EQ(call.size, 1u);
    EXPECT_EQ(call.timeout, 100u);
    ASSERT_EQ(call.bytes.size(), 1u);
    EXPECT_EQ(call.bytes[0], c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Characters, ConsoleSinkContract,
    ::testing::Values(SinkCase{"LetterSent", 0x41, 0x41, HAL_OK}, SinkCase{"HighBitsDropped", 0x141, 0x41, HAL_OK},
                      SinkCase{"Timeout", 0x41, 0x41, HAL_TIMEOUT}, SinkCase{"Busy", 0x0D, 0x0D, HAL_BUSY},
                      SinkCase{"Error", 0xFF, 0xFF, HAL_ERROR}, SinkCase{"EndOfFile", -1, 0xFF, HAL_OK}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConsoleSink, IgnoresTheStreamArgument)
{
    app::console_putc('x', nullptr);
    app::console_putc('y', stderr);
    EXPECT_EQ(fake_uart.sent_bytes(), (std::vector<uint8_t>{'x', 'y'}));
}

// A timed-out character is lost, not retried, and the next one goes out normally.
TEST_F(ConsoleSink, ATimeoutCostsExactlyThatCharacter)
{
    fake_uart.answer = HAL_TIMEOUT;
    app::console_putc('a', stdout);
    fake_uart.answer = HAL_OK;
    app::console_putc('b', stdout);
    ASSERT_EQ(fake_uart.calls.size(), 2u);
    EXPECT_EQ(fake_uart.calls[1].bytes, (std::vector<uint8_t>{'b'}));
}

// ---- the console texts through the sink -------------------------------------------------------------
// The firmware's own printf (the C-runtime glue: one formatter call into a 128-byte buffer, then fputc
// per character) needs newlib and is checked on the image (system tests). Here the host C library
// formats and a host stream hands each character to the sink: what is checked is the texts the
// application defines and the sink's one transmit per byte.

// A host stream whose every character goes to the console sink.
FILE* open_sink_stream()
{
    cookie_io_functions_t io = {};
    io.write = [](void*, const char* buf, size_t size) -> ssize_t {
        for (size_t i = 0; i < size; ++i) {
            app::console_putc(static_cast<unsigned char>(buf[i]), nullptr);
        }
        return static_cast<ssize_t>(size);
    };
    FILE* stream = fopencookie(nullptr, "w", io);
    setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

TEST_F(ConsoleSink, TemperatureLineFormatForFullScaleGoesOutOneTransmitPerByte)
{
    app::Payload payload = {};
    app::render_payload(4095, payload);
    FILE* console = open_sink_stream();
    std::fprintf(console, app::kTemperatureLineFormat, reinterpret_cast<const char*>(payload));
    std::fclose(console);

    const std::string expected = "Temperature:  *   330.2* degres\r\n";
    const auto sent = fake_uart.sent_bytes();
    EXPECT_EQ(std::string(sent.begin(), sent.end()), expected);
    // One transmit per character, each a single byte on the console port.
    ASSERT_EQ(fake_uart.calls.size(), expected.size());
    for (const auto& call : fake_uart.calls) {
        EXPECT_EQ(call.size, 1u);
        EXPECT_EQ(call.handle, &huart2);
    }
}

TEST_F(ConsoleSink, StartTextThroughTheSinkEndsWithCarriageReturnThenLineFeed)
{
    FILE* console = open_sink_stream();
    std::fprintf(console, "%s", app::kStartedText);
    std::fclose(console);
    const auto sent = fake_uart.sent_bytes();
    EXPECT_EQ(std::string(sent.begin(), sent.end()), "Application has started!\r\n");
}

}  // namespace
