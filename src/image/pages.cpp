#include "image/pages.h"

#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>

void *pages_alloc(size_t bytes) {
    constexpr size_t unit = size_t{2} << 20;
    if (bytes == 0 || bytes > SIZE_MAX - (unit - 1)) {
        return nullptr;
    }
    const size_t size = (bytes + unit - 1) / unit * unit;
    void *p = std::aligned_alloc(unit, size);
#if defined(MADV_HUGEPAGE)
    if (p) {
        ::madvise(p, size, MADV_HUGEPAGE);  // advice only: a refusal leaves ordinary pages
    }
#endif
    return p;
}
