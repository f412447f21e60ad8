// How long the flags of one addition stay as they are while one operand walks.
#ifndef EMULATOR_CORE_WARP_SPAN_H
#define EMULATOR_CORE_WARP_SPAN_H

#include <algorithm>
#include <cstdint>

namespace emu {

// The flags of x + y + carry (ADDS, and SUBS or CMP as x + ~y + 1), with the operand `moving` at
// moving + step * j (mod 2^32, step +1 or -1) and the other operand `fixed`: a number J of steps
// such that for every j < J the flags are those of j = 0. It may be shorter than the true run,
// never longer. The flags can change only where the sum or `moving` crosses 0 or 2^31 (N, Z, C,
// V), or the sum reaches 1 (Z): each such value, and the one before it for a downward walk,
// ends the span when the walk reaches it.
inline uint64_t steady_flags_span(uint32_t moving, uint32_t step, uint32_t fixed, uint32_t carry) {
  constexpr uint64_t kWhole = uint64_t{1} << 32;
  const uint32_t yc = fixed + carry;
  const uint32_t changes[] = {0U, 0x80000000U, 0U - yc, 1U - yc, 0x80000000U - yc};
  uint64_t span = kWhole;
  for (const uint32_t change : changes) {
    for (const uint32_t w : {change, change - 1U}) {
      const uint32_t d = step == 1U ? w - moving : moving - w;
      span = std::min(span, d == 0 ? kWhole : uint64_t{d});
    }
  }
  return span;
}

}  // namespace emu

#endif  // EMULATOR_CORE_WARP_SPAN_H
