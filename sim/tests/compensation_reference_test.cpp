// The reference is the oracle of the differential test, so it is held here against the worked
// values of the sensor's compensation, intermediate steps included.
#include <gtest/gtest.h>

#include <cstdint>

#include "compensation_reference.h"

namespace {

using sim::Calibration;
using sim::example_calibration;

// Value-initialisation clears all the coefficients, P1 included, so pressure rows built on this
// expect 0 just as the P1 = 0 rows do.
Calibration zero_calibration() {
  return Calibration{};
}
// Only P1 differs from the example, so a result of 0 at raw 353000, where the example gives
// 25593485, can come from P1 alone.
Calibration with_p1_zero() {
  Calibration c = example_calibration();
  c.P1 = 0;
  return c;
}
Calibration with_h4(int16_t h4) {
  Calibration c = example_calibration();
  c.H4 = h4;
  return c;
}

// The pressure and humidity tests take this as input instead of computing it, so a temperature
// error cannot spread to them. It must stay equal to fine_temp in the typical temperature row.
constexpr int32_t kTypicalFine = 137303;  // from raw temperature 534000

TEST(ReferenceTemperature, WorkedValues) {
  struct Row {
    const char *name;
    Calibration cal;
    int32_t adc;
    // fine is var1 + var2 (137283 + 20 = 137303), and result is (fine * 5 + 128) >> 8. For -15616
    // that is -77952 >> 8, which floors to -305 where a truncating division would give -304.
    int32_t var1, var2, fine, result;
  };
  const Row rows[] = {
      {"typical", example_calibration(), 534000, 137283, 20, 137303, 2682},
      {"below zero, floor shifts", example_calibration(), 440000, -15616, 0, -15616, -305},
      {"all-ones burst", example_calibration(), 0xFFFFF, 0, 0, 975317, 19049},
      {"zero calibration", zero_calibration(), 534000, 0, 0, 0, 0},
      {"zero calibration, raw 0xFFFFF", zero_calibration(), 0xFFFFF, 0, 0, 0, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.name << ": adc_temp " << r.adc);
    const auto s = sim::ref::temperature_steps(r.cal, r.adc);
    // Two zeros mean that the row states no intermediate values. The all-ones row needs this: its
    // fine_temp of 975317 cannot be the sum of 0 and 0.
    if (r.var1 != 0 || r.var2 != 0) {
      EXPECT_EQ(s.var1, r.var1);
      EXPECT_EQ(s.var2, r.var2);
    }
    EXPECT_EQ(s.fine_temp, r.fine);
    EXPECT_EQ(s.result, r.result);
  }
}

// T1 = 1000, T2 = 2048, T3 = 0 make fine_temp = (adc >> 3) - 2000, so any fine_temp can be
// reached exactly and the last step is seen on its own.
TEST(ReferenceTemperature, LastStepRoundsWithFloorShift) {
  Calibration c{};
  c.T1 = 1000;
  c.T2 = 2048;
  const struct {
    // The pairs sit on both sides of a rounding step: 25 gives 253 >> 8 = 0 and 26 gives 258 >> 8
    // = 1. For -26 the sum is -2, which the shift floors to -1.
    int32_t fine, result;
  } rows[] = {{25, 0}, {26, 1}, {-25, 0}, {-26, -1}, {127, 2}, {128, 3}, {-128, -2}, {-129, -3}};
  for (const auto &r : rows) {
    // Inverts the formula above with a multiple of 8, so the shift by 3 drops nothing: -129 needs
    // adc 14968, and 14968 >> 3 is 1871.
    const int32_t adc = 8 * (r.fine + 2000);
    const auto s = sim::ref::temperature_steps(c, adc);
    // Stops here on a mismatch, because the expected result holds only for exactly this fine_temp.
    ASSERT_EQ(s.fine_temp, r.fine) << "adc " << adc;
    EXPECT_EQ(s.result, r.result) << "fine_temp " << r.fine;
  }
}

TEST(ReferencePressure, WorkedValuesWithSteps) {
  const auto s = sim::ref::pressure_steps(example_calibration(), 353000, kTypicalFine);
  EXPECT_EQ(s.divisor, 611032508);
  EXPECT_EQ(s.dividend, INT64_C(4002574938300665625));
  // This quotient is above the 32-bit range, so the division and the steps that take it up need 64
  // bits.
  EXPECT_EQ(s.quotient, INT64_C(6550510628));
  EXPECT_EQ(s.var1, 89560690);
  EXPECT_EQ(s.var2_p8, -128689308);
  EXPECT_EQ(s.result, 25593485U);

  // Truncating division: a floor division would give -1085138250 and the result 4290979749.
  const auto n = sim::ref::pressure_steps(example_calibration(), 1048233, kTypicalFine);
  EXPECT_EQ(n.dividend, INT64_C(-663054746230534375));
  EXPECT_EQ(n.quotient, -1085138249);
  EXPECT_EQ(n.p, -3987546);
  // A negative p comes back as its unsigned 32-bit image: 4294967296 - 3987546 = 4290979750.
  EXPECT_EQ(n.result, 4290979750U);
}

TEST(ReferencePressure, Results) {
  struct Row {
    const char *name;
    Calibration cal;
    // The values -15616 and 975317 are the fine_temp results of the matching temperature rows, so
    // the two tables must change together.
    int32_t adc, fine;
    uint32_t result;
  };
  const Row rows[] = {
      {"below zero", example_calibration(), 353000, -15616, 24368361U},
      {"raw 0", example_calibration(), 0, kTypicalFine, 40976969U},
      {"all-ones burst", example_calibration(), 0xFFFFF, 975317, 4290313880U},
      {"P1 = 0", with_p1_zero(), 353000, kTypicalFine, 0U},
      {"P1 = 0, raw 0", with_p1_zero(), 0, kTypicalFine, 0U},
      {"zero calibration", zero_calibration(), 353000, 0, 0U},
      {"zero calibration, raw 0", zero_calibration(), 0, 0, 0U},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(sim::ref::compensate_pressure(r.cal, r.adc, r.fine), r.result)
        << r.name << ": adc_press " << r.adc << " fine_temp " << r.fine;
  }
}

TEST(ReferenceHumidity, WorkedValuesAndClamps) {
  struct Row {
    const char *name;
    Calibration cal;
    int32_t adc, fine;
    // A flag is needed because 0 is a real expectation in the "exactly zero" row. Where it is
    // false, before_clamp is only a filler.
    bool check_steps;
    // The result is this value limited to 0..419430400 and shifted right by 12. 419411835 stays
    // below the limit and gives 102395, while one raw count more gives 419457521, which is cut to
    // 102400.
    int32_t before_clamp;
    uint32_t result;
  };
  const Row rows[] = {
      {"typical", example_calibration(), 28500, kTypicalFine, true, 189120244, 46171U},
      {"below zero", example_calibration(), 28500, -15616, false, 0, 45119U},
      {"lower clamp", example_calibration(), 20000, kTypicalFine, true, -11902101, 0U},
      {"exactly zero", example_calibration(), 20500, kTypicalFine, true, 0, 0U},
      {"just above zero", example_calibration(), 20501, kTypicalFine, false, 0, 11U},
      {"below upper clamp", example_calibration(), 38386, kTypicalFine, true, 419411835, 102395U},
      {"upper clamp", example_calibration(), 38387, kTypicalFine, true, 419457521, 102400U},
      {"raw 0xFFFF", example_calibration(), 0xFFFF, kTypicalFine, true, 1032445743, 102400U},
      {"all-ones burst", example_calibration(), 0xFFFF, 975317, false, 0, 102400U},
      {"32-bit wrap, H4 2309", with_h4(2309), 28500, kTypicalFine, false, 0, 102400U},
      {"zero calibration", zero_calibration(), 28500, 0, false, 0, 0U},
      {"zero calibration, raw 0xFFFF", zero_calibration(), 0xFFFF, 0, false, 0, 0U},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.name << ": adc_hum " << r.adc << " fine_temp " << r.fine);
    const auto s = sim::ref::humidity_steps(r.cal, r.adc, r.fine);
    if (r.check_steps) {
      EXPECT_EQ(s.before_clamp, r.before_clamp);
    }
    EXPECT_EQ(s.result, r.result);
  }
  // The table has no column for the product, so it is pinned once, for the typical inputs.
  EXPECT_EQ(sim::ref::humidity_steps(example_calibration(), 28500, kTypicalFine).product,
            190356000);
}

}  // namespace
