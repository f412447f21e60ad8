// The report formatter on its own: the texts of the edge cases byte for byte, the bounds of the
// buffer, and a dense comparison with the host C library's snprintf("%.2f", (double)f).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "float_ranges.h"
#include "report_format.h"

namespace {

using format_check::from_bits;
using format_check::same_as_libc;
using format_check::to_bits;

constexpr size_t kData = 256;  // the application's buffer

// The conversions the driver makes from its fixed-point results.
float celsius(int32_t hundredths) {
  return static_cast<float>(hundredths) / 100.0f;
}
float pascal(uint32_t q24_8) {
  return static_cast<float>(q24_8) / 256.0f;
}

std::string report(float pressure, float temperature) {
  char out[kData];
  format_report(out, sizeof out, pressure, temperature);
  return out;
}

struct ReportCase {
  const char *name;
  float pressure;
  float temperature;
  const char *text;
  size_t length;
};

class ReportText : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ReportText, IsByteExactWithItsLength) {
  const ReportCase &c = GetParam();
  const std::string text = report(c.pressure, c.temperature);
  EXPECT_EQ(text, c.text);
  EXPECT_EQ(text.size(), c.length);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReportText,
    ::testing::Values(
        ReportCase{"Typical", 101325.0f, celsius(2508),
                   "Pressure: 101325.00 Pa\r\nTemperature: 25.08 C\r\n\r\n", 48},
        ReportCase{"Shortest", 0.0f, 0.0f, "Pressure: 0.00 Pa\r\nTemperature: 0.00 C\r\n\r\n", 42},
        ReportCase{"Longest", pascal(UINT32_MAX), celsius(-8388608),
                   "Pressure: 16777216.00 Pa\r\nTemperature: -83886.08 C\r\n\r\n", 54},
        ReportCase{"MinusOneHundredth", 101325.0f, celsius(-1),
                   "Pressure: 101325.00 Pa\r\nTemperature: -0.01 C\r\n\r\n", 48},
        ReportCase{"HalfwayDownToEven", 100000.125f, celsius(2000),
                   "Pressure: 100000.12 Pa\r\nTemperature: 20.00 C\r\n\r\n", 48},
        ReportCase{"HalfwayUpToEven", 100000.375f, celsius(2000),
                   "Pressure: 100000.38 Pa\r\nTemperature: 20.00 C\r\n\r\n", 48},
        ReportCase{"SinglePrecisionStep", pascal(25939201), celsius(2508),
                   "Pressure: 101325.00 Pa\r\nTemperature: 25.08 C\r\n\r\n", 48},
        ReportCase{"NegativeTenths", 70000.5f, celsius(-4050),
                   "Pressure: 70000.50 Pa\r\nTemperature: -40.50 C\r\n\r\n", 48}),
    [](const ::testing::TestParamInfo<ReportCase> &row) { return std::string(row.param.name); });

struct ValueCase {
  float value;
  const char *text;
};

class Hundredths : public ::testing::TestWithParam<ValueCase> {};

TEST_P(Hundredths, AsTheCLibraryPrintsThem) {
  char out[64];
  format_hundredths(out, sizeof out, GetParam().value);
  EXPECT_STREQ(out, GetParam().text);
}

// Values written out by hand: rounding of the exact binary value, signs of values that round
// to zero, the smallest and largest floats, and the non-numbers.
INSTANTIATE_TEST_SUITE_P(
    Table, Hundredths,
    ::testing::Values(
        ValueCase{0.005f, "0.00"},  // 0.0049999998882... is below the halfway point
        ValueCase{0.015f, "0.01"},  // 0.0149999996647... as well
        ValueCase{0.125f, "0.12"}, ValueCase{0.375f, "0.38"}, ValueCase{2.675f, "2.67"},
        ValueCase{-0.001f, "-0.00"}, ValueCase{-0.0f, "-0.00"}, ValueCase{0.0f, "0.00"},
        ValueCase{-0.005f, "-0.00"}, ValueCase{99.995f, "100.00"}, ValueCase{0.999f, "1.00"},
        ValueCase{from_bits(1), "0.00"}, ValueCase{16777216.0f, "16777216.00"},
        ValueCase{16777218.0f, "16777218.00"},
        ValueCase{from_bits(0x7F7FFFFFU), "340282346638528859811704183484516925440.00"},
        ValueCase{from_bits(0x7F800000U), "inf"}, ValueCase{from_bits(0xFF800000U), "-inf"},
        ValueCase{from_bits(0x7FC00000U), "nan"}, ValueCase{from_bits(0xFFC00000U), "-nan"}));

// Every text a bounded write can give: for every buffer size up to the text and past it, the
// bytes beyond `size` keep their guard value and the text is the first size - 1 bytes of the
// whole text, NUL-terminated.
TEST(Bounds, NeverWritesBeyondTheBufferAndAlwaysTerminates) {
  const std::string whole = report(pascal(UINT32_MAX), celsius(-8388608));
  ASSERT_EQ(whole.size(), 54U);
  for (size_t size = 0; size <= whole.size() + 2; ++size) {
    SCOPED_TRACE("buffer of " + std::to_string(size) + " bytes");
    std::vector<char> buf(size + 16, '\x5A');
    format_report(buf.data(), size, pascal(UINT32_MAX), celsius(-8388608));
    for (size_t i = size; i < buf.size(); ++i) {
      ASSERT_EQ(buf[i], '\x5A') << "byte " << i << " written";
    }
    if (size > 0) {
      const size_t kept = std::min(size - 1, whole.size());
      EXPECT_EQ(std::string(buf.data()), whole.substr(0, kept));
    }
  }
}

TEST(Bounds, TheLongestValueFitsTheApplicationBufferWithItsGuardUntouched) {
  // The widest number a float gives (39 digits and the sign) in both values of the report.
  const float widest = -from_bits(0x7F7FFFFFU);
  std::vector<char> buf(kData + 64, '\x5A');
  format_report(buf.data(), kData, widest, widest);
  EXPECT_EQ(std::strlen(buf.data()), 34U + 2 * 43U);
  for (size_t i = kData; i < buf.size(); ++i) ASSERT_EQ(buf[i], '\x5A') << i;
}

TEST(Messages, CopiedAndFilledByteForByte) {
  char out[kData];
  format_text(out, sizeof out, "BMP280 initialization failed\n");
  EXPECT_STREQ(out, "BMP280 initialization failed\n");
  format_chip_found(out, sizeof out, "BME280");
  EXPECT_STREQ(out, "BMP280: found BME280\n");
  format_chip_found(out, sizeof out, "BMP280");
  EXPECT_STREQ(out, "BMP280: found BMP280\n");
  format_text(out, sizeof out, "Temperature/pressure reading failed\n");
  EXPECT_STREQ(out, "Temperature/pressure reading failed\n");
  std::vector<char> small(8, '\x5A');
  format_chip_found(small.data(), 4, "BME280");
  EXPECT_STREQ(small.data(), "BMP");
  EXPECT_EQ(small[4], '\x5A');
}

TEST(Humidity, LineAfterTheTemperatureBeforeTheEmptyLine) {
  char out[kData];
  format_report_humidity(out, sizeof out, 101325.0f, celsius(2508), 45.0f);
  EXPECT_STREQ(out,
               "Pressure: 101325.00 Pa\r\nTemperature: 25.08 C\r\nHumidity: 45.00 %RH\r\n\r\n");
  format_report_humidity(out, sizeof out, 0.0f, 0.0f, 102400.0f / 1024.0f);
  EXPECT_STREQ(out, "Pressure: 0.00 Pa\r\nTemperature: 0.00 C\r\nHumidity: 100.00 %RH\r\n\r\n");
}

// ---------------------------------------------------------------------------------------------
// Dense comparison with the C library

// Under the sanitizers every call costs several times more: a sparser walk there.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint32_t kStride = 229;
constexpr int kRandom = 20000;
constexpr uint32_t kEndWindow = 0x1000;
#else
constexpr uint32_t kStride = 23;
constexpr int kRandom = 200000;
constexpr uint32_t kEndWindow = 0x8000;
#endif

struct Range {
  const char *what;
  float from;  // first value, inclusive
  float to;    // last value, exclusive
};

// Walks the bit patterns of [from, to) (both of one sign, by growing magnitude) with `stride`;
// counts and reports the first mismatches.
void compare_range(const Range &r, uint32_t stride, uint64_t *compared) {
  const uint32_t lo = to_bits(r.from);
  const uint32_t hi = to_bits(r.to);
  int shown = 0;
  uint64_t bad = 0;
  for (uint32_t bits = lo; bits < hi; bits += stride) {
    std::string ours;
    std::string theirs;
    ++*compared;
    if (!same_as_libc(from_bits(bits), &ours, &theirs)) {
      ++bad;
      if (shown++ < 5) {
        ADD_FAILURE() << r.what << ": bits 0x" << std::hex << bits << " gave " << ours
                      << ", the C library " << theirs;
      }
    }
  }
  EXPECT_EQ(bad, 0U) << r.what;
}

TEST(AgainstTheCLibrary, EveryFloatOfTheBinadesTheSensorGives) {
  // Magnitudes are walked by bit pattern; negative values by the same patterns with the sign.
  const Range ranges[] = {
      {"temperature 16..32 C", 16.0f, 32.0f},
      {"temperature 32..64 C", 32.0f, 64.0f},
      {"pressure 65536..131072 Pa", 65536.0f, 131072.0f},
      {"pressure 2^23..2^24 Pa", 8388608.0f, 16777216.0f},
      {"humidity 0.25..0.5 %RH", 0.25f, 0.5f},
      {"near zero 2^-8..2^-6", 0.00390625f, 0.015625f},
  };
  uint64_t compared = 0;
  for (const Range &r : ranges) compare_range(r, kStride, &compared);
  // Negative values: temperatures and those rounding to -0.00.
  for (const Range &r : {Range{"negative temperature", -32.0f, -128.0f},
                         Range{"negative near zero", -0.00390625f, -0.015625f}}) {
    compare_range(r, kStride, &compared);
  }
  // Eleven binades of 2^23 floats each, one in every kStride.
  EXPECT_GE(compared, 11U * (1U << 23) / kStride);
  RecordProperty("compared", std::to_string(compared));
}

TEST(AgainstTheCLibrary, RangeEndsEveryFloat) {
  uint64_t compared = 0;
  // The smallest floats (subnormals included), the last ones before 2^24 and beyond it, and the
  // largest finite ones with infinity after them.
  for (const Range &r :
       {Range{"smallest", from_bits(0), from_bits(2 * kEndWindow)},
        Range{"negative smallest", -from_bits(0), -from_bits(2 * kEndWindow)},
        Range{"around 2^24", from_bits(to_bits(16777216.0f) - kEndWindow),
              from_bits(to_bits(16777216.0f) + kEndWindow)},
        Range{"largest", from_bits(0x7F800000U - kEndWindow / 8), from_bits(0x7F800001U)}}) {
    compare_range(r, 1, &compared);
  }
  EXPECT_EQ(compared, 6U * kEndWindow + kEndWindow / 8 + 1);
}

TEST(AgainstTheCLibrary, RandomBitPatterns) {
  std::mt19937 gen(20240601U);
  int bad = 0;
  for (int i = 0; i < kRandom; ++i) {
    const float f = from_bits(static_cast<uint32_t>(gen()));
    std::string ours;
    std::string theirs;
    if (!same_as_libc(f, &ours, &theirs) && bad++ < 5) {
      ADD_FAILURE() << "bits 0x" << std::hex << to_bits(f) << " gave " << ours << ", the C library "
                    << theirs;
    }
  }
  EXPECT_EQ(bad, 0);
}

}  // namespace
