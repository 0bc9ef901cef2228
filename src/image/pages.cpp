#include "image/pages.h"

#include <cstdint>
#include <cstdlib>

#ifndef _WIN32
#include <sys/mman.h>
#endif

void *pages_alloc(size_t bytes) {
    constexpr size_t unit = size_t{2} << 20;
    if (bytes == 0 || bytes > SIZE_MAX - (unit - 1)) {
        return nullptr;
    }
    const size_t size = (bytes + unit - 1) / unit * unit;
#ifdef _WIN32
    // The Windows C runtime has no aligned allocation that free releases: ordinary memory.
    return std::malloc(size);
#else
    void *p = std::aligned_alloc(unit, size);
#if defined(MADV_HUGEPAGE)
    if (p) {
        ::madvise(p, size, MADV_HUGEPAGE);  // advice only: a refusal leaves ordinary pages
    }
#endif
    return p;
#endif
}
