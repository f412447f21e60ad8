// Heap growth for the C library: upward from the end of the static data, up to the stack reserve.
#include "sysmem.h"

#include <errno.h>

extern "C" void *sysmem_grow(uint8_t **heap_end, uint8_t *start, const uint8_t *limit,
                             ptrdiff_t incr) {
  if (*heap_end == nullptr) {
    *heap_end = start;
  }
  uint8_t *const prev_heap_end = *heap_end;
  // Compared as distances so that no pointer outside the region is ever formed.
  if (incr > limit - prev_heap_end || incr < start - prev_heap_end) {
    errno = ENOMEM;
    return reinterpret_cast<void *>(-1);  // NOLINT(performance-no-int-to-ptr): the C library's
                                          // failure value
  }
  *heap_end = prev_heap_end + incr;
  return prev_heap_end;
}

#if !defined(HAL_HOST)
extern "C" {

// Linker symbols: the end of the static data, the top of RAM and the stack reserve, whose
// address is its size.
extern uint8_t _end;
extern uint32_t _estack;  // declared as the start-up code declares it
extern uint8_t _Min_Stack_Size;

// The break; nullptr until the first request. External, so a debugger or the emulator can read
// the heap's extent by name.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
uint8_t *__sbrk_heap_end = nullptr;

void *_sbrk(ptrdiff_t incr) {
  const uintptr_t stack_limit =
      reinterpret_cast<uintptr_t>(&_estack) - reinterpret_cast<uintptr_t>(&_Min_Stack_Size);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): an address the linker computed
  const uint8_t *const max_heap = reinterpret_cast<const uint8_t *>(stack_limit);
  return sysmem_grow(&__sbrk_heap_end, &_end, max_heap, incr);
}

}  // extern "C"
#endif
