// memcpy, memmove and memset a byte at a time, in place of the C library's word-wise ones (724 bytes
// of flash): the node moves a few dozen bytes at once at most. A host test builds this same file with
// FW_MEM_NAME giving the functions other names.
#include <cstddef>
#include <cstdint>

#ifndef FW_MEM_NAME
#define FW_MEM_NAME(name) name
#endif

// Without this GCC recognises the loops and turns them back into calls to these very functions.
#define FW_MEM_ATTRIBUTES gnu::used, gnu::optimize("no-tree-loop-distribute-patterns")

namespace {

[[gnu::always_inline, gnu::optimize("no-tree-loop-distribute-patterns")]] inline void copy_forward(
    unsigned char* d, const unsigned char* s, std::size_t n)
{
    while (n != 0) {
        *d++ = *s++;
        --n;
    }
}

}  // namespace

extern "C" {

[[FW_MEM_ATTRIBUTES]] void* FW_MEM_NAME(memcpy)(void* dst, const void* src, std::size_t n)
{
    copy_forward(static_cast<unsigned char*>(dst), static_cast<const unsigned char*>(src), n);
    return dst;
}

[[FW_MEM_ATTRIBUTES]] void* FW_MEM_NAME(memmove)(void* dst, const void* src, std::size_t n)
{
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    // A destination above the source is copied from the end, so the overlap is read before written.
    if (reinterpret_cast<std::uintptr_t>(d) > reinterpret_cast<std::uintptr_t>(s)) {
        while (n != 0) {
            --n;
            d[n] = s[n];
        }
        return dst;
    }
    copy_forward(d, s, n);
    return dst;
}

[[FW_MEM_ATTRIBUTES]] void* FW_MEM_NAME(memset)(void* dst, int value, std::size_t n)
{
    auto* d = static_cast<unsigned char*>(dst);
    while (n != 0) {
        *d++ = static_cast<unsigned char>(value);
        --n;
    }
    return dst;
}

}  // extern "C"
