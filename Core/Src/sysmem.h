// Heap growth for the C library. The logic takes its bounds as arguments, so it can be exercised
// with any bounds; _sbrk applies it to the linker's symbols on the board.
#ifndef SYSMEM_H
#define SYSMEM_H

#include <stddef.h>
#include <stdint.h>

extern "C" {

// Moves the break `*heap_end` (nullptr before first use, then starting at `start`) by `incr`
// bytes. Returns the old break, or (void *)-1 with errno ENOMEM, the break unchanged, when the
// new break would pass `limit` or fall below `start`.
void *sysmem_grow(uint8_t **heap_end, uint8_t *start, const uint8_t *limit, ptrdiff_t incr);

#if !defined(HAL_HOST)
void *_sbrk(ptrdiff_t incr);
#endif
}

#endif  // SYSMEM_H
