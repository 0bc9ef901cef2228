// Memory for the large buffers a run fills in one go: the picture, the encoder's rows, the
// decoder's scanlines and the search structure's build items. The one place that asks the
// system for huge pages (pages.cpp).
#pragma once

#include <cstddef>

// At least bytes of memory, in whole 2 MiB units aligned to 2 MiB, advised to be backed by
// huge pages where the system offers them (Linux transparent huge pages in "madvise" mode), so
// that filling the buffer costs a page fault per 2 MiB instead of one per 4 KiB; elsewhere the
// advice is ignored and the memory is ordinary (on Windows, plain malloc of the rounded size,
// not aligned: its C runtime has no aligned allocation that free releases). Null when the memory is
// not there or bytes rounded up overflows. Release with std::free.
void *pages_alloc(size_t bytes);
