// The span over which one addition's flags stay put while an operand walks, held against the
// flags computed step by step near every place they can change.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "core/warp_span.h"

namespace {

// N, Z, C and V of x + y + carry, as the core sets them.
uint32_t flags(uint32_t x, uint32_t y, uint32_t carry) {
  const uint64_t wide = uint64_t{x} + y + carry;
  const auto r = static_cast<uint32_t>(wide);
  return (r >> 31) << 3 | (r == 0 ? 4U : 0U) | ((wide >> 32) != 0 ? 2U : 0U) |
         (((~(x ^ y) & (x ^ r)) >> 31) & 1U);
}

TEST(WarpSpan, NeverOutlastsTheFlagsAndEndsCloseToTheirChange) {
  std::mt19937 engine(2031);
  const auto rng = [&engine] { return static_cast<uint32_t>(engine()); };
  const uint32_t points[] = {0U, 1U, 0x7FFFFFFFU, 0x80000000U, 0xFFFFFFFFU, 1000U, 0xFFFFD8F0U};
  constexpr uint32_t kLook = 600;  // steps looked at, each side of the span's end
  for (int round = 0; round < 4000; ++round) {
    const uint32_t step = (round & 1) != 0 ? 1U : ~0U;
    const uint32_t carry = (round & 2) != 0 ? 1U : 0U;
    const uint32_t fixed = (round % 3 == 0) ? points[rng() % 7] + (rng() % 5) - 2U : rng();
    // Start near a place where the flags change, so the walk reaches it within kLook steps.
    const uint32_t target = points[rng() % 5] - fixed - carry;
    const uint32_t moving = (round % 5 == 0) ? rng() : target - step * (rng() % kLook);
    const uint64_t span = emu::steady_flags_span(moving, step, fixed, carry);
    ASSERT_GE(span, 1U);
    const uint32_t at0 = flags(moving, fixed, carry);
    uint64_t first_change = uint64_t{1} << 32;
    for (uint32_t j = 1; j < kLook * 2U; ++j) {
      if (flags(moving + step * j, fixed, carry) != at0) {
        first_change = j;
        break;
      }
    }
    SCOPED_TRACE(testing::Message() << "moving " << moving << " step " << step << " fixed " << fixed
                                    << " carry " << carry);
    // Safe: no change before the span ends. Useful: it ends at most two steps early.
    ASSERT_LE(span, first_change);
    if (first_change < kLook * 2U) {
      ASSERT_GE(span + 2U, first_change);
    }
    // Far walks: the flags hold at the span's last step too.
    if (span != uint64_t{1} << 32) {
      ASSERT_EQ(flags(moving + step * static_cast<uint32_t>(span - 1U), fixed, carry), at0);
    }
  }
}

// The wait of a delay: CMP (tick - start), wait, with the tick walking up.
TEST(WarpSpan, ADelayEndsWhereItsComparisonTurns) {
  const uint32_t wait = 2001U;
  for (const uint32_t elapsed : {0U, 5U, 1999U}) {
    EXPECT_EQ(emu::steady_flags_span(elapsed, 1U, ~wait, 1U), wait - elapsed - 1U) << elapsed;
  }
}

}  // namespace
