// The start-up glue's memcpy, memmove and memset, built from the same source under other names so
// the host's own are not replaced: every length 0..64, every alignment of both ends, overlap both
// ways, and nothing written outside the range.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>

#define FW_MEM_NAME(name) test_##name
#include "memory_ops.cpp"

namespace {

constexpr std::size_t kMaxLength = 64;
constexpr std::size_t kArea = kMaxLength + 32;
using Area = std::array<unsigned char, kArea>;

Area pattern(unsigned seed)
{
    Area a{};
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<unsigned char>(seed * 31u + i * 7u + 1u);
    }
    return a;
}

// The reference: a copy through a separate buffer, so overlap cannot disturb it.
Area moved(const Area& before, std::size_t dst, std::size_t src, std::size_t n)
{
    Area after = before;
    std::array<unsigned char, kMaxLength> tmp{};
    for (std::size_t i = 0; i < n; ++i) tmp[i] = before[src + i];
    for (std::size_t i = 0; i < n; ++i) after[dst + i] = tmp[i];
    return after;
}

TEST(MemoryOps, MemcpyEveryLengthAndAlignment)
{
    for (std::size_t n = 0; n <= kMaxLength; ++n) {
        for (std::size_t so = 0; so < 4; ++so) {
            for (std::size_t d_off = 0; d_off < 4; ++d_off) {
                const Area src = pattern(static_cast<unsigned>(n + so));
                Area dst = pattern(99);
                Area expected = dst;
                for (std::size_t i = 0; i < n; ++i) expected[8 + d_off + i] = src[8 + so + i];
                void* r = test_memcpy(dst.data() + 8 + d_off, src.data() + 8 + so, n);
                EXPECT_EQ(r, dst.data() + 8 + d_off);
                ASSERT_EQ(dst, expected) << "n " << n << " src +" << so << " dst +" << d_off;
            }
        }
    }
}

TEST(MemoryOps, MemmoveOverlapBothWays)
{
    for (std::size_t n = 0; n <= kMaxLength; ++n) {
        for (std::size_t shift = 0; shift <= 9; ++shift) {
            for (std::size_t base = 0; base < 4; ++base) {
                const std::size_t low = 4 + base;
                const std::size_t high = low + shift;
                // Destination above the source (copied from the end), then below it.
                Area a = pattern(static_cast<unsigned>(n));
                const Area up = moved(a, high, low, n);
                EXPECT_EQ(test_memmove(a.data() + high, a.data() + low, n), a.data() + high);
                ASSERT_EQ(a, up) << "up: n " << n << " shift " << shift << " base " << base;
                Area b = pattern(static_cast<unsigned>(n));
                const Area down = moved(b, low, high, n);
                EXPECT_EQ(test_memmove(b.data() + low, b.data() + high, n), b.data() + low);
                ASSERT_EQ(b, down) << "down: n " << n << " shift " << shift << " base " << base;
            }
        }
    }
}

TEST(MemoryOps, MemmoveDisjointLikeMemcpy)
{
    for (std::size_t n = 0; n <= kMaxLength; ++n) {
        const Area src = pattern(5);
        Area dst = pattern(6);
        Area expected = dst;
        for (std::size_t i = 0; i < n; ++i) expected[3 + i] = src[1 + i];
        test_memmove(dst.data() + 3, src.data() + 1, n);
        ASSERT_EQ(dst, expected) << "n " << n;
    }
}

TEST(MemoryOps, MemsetEveryLengthAndAlignment)
{
    for (std::size_t n = 0; n <= kMaxLength; ++n) {
        for (std::size_t off = 0; off < 4; ++off) {
            Area a = pattern(static_cast<unsigned>(n));
            Area expected = a;
            for (std::size_t i = 0; i < n; ++i) expected[8 + off + i] = 0xA5;
            // Only the low byte of the value counts.
            EXPECT_EQ(test_memset(a.data() + 8 + off, 0x1A5, n), a.data() + 8 + off);
            ASSERT_EQ(a, expected) << "n " << n << " +" << off;
        }
    }
}

}  // namespace
