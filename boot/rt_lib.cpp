// The firmware's run-time library: what the run-time start-up calls before
// main, and the four memory routines the compiler may call on its own (for
// structure copies and clears) even in freestanding code. Nothing of a C
// library is linked, so these are the only ones there are.
//
// Built with -fno-builtin -fno-tree-loop-distribute-patterns, so that the
// compiler does not turn the loops below back into calls of themselves.

#include <stddef.h>

extern "C" {

using InitFunction = void (*)(void);

// Bounds of the constructor tables, from the linker script.
extern InitFunction __preinit_array_start[];
extern InitFunction __preinit_array_end[];
extern InitFunction __init_array_start[];
extern InitFunction __init_array_end[];

void __rt_lib_init(void);
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);

// Runs the initialisers of objects with static storage. Firmware code has
// none (every global is constant-initialised), so both tables are normally
// empty; they are run all the same, so that a constructor that slips in is
// not silently skipped.
void __rt_lib_init(void)
{
    for (InitFunction *f = __preinit_array_start; f != __preinit_array_end; ++f) {
        (*f)();
    }
    for (InitFunction *f = __init_array_start; f != __init_array_end; ++f) {
        (*f)();
    }
}

void *memcpy(void *dst, const void *src, size_t n)
{
    unsigned char *d = static_cast<unsigned char *>(dst);
    const unsigned char *s = static_cast<const unsigned char *>(src);
    while (n-- != 0u) {
        *d++ = *s++;
    }
    return dst;
}

void *memmove(void *dst, const void *src, size_t n)
{
    unsigned char *d = static_cast<unsigned char *>(dst);
    const unsigned char *s = static_cast<const unsigned char *>(src);
    if (d < s) {
        while (n-- != 0u) {
            *d++ = *s++;
        }
    } else {
        while (n != 0u) {
            --n;
            d[n] = s[n];
        }
    }
    return dst;
}

void *memset(void *dst, int c, size_t n)
{
    unsigned char *d = static_cast<unsigned char *>(dst);
    while (n-- != 0u) {
        *d++ = static_cast<unsigned char>(c);
    }
    return dst;
}

int memcmp(const void *a, const void *b, size_t n)
{
    const unsigned char *pa = static_cast<const unsigned char *>(a);
    const unsigned char *pb = static_cast<const unsigned char *>(b);
    for (; n != 0u; --n, ++pa, ++pb) {
        if (*pa != *pb) {
            return (*pa < *pb) ? -1 : 1;
        }
    }
    return 0;
}

}  // extern "C"
