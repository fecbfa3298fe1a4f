// The C library's link to the board: every character of stdout through fputc (the application's
// console sink, in main.cpp), and an allocator that refuses every request and counts it (nothing of
// the node allocates).
#include "syscalls.h"

#include <sys/reent.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

extern "C" {

// Heap bytes handed out: none, the allocator below refuses. Kept by the memory layout (nothing refers
// to it) for the tests and the benchmark that read it.
[[gnu::used]] volatile uint32_t heap_high_water = 0;
// Requests refused: the C library would then fail inside the formatter.
volatile uint32_t heap_refusals = 0;

// Longest text one printf call sends; the longest console line is 33 characters.
constexpr int kPrintfTextMax = 128;

namespace {

// The console stream: unbuffered, in static storage. newlib would otherwise build its three standard
// streams on the heap at the first printf (460 bytes, measured), and would buffer stdout.
FILE console_stream;

_ssize_t console_stream_write(struct _reent*, void*, const char* buf, int len)
{
    for (int i = 0; i < len; ++i) {
        fputc(static_cast<unsigned char>(buf[i]), &console_stream);
    }
    return len;
}

}  // namespace

void console_init(void)
{
    console_stream._flags = __SWR | __SNBF;
    console_stream._file = 1;
    console_stream._cookie = &console_stream;
    console_stream._write = console_stream_write;
    // The one-byte buffer of an unbuffered stream: each character is written as it comes.
    console_stream._bf._base = console_stream._nbuf;
    console_stream._bf._size = 1;
    console_stream._p = console_stream._nbuf;

    _reent* const r = _impure_ptr;
    r->_stdin = &console_stream;
    r->_stdout = &console_stream;
    r->_stderr = &console_stream;
    r->__sdidinit = 1;  // the standard streams exist: nothing to allocate
}

// printf renders its text with the library's formatter into a buffer on the stack, then hands it to
// fputc one character at a time, in order. The library's own printf would bring in the whole
// buffered-stream machinery (about 3.5 KB of flash) only to end in fputc all the same. Every
// console text of the node is far shorter than the buffer; a longer one would be cut to fit.
int printf(const char* format, ...)
{
    char text[kPrintfTextMax];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length < 0) {
        return length;
    }
    const int shown = length < static_cast<int>(sizeof text) ? length : static_cast<int>(sizeof text) - 1;
    for (int i = 0; i < shown; ++i) {
        fputc(static_cast<unsigned char>(text[i]), stdout);
    }
    return shown;
}

// Unbuffered stdout hands over each character as soon as the formatter produces it.
int _write(int fd, const char* buf, int len)
{
    if (fd != 1 && fd != 2) {
        errno = EBADF;
        return -1;
    }
    for (int i = 0; i < len; ++i) {
        fputc(static_cast<unsigned char>(buf[i]), stdout);
    }
    return len;
}

// The allocator, in place of the C library's (about 580 bytes of flash). Only the formatter refers to
// it, for strings that grow; vsnprintf into a fixed buffer never takes that path, so every request is
// refused and counted, as the former heap of 0 bytes refused it. Kept by hand: the references come
// from the C library, which the whole-image optimisation does not see.
[[gnu::used]] void* _malloc_r(struct _reent* r, size_t)
{
    r->_errno = ENOMEM;
    heap_refusals = heap_refusals + 1;
    return nullptr;
}
[[gnu::used]] void* _realloc_r(struct _reent* r, void*, size_t size)
{
    return _malloc_r(r, size);
}
// Nothing was handed out, so nothing is given back.
[[gnu::used]] void _free_r(struct _reent*, void*) {}

// Nothing is read, opened or closed: the console is the only stream.
int _read(int, char*, int)
{
    return 0;
}
int _close(int)
{
    return -1;
}
int _lseek(int, int, int)
{
    return 0;
}
int _isatty(int fd)
{
    return fd <= 2 ? 1 : 0;
}
int _fstat(int, struct stat* st)
{
    st->st_mode = S_IFCHR;
    return 0;
}
int _getpid(void)
{
    return 1;
}
int _kill(int, int)
{
    errno = EINVAL;
    return -1;
}
// A failed check inside the C library (the formatter could not get heap) stops here, where a
// debugger or the simulator sees it, instead of printing through the console it may have broken.
[[noreturn]] void __assert_func(const char*, int, const char*, const char*)
{
    while (true) {}
}

[[noreturn]] void _exit(int)
{
    while (true) {}
}

}  // extern "C"
