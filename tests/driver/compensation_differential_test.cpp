// The driver's three compensation functions against the independently written reference, on
// random calibrations and inputs over the full 32-bit ranges. The driver's source is compiled
// into this translation unit, so the calls below are the real, internal functions.
#include "bmp280.cpp"  // NOLINT(bugprone-suspicious-include)

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "compensation_reference.h"
#include "handle_calibration.h"

namespace {

constexpr uint64_t kSeed = 0x5EED'B280'2024ULL;
constexpr int kRounds = 1'000'000;

// Mostly uniform over the full range, sometimes a value the hardware produces, sometimes an edge.
class Inputs {
 public:
  explicit Inputs(uint64_t seed) : rng_(seed) {}

  int32_t any32() {
    const uint32_t pick = bits() % 8U;
    if (pick == 0) {
      static constexpr int32_t kEdges[] = {0,       1,      -1,     INT32_MIN, INT32_MAX,
                                           0xFFFFF, 0xFFFF, 128000, 76800,     INT32_MIN + 1};
      return kEdges[bits() % std::size(kEdges)];
    }
    if (pick == 1) {
      return static_cast<int32_t>(bits() & 0xFFFFFU);
    }
    return static_cast<int32_t>(bits());
  }
  int32_t raw20() { return static_cast<int32_t>(bits() & 0xFFFFFU); }
  int32_t raw16() { return static_cast<int32_t>(bits() & 0xFFFFU); }

  sim::Calibration calibration() {
    sim::Calibration c{};
    c.T1 = u16();
    c.T2 = s16();
    c.T3 = s16();
    c.P1 = (bits() % 16U) == 0 ? uint16_t{0} : u16();  // the zero-divisor guard now and then
    c.P2 = s16();
    c.P3 = s16();
    c.P4 = s16();
    c.P5 = s16();
    c.P6 = s16();
    c.P7 = s16();
    c.P8 = s16();
    c.P9 = s16();
    c.H1 = static_cast<uint8_t>(bits());
    c.H2 = s16();
    c.H3 = static_cast<uint8_t>(bits());
    // What the initialisation stores (0..0xFFF), and now and then any 16-bit pattern.
    c.H4 = (bits() % 4U) == 0 ? s16() : static_cast<int16_t>(bits() & 0xFFFU);
    c.H5 = (bits() % 4U) == 0 ? s16() : static_cast<int16_t>(bits() & 0xFFFU);
    c.H6 = static_cast<int8_t>(static_cast<uint8_t>(bits()));
    return c;
  }

 private:
  uint32_t bits() { return static_cast<uint32_t>(rng_()); }
  uint16_t u16() { return static_cast<uint16_t>(bits()); }
  int16_t s16() { return static_cast<int16_t>(u16()); }

  std::mt19937_64 rng_;
};

testing::Message describe(const sim::Calibration &c) {
  testing::Message m;
  m << "T1 " << c.T1 << " T2 " << c.T2 << " T3 " << c.T3 << " P1 " << c.P1 << " P2 " << c.P2
    << " P3 " << c.P3 << " P4 " << c.P4 << " P5 " << c.P5 << " P6 " << c.P6 << " P7 " << c.P7
    << " P8 " << c.P8 << " P9 " << c.P9 << " H1 " << int{c.H1} << " H2 " << c.H2 << " H3 "
    << int{c.H3} << " H4 " << c.H4 << " H5 " << c.H5 << " H6 " << int{c.H6};
  return m;
}

TEST(CompensationDifferential, DriverMatchesReference) {
  Inputs in(kSeed);
  for (int round = 0; round < kRounds; ++round) {
    const sim::Calibration cal = in.calibration();
    BMP280_HandleTypedef dev{};
    driver_test::set_calibration(dev, cal);
    // Half the rounds with readings as the burst gives them, half over the full 32-bit range.
    const bool full = (round & 1) != 0;
    const int32_t adc_t = full ? in.any32() : in.raw20();
    const int32_t adc_p = full ? in.any32() : in.raw20();
    const int32_t adc_h = full ? in.any32() : in.raw16();

    int32_t fine = 0;
    const int32_t t = compensate_temperature(&dev, adc_t, &fine);
    int32_t ref_fine = 0;
    const int32_t ref_t = sim::ref::compensate_temperature(cal, adc_t, &ref_fine);
    if (t != ref_t || fine != ref_fine) {
      FAIL() << "temperature, round " << round << ": adc_temp " << adc_t << "; " << describe(cal)
             << "\n  driver " << t << " fine " << fine << ", reference " << ref_t << " fine "
             << ref_fine;
    }

    // fine_temp as temperature gives it, and any 32-bit value.
    for (const int32_t f : {fine, in.any32()}) {
      const uint32_t p = compensate_pressure(&dev, adc_p, f);
      const uint32_t ref_p = sim::ref::compensate_pressure(cal, adc_p, f);
      if (p != ref_p) {
        FAIL() << "pressure, round " << round << ": adc_press " << adc_p << " fine_temp " << f
               << "; " << describe(cal) << "\n  driver " << p << ", reference " << ref_p;
      }
      const uint32_t h = compensate_humidity(&dev, adc_h, f);
      const uint32_t ref_h = sim::ref::compensate_humidity(cal, adc_h, f);
      if (h != ref_h) {
        FAIL() << "humidity, round " << round << ": adc_hum " << adc_h << " fine_temp " << f << "; "
               << describe(cal) << "\n  driver " << h << ", reference " << ref_h;
      }
      ASSERT_LE(h, 102400U);
    }
  }
}

// The pressure's division by its 32-bit divisor against the compiler's 64-bit one: dividends of
// every size and sign, divisors from the edges (1, -1, the 31- and 32-bit limits) and at random.
TEST(CompensationDifferential, DivisionMatchesTheSixtyFourBitOne) {
  std::mt19937_64 rng(kSeed);
  constexpr int32_t kDivisors[] = {
      1,       -1,        2,          -2,        3,         0xFFFF,       0x10000,
      0x10001, (1 << 30), -(1 << 30), INT32_MAX, INT32_MIN, INT32_MIN + 1};
  for (int round = 0; round < kRounds; ++round) {
    const uint64_t raw = rng();
    // The dividend cut to a random width, so small quotients and both 32-bit halves get tested.
    const auto a = static_cast<int64_t>(raw >> (rng() % 64U));
    const int64_t signed_a = (rng() & 1U) != 0U ? a : static_cast<int64_t>(0U - uint64_t(a));
    int32_t b = (round % 4) == 0
                    ? kDivisors[rng() % std::size(kDivisors)]
                    : static_cast<int32_t>(static_cast<uint32_t>(rng()) >> (rng() % 32U));
    if (b == 0) {
      b = 7;
    }
    const int64_t want =
        b == -1 ? static_cast<int64_t>(0U - static_cast<uint64_t>(signed_a)) : signed_a / b;
    if (div64_32(signed_a, b) != want) {
      FAIL() << signed_a << " / " << b << ": " << div64_32(signed_a, b) << ", want " << want;
    }
  }
  EXPECT_EQ(div64_32(INT64_MIN, -1), INT64_MIN);
  EXPECT_EQ(div64_32(INT64_MIN, 1), INT64_MIN);
  EXPECT_EQ(div64_32(INT64_MAX, INT32_MIN), INT64_MAX / INT32_MIN);
}

}  // namespace
