// Exact arithmetic first, then an explicit reduction: nothing here relies on how the compiler
// treats overflow, negative shifts or division of negative numbers.
#include "compensation_reference.h"

namespace sim::ref {
namespace {

__extension__ typedef __int128 Wide;
__extension__ typedef unsigned __int128 UWide;

constexpr Wide pow2(unsigned n) {
  return static_cast<Wide>(static_cast<UWide>(1) << n);
}

// The value of the low `bits` bits of x read as a two's-complement number (bits 32 or 64).
constexpr Wide reduce(Wide x, unsigned bits) {
  const UWide mask = (static_cast<UWide>(1) << bits) - 1U;
  const UWide low = static_cast<UWide>(x) & mask;
  const UWide sign = static_cast<UWide>(1) << (bits - 1U);
  return (low & sign) != 0 ? static_cast<Wide>(low) - pow2(bits) : static_cast<Wide>(low);
}
constexpr Wide w32(Wide x) {
  return reduce(x, 32);
}
constexpr Wide w64(Wide x) {
  return reduce(x, 64);
}

// floor(x / 2^n), shifting only non-negative values: a negative x goes through its magnitude,
// rounded up, so that the quotient rounds down.
constexpr Wide floor_shift(Wide x, unsigned n) {
  if (x >= 0) {
    return x >> n;
  }
  return -((-x + pow2(n) - 1) >> n);
}

// Truncating division of 64-bit values; the quotient is reduced like every other result, which
// matters only for -2^63 / -1.
constexpr Wide trunc_div64(Wide a, Wide b) {
  return w64(a / b);
}

static_assert(floor_shift(-7, 1) == -4);
static_assert(floor_shift(-8, 1) == -4);
static_assert(floor_shift(7, 1) == 3);
static_assert(-7 / 2 == -3);
static_assert(w32(pow2(31)) == -pow2(31));
static_assert(w32(-pow2(31) - 1) == pow2(31) - 1);
static_assert(w64(pow2(64) + 5) == 5);

}  // namespace

TemperatureSteps temperature_steps(const Calibration &cal, int32_t adc_temp) {
  const Wide adc = adc_temp;
  const Wide t1 = cal.T1;
  const Wide t2 = cal.T2;
  const Wide t3 = cal.T3;

  // var1 = (((adc >> 3) - (T1 << 1)) * T2) >> 11
  const Wide a = w32(floor_shift(adc, 3) - w32(t1 * 2));
  const Wide var1 = floor_shift(w32(a * t2), 11);

  // var2 = (((((adc >> 4) - T1) * ((adc >> 4) - T1)) >> 12) * T3) >> 14
  const Wide d = w32(floor_shift(adc, 4) - t1);
  const Wide sq = floor_shift(w32(d * d), 12);
  const Wide var2 = floor_shift(w32(sq * t3), 14);

  const Wide fine = w32(var1 + var2);
  const Wide result = floor_shift(w32(w32(fine * 5) + 128), 8);
  return TemperatureSteps{static_cast<int32_t>(var1), static_cast<int32_t>(var2),
                          static_cast<int32_t>(fine), static_cast<int32_t>(result)};
}

PressureSteps pressure_steps(const Calibration &cal, int32_t adc_press, int32_t fine_temp) {
  PressureSteps s{};
  const Wide p1 = cal.P1;
  const Wide p2 = cal.P2;
  const Wide p3 = cal.P3;
  const Wide p4 = cal.P4;
  const Wide p5 = cal.P5;
  const Wide p6 = cal.P6;
  const Wide p7 = cal.P7;
  const Wide p8 = cal.P8;
  const Wide p9 = cal.P9;

  const Wide v1 = w64(Wide{fine_temp} - 128000);            // step 1
  Wide var2 = w64(w64(v1 * v1) * p6);                       // step 2
  var2 = w64(var2 + w64(w64(v1 * p5) * pow2(17)));          // step 3
  var2 = w64(var2 + w64(p4 * pow2(35)));                    // step 4
  const Wide t_a = floor_shift(w64(w64(v1 * v1) * p3), 8);  // step 5
  const Wide t_b = w64(w64(v1 * p2) * pow2(12));
  Wide var1 = w64(t_a + t_b);
  var1 = floor_shift(w64(w64(pow2(47) + var1) * p1), 33);  // step 6
  s.var2 = static_cast<int64_t>(var2);
  s.divisor = static_cast<int64_t>(var1);
  if (var1 == 0) {  // step 7
    return s;
  }

  Wide p = w32(Wide{1048576} - Wide{adc_press});                    // step 8, 32-bit difference
  const Wide dividend = w64(w64(w64(p * pow2(31)) - var2) * 3125);  // step 9
  p = trunc_div64(dividend, var1);
  s.dividend = static_cast<int64_t>(dividend);
  s.quotient = static_cast<int64_t>(p);

  const Wide p13 = floor_shift(p, 13);
  const Wide v1b = floor_shift(w64(w64(p9 * p13) * p13), 25);            // step 10
  const Wide v2b = floor_shift(w64(p8 * p), 19);                         // step 11
  p = w64(floor_shift(w64(w64(p + v1b) + v2b), 8) + w64(p7 * pow2(4)));  // step 12
  s.var1 = static_cast<int64_t>(v1b);
  s.var2_p8 = static_cast<int64_t>(v2b);
  s.p = static_cast<int64_t>(p);

  s.result = static_cast<uint32_t>(static_cast<UWide>(p) & 0xFFFFFFFFU);  // step 13
  return s;
}

HumiditySteps humidity_steps(const Calibration &cal, int32_t adc_hum, int32_t fine_temp) {
  const Wide h1 = cal.H1;
  const Wide h2 = cal.H2;
  const Wide h3 = cal.H3;
  const Wide h4 = cal.H4;
  const Wide h5 = cal.H5;
  const Wide h6 = cal.H6;  // NOLINT(bugprone-signed-char-misuse): H6 is signed
  const Wide adc = adc_hum;

  const Wide x = w32(Wide{fine_temp} - 76800);                       // step 1
  const Wide raw_a = w32(w32(adc * pow2(14)) - w32(h4 * pow2(20)));  // step 2
  const Wide raw_b = w32(raw_a - w32(h5 * x));
  const Wide raw_factor = floor_shift(w32(raw_b + 16384), 15);
  const Wide term1 = floor_shift(w32(x * h6), 10);                        // step 3
  const Wide term2 = w32(floor_shift(w32(x * h3), 11) + 32768);           // step 4
  const Wide inner = w32(floor_shift(w32(term1 * term2), 10) + 2097152);  // step 5
  const Wide temp_factor = floor_shift(w32(w32(inner * h2) + 8192), 14);
  const Wide product = w32(raw_factor * temp_factor);  // step 6
  const Wide high = floor_shift(product, 15);          // step 7
  const Wide correction = floor_shift(w32(floor_shift(w32(high * high), 7) * h1), 4);
  Wide v = w32(product - correction);

  HumiditySteps s{};
  s.product = static_cast<int32_t>(product);
  s.before_clamp = static_cast<int32_t>(v);
  if (v < 0) {  // step 8
    v = 0;
  }
  if (v > 419430400) {  // step 9
    v = 419430400;
  }
  s.result = static_cast<uint32_t>(floor_shift(v, 12));  // step 10
  return s;
}

}  // namespace sim::ref
