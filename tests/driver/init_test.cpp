// bmp280_init and bmp280_init_default_params against the expected-transaction double: the exact
// bus traffic, the configuration bytes, and what each failing step leaves behind.
#include <gtest/gtest.h>

#include <cstring>

#include "driver_fixture.h"

namespace {

using namespace driver_test;
using test_support::I2cMock;

// Shared by most tests here. tp_calibration_reads turns it into the twelve word reads, and the
// values the tests look for afterwards (T1 28100, P9 4700) are its own, so changing the example
// calibration means changing those numbers too.
const sim::Calibration kCal = sim::example_calibration();

// Example humidity calibration as registers: H4 318 = 0x13E, H5 40 = 0x028.
std::vector<I2cTransaction> example_hum_reads() {
  // The byte at 0xE5 is shared: its low nibble ends H4 (0x13 and 0xE give 0x13E) and its high
  // nibble ends H5 (0x02 and 0x8 give 0x028). That is why 0x8E comes back in two reads, the one at
  // 0xE4 and the one at 0xE5.
  return hum_calibration_reads(75, 362, 0, 0x13, 0x8E, 0x02, 30);
}

// Starts from zeroed settings and lets the driver fill them in, so the bytes 0x60, 0x03 and 0x6F
// expected throughout depend on the driver's own defaults.
bmp280_params_t defaults() {
  bmp280_params_t p{};
  bmp280_init_default_params(&p);
  return p;
}

// A handle whose calibration fields hold a recognisable value, to see which ones init wrote.
BMP280_HandleTypedef poisoned_handle(uint16_t addr = 0x76) {
  // The id and params of the handle stay zero; only the calibration is poisoned. Each junk value
  // differs from its counterpart in the example calibration, so a field that init wrote can be
  // told from one it left alone.
  BMP280_HandleTypedef dev = make_handle(addr);
  sim::Calibration junk{};
  junk.T1 = 0xDEAD;
  junk.T2 = junk.T3 = junk.P2 = junk.P3 = junk.P4 = junk.P5 = junk.P6 = junk.P7 = junk.P8 =
      junk.P9 = -1111;
  junk.P1 = 0xBEEF;
  junk.H1 = 0xA5;
  junk.H2 = -2222;
  junk.H3 = 0x5A;
  // Negative on purpose: H4 and H5 are put together from 12 bits into 0..0xFFF, so init cannot
  // produce these two values by chance.
  junk.H4 = -3333;
  junk.H5 = -4444;
  junk.H6 = -55;
  set_calibration(dev, junk);
  return dev;
}

// Compares field by field because memcmp would also compare padding bytes, which need not match
// between equal records. A field added to the handle or its params has to be added here as well,
// or a change to it goes unnoticed.
bool same_handle(const BMP280_HandleTypedef &a, const BMP280_HandleTypedef &b) {
  return a.dig_T1 == b.dig_T1 && a.dig_T2 == b.dig_T2 && a.dig_T3 == b.dig_T3 &&
         a.dig_P1 == b.dig_P1 && a.dig_P2 == b.dig_P2 && a.dig_P3 == b.dig_P3 &&
         a.dig_P4 == b.dig_P4 && a.dig_P5 == b.dig_P5 && a.dig_P6 == b.dig_P6 &&
         a.dig_P7 == b.dig_P7 && a.dig_P8 == b.dig_P8 && a.dig_P9 == b.dig_P9 &&
         a.dig_H1 == b.dig_H1 && a.dig_H2 == b.dig_H2 && a.dig_H3 == b.dig_H3 &&
         a.dig_H4 == b.dig_H4 && a.dig_H5 == b.dig_H5 && a.dig_H6 == b.dig_H6 && a.addr == b.addr &&
         a.i2c == b.i2c && a.id == b.id && a.params.mode == b.params.mode &&
         a.params.filter == b.params.filter &&
         a.params.oversampling_pressure == b.params.oversampling_pressure &&
         a.params.oversampling_temperature == b.params.oversampling_temperature &&
         a.params.oversampling_humidity == b.params.oversampling_humidity &&
         a.params.standby == b.params.standby;
}

TEST(DefaultParams, FillsEverySetting) {
  bmp280_params_t p;
  // With every byte at 0xFF beforehand, a setting the function skipped cannot pass by already
  // being zero.
  std::memset(&p, 0xFF, sizeof p);
  bmp280_init_default_params(&p);
  EXPECT_EQ(p.mode, BMP280_MODE_NORMAL);
  EXPECT_EQ(p.filter, BMP280_FILTER_OFF);
  EXPECT_EQ(p.oversampling_pressure, BMP280_STANDARD);
  EXPECT_EQ(p.oversampling_temperature, BMP280_STANDARD);
  EXPECT_EQ(p.oversampling_humidity, BMP280_STANDARD);
  EXPECT_EQ(p.standby, BMP280_STANDBY_250);
}

// The register bytes are spelled out here instead of built with the calibration helpers, so this
// test also holds the driver to the raw values: 0xC4, 0x6D is 0x6DC4, which is 28100. The order at
// the end matters too: the sensor applies the humidity control at 0xF2 only once 0xF4 is written.
TEST(Init, Bme280TrafficAndCalibration) {
  I2cMock bus({rd(0xD0, {0x60}), wr(0xE0, 0xB6), rd(0xF3, {0x00}),
               // twelve two-byte reads, one per word
               rd(0x88, {0xC4, 0x6D}), rd(0x8A, {0x1A, 0x68}), rd(0x8C, {0x32, 0x00}),
               rd(0x8E, {0x18, 0x92}), rd(0x90, {0x2E, 0xD7}), rd(0x92, {0x4E, 0x0C}),
               rd(0x94, {0x38, 0x18}), rd(0x96, {0xA1, 0xFF}), rd(0x98, {0xFB, 0xFF}),
               rd(0x9A, {0xAC, 0x26}), rd(0x9C, {0xC4, 0xD7}), rd(0x9E, {0x5C, 0x12}),
               rd(0xA1, {0x4B}), rd(0xE1, {0x6A, 0x01}), rd(0xE3, {0x00}), rd(0xE4, {0x13, 0x8E}),
               rd(0xE5, {0x8E, 0x02}), rd(0xE7, {0x1E}), wr(0xF5, 0x60), wr(0xF2, 0x03),
               wr(0xF4, 0x6F)});
  BMP280_HandleTypedef dev = make_handle();
  bmp280_params_t params = defaults();
  ASSERT_TRUE(bmp280_init(&dev, &params));
  EXPECT_TRUE(bus.done());

  EXPECT_EQ(dev.id, BME280_CHIP_ID);
  // Widening to int lets signed and unsigned fields share one table and shows a wrong signedness:
  // P1 is 37400, which would read as -28136 if it were kept as a signed 16-bit word.
  const struct {
    const char *name;
    int actual, expected;
  } fields[] = {{"T1", dev.dig_T1, 28100}, {"T2", dev.dig_T2, 26650},  {"T3", dev.dig_T3, 50},
                {"P1", dev.dig_P1, 37400}, {"P2", dev.dig_P2, -10450}, {"P3", dev.dig_P3, 3150},
                {"P4", dev.dig_P4, 6200},  {"P5", dev.dig_P5, -95},    {"P6", dev.dig_P6, -5},
                {"P7", dev.dig_P7, 9900},  {"P8", dev.dig_P8, -10300}, {"P9", dev.dig_P9, 4700},
                {"H1", dev.dig_H1, 75},    {"H2", dev.dig_H2, 362},    {"H3", dev.dig_H3, 0},
                {"H4", dev.dig_H4, 318},   {"H5", dev.dig_H5, 40},     {"H6", dev.dig_H6, 30}};
  for (const auto &f : fields) {
    EXPECT_EQ(f.actual, f.expected) << f.name;
  }
}

// With identity 0x58 the list holds no read from 0xA1 to 0xE7 and no write to 0xF2. The poisoned
// humidity fields must survive, while P9, the last of the twelve words, shows that the rest was
// loaded.
TEST(Init, Bmp280SkipsHumidityAndKeepsItsFields) {
  I2cMock bus(concat({{rd(0xD0, {0x58}), wr(0xE0, 0xB6), rd(0xF3, {0x00})},
                      tp_calibration_reads(kCal),
                      {wr(0xF5, 0x60), wr(0xF4, 0x6F)}}));
  BMP280_HandleTypedef dev = poisoned_handle();
  bmp280_params_t params = defaults();
  ASSERT_TRUE(bmp280_init(&dev, &params));
  EXPECT_EQ(dev.id, BMP280_CHIP_ID);
  EXPECT_EQ(dev.dig_P9, 4700);
  EXPECT_EQ(dev.dig_H1, 0xA5);
  EXPECT_EQ(dev.dig_H2, -2222);
  EXPECT_EQ(dev.dig_H3, 0x5A);
  EXPECT_EQ(dev.dig_H4, -3333);
  EXPECT_EQ(dev.dig_H5, -4444);
  EXPECT_EQ(dev.dig_H6, -55);
}

// The handle holds the 7-bit address and the bus sees it shifted left by one: 0x77 becomes 0xEE.
// Each builder is given 0x77 because its default is 0x76.
TEST(Init, SecondAddressUsesDeviceAddress0xEE) {
  I2cMock bus(concat({{rd(0xD0, {0x58}, 0x77), wr(0xE0, 0xB6, 0x77), rd(0xF3, {0x00}, 0x77)},
                      tp_calibration_reads(kCal, 0x77),
                      {wr(0xF5, 0x60, 0x77), wr(0xF4, 0x6F, 0x77)}}));
  BMP280_HandleTypedef dev = make_handle(BMP280_I2C_ADDRESS_1);
  bmp280_params_t params = defaults();
  EXPECT_TRUE(bmp280_init(&dev, &params));
}

// Each row pairs settings with the three bytes they must produce. Config is the standby code
// shifted left by 5 plus the filter code shifted left by 2; the byte at 0xF4 is temperature
// oversampling shifted by 5, pressure oversampling shifted by 2, and the mode in the low two bits.
// The defaults give 3, 3 and 3 there: 0x60 + 0x0C + 0x03 = 0x6F.
TEST(Init, ConfigurationBytes) {
  struct Row {
    const char *name;
    bmp280_params_t params;
    uint8_t config, ctrl_hum, ctrl;
    BMP280_Mode mode_after;
  };
  const bmp280_params_t d = defaults();
  // Applies a change to a fresh copy of the defaults, so no row inherits what another one set.
  auto with = [d](auto change) {
    bmp280_params_t p = d;
    change(p);
    return p;
  };
  const Row rows[] = {
      {"defaults", d, 0x60, 0x03, 0x6F, BMP280_MODE_NORMAL},
      {"standby 4000, filter 16", with([](bmp280_params_t &p) {
         // Standby code 7 and filter code 4 give 0xE0 + 0x10 = 0xF0.
         p.standby = BMP280_STANDBY_4000;
         p.filter = BMP280_FILTER_16;
       }),
       0xF0, 0x03, 0x6F, BMP280_MODE_NORMAL},
      {"ultra high resolution", with([](bmp280_params_t &p) {
         // Code 5 for both gives 0xA0 + 0x14, and normal mode adds 3, which makes 0xB7.
         p.oversampling_pressure = BMP280_ULTRA_HIGH_RES;
         p.oversampling_temperature = BMP280_ULTRA_HIGH_RES;
       }),
       0x60, 0x03, 0xB7, BMP280_MODE_NORMAL},
      {"forced is left asleep", with([](bmp280_params_t &p) { p.mode = BMP280_MODE_FORCED; }), 0x60,
       0x03, 0x6C, BMP280_MODE_SLEEP},
      {"humidity x16, sleep", with([](bmp280_params_t &p) {
         p.oversampling_humidity = BMP280_ULTRA_HIGH_RES;
         p.mode = BMP280_MODE_SLEEP;
       }),
       0x60, 0x05, 0x6C, BMP280_MODE_SLEEP},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    I2cMock bus(concat({{rd(0xD0, {0x60}), wr(0xE0, 0xB6), rd(0xF3, {0x00})},
                        tp_calibration_reads(kCal),
                        example_hum_reads(),
                        {wr(0xF5, r.config), wr(0xF2, r.ctrl_hum), wr(0xF4, r.ctrl)}}));
    BMP280_HandleTypedef dev = make_handle();
    // A copy is needed because init writes to the settings it is given: a requested forced mode
    // comes back as sleep, which mode_after checks.
    bmp280_params_t params = r.params;
    EXPECT_TRUE(bmp280_init(&dev, &params));
    EXPECT_EQ(params.mode, r.mode_after);
  }
}

// In the first row 0x14 and the low nibble of 0x2A make 0x14A = 330, and 0x03 with the high nibble
// makes 0x032 = 50. The second row has a zero high nibble in 0xE5, so swapped nibbles would show
// up in both results.
TEST(Init, HumidityCalibrationSplitValues) {
  const struct {
    uint8_t e4, e5, e6;
    int16_t h4, h5;
  } rows[] = {
      {0x14, 0x2A, 0x03, 330, 50}, {0x90, 0x05, 0x00, 2309, 0}, {0xFF, 0xFF, 0xFF, 4095, 4095}};
  for (const auto &r : rows) {
    // The int{} conversions make the bytes print as numbers; a uint8_t would be streamed as a
    // character.
    SCOPED_TRACE(testing::Message() << std::hex << "0xE4..0xE6 = " << int{r.e4} << " " << int{r.e5}
                                    << " " << int{r.e6});
    I2cMock bus(concat({{rd(0xD0, {0x60}), wr(0xE0, 0xB6), rd(0xF3, {0x00})},
                        tp_calibration_reads(kCal),
                        hum_calibration_reads(75, 362, 0, r.e4, r.e5, r.e6, 30),
                        {wr(0xF5, 0x60), wr(0xF2, 0x03), wr(0xF4, 0x6F)}}));
    BMP280_HandleTypedef dev = make_handle();
    bmp280_params_t params = defaults();
    ASSERT_TRUE(bmp280_init(&dev, &params));
    EXPECT_EQ(dev.dig_H4, r.h4);
    EXPECT_EQ(dev.dig_H5, r.h5);
  }
}

TEST(Init, WordsAreLittleEndian) {
  sim::Calibration c = kCal;
  c.T1 = 0x1234;
  auto words = tp_calibration_reads(c);
  // Checks the helper first. If it built the bytes in the wrong order, a driver with the same
  // mistake would still pass the final comparison.
  ASSERT_EQ(words.front().data, (std::vector<uint8_t>{0x34, 0x12}));
  I2cMock bus(concat({{rd(0xD0, {0x58}), wr(0xE0, 0xB6), rd(0xF3, {0x00})},
                      words,
                      {wr(0xF5, 0x60), wr(0xF4, 0x6F)}}));
  BMP280_HandleTypedef dev = make_handle();
  bmp280_params_t params = defaults();
  ASSERT_TRUE(bmp280_init(&dev, &params));
  EXPECT_EQ(dev.dig_T1, 0x1234);
}

// ---- the status poll after the reset ---------------------------------------------------------

TEST(InitStatusPoll, WaitsWhileBusyOrFailing) {
  // The first status read says busy and the second fails on the bus; neither ends the poll, and
  // the third lets the calibration start.
  I2cMock bus(concat({{rd(0xD0, {0x60}), wr(0xE0, 0xB6), rd(0xF3, {0x01}),
                       rd(0xF3, {0x00}).failing(HAL_ERROR), rd(0xF3, {0x00})},
                      tp_calibration_reads(kCal),
                      example_hum_reads(),
                      {wr(0xF5, 0x60), wr(0xF2, 0x03), wr(0xF4, 0x6F)}}));
  BMP280_HandleTypedef dev = make_handle();
  bmp280_params_t params = defaults();
  EXPECT_TRUE(bmp280_init(&dev, &params));
}

// 0xFE has every bit set except bit 0, the only one the poll looks at, so a single status read is
// enough.
TEST(InitStatusPoll, OtherStatusBitsDoNotHoldIt) {
  I2cMock bus(concat({{rd(0xD0, {0x60}), wr(0xE0, 0xB6), rd(0xF3, {0xFE})},
                      tp_calibration_reads(kCal),
                      example_hum_reads(),
                      {wr(0xF5, 0x60), wr(0xF2, 0x03), wr(0xF4, 0x6F)}}));
  BMP280_HandleTypedef dev = make_handle();
  bmp280_params_t params = defaults();
  EXPECT_TRUE(bmp280_init(&dev, &params));
}

TEST(InitStatusPoll, GivesUpAfterTheLimit) {
  const struct {
    const char *name;
    I2cTransaction status_read;
  } rows[] = {{"bit 0 never clears", rd(0xF3, {0x01})},
              {"sensor stops answering", rd(0xF3, {0x00}).failing(HAL_ERROR)}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    I2cMock bus({rd(0xD0, {0x60}), wr(0xE0, 0xB6)});
    // The same answer is queued once for each read the poll may make. The call count below adds 2
    // for the identity read and the reset write.
    bus.expect(std::vector<I2cTransaction>(BMP280_STATUS_POLL_LIMIT, r.status_read));
    BMP280_HandleTypedef dev = poisoned_handle();
    bmp280_params_t params = defaults();
    EXPECT_FALSE(bmp280_init(&dev, &params));
    EXPECT_EQ(bus.calls(), 2U + BMP280_STATUS_POLL_LIMIT);
    EXPECT_EQ(dev.dig_T1, 0xDEAD);  // no calibration read
  }
}

// Guards the edge of the limit: all reads but one say busy and the last permitted one says ready.
// A poll that gave up one read early, or ignored its final answer, would return false here.
TEST(InitStatusPoll, LastAllowedReadStillCounts) {
  I2cMock bus({rd(0xD0, {0x58}), wr(0xE0, 0xB6)});
  bus.expect(std::vector<I2cTransaction>(BMP280_STATUS_POLL_LIMIT - 1U, rd(0xF3, {0x01})));
  bus.expect(
      concat({{rd(0xF3, {0x00})}, tp_calibration_reads(kCal), {wr(0xF5, 0x60), wr(0xF4, 0x6F)}}));
  BMP280_HandleTypedef dev = make_handle();
  bmp280_params_t params = defaults();
  EXPECT_TRUE(bmp280_init(&dev, &params));
}

// ---- failing steps ---------------------------------------------------------------------------

TEST(InitFailure, AddressOutsideTheTwoGivesFalseWithoutTraffic) {
  // 0x75 and 0x78 lie just outside the valid pair, and 0xEC is 0x76 already shifted left, the form
  // a caller used to HAL device addresses might pass.
  for (const int addr : {0x75, 0x78, 0x00, 0xEC}) {
    I2cMock bus;  // no transaction expected
    BMP280_HandleTypedef dev = poisoned_handle(static_cast<uint16_t>(addr));
    // The snapshot lets the test show that a rejected address changes nothing in the handle, the
    // id and params included.
    const BMP280_HandleTypedef before = dev;
    bmp280_params_t params = defaults();
    EXPECT_FALSE(bmp280_init(&dev, &params)) << "addr " << addr;
    EXPECT_TRUE(same_handle(dev, before)) << "addr " << addr;
  }
}

TEST(InitFailure, IdentityReadFails) {
  I2cMock bus({rd(0xD0, {0x60}).failing(HAL_ERROR)});
  BMP280_HandleTypedef dev = poisoned_handle();
  bmp280_params_t params = defaults();
  EXPECT_FALSE(bmp280_init(&dev, &params));
  EXPECT_EQ(dev.dig_T1, 0xDEAD);
}

// The id is stored before it is judged, so after a failure the caller can still see what the chip
// answered. The expected traffic ends at the identity read, so a reset write would not match it.
TEST(InitFailure, UnknownIdentityStopsBeforeTheReset) {
  I2cMock bus({rd(0xD0, {0x55})});
  BMP280_HandleTypedef dev = poisoned_handle();
  bmp280_params_t params = defaults();
  EXPECT_FALSE(bmp280_init(&dev, &params));
  EXPECT_EQ(dev.id, 0x55);
}

TEST(InitFailure, ResetWriteFails) {
  I2cMock bus({rd(0xD0, {0x60}), wr(0xE0, 0xB6).failing(HAL_ERROR)});
  BMP280_HandleTypedef dev = poisoned_handle();
  bmp280_params_t params = defaults();
  EXPECT_FALSE(bmp280_init(&dev, &params));
  // The identity was accepted before the reset was tried, so it stays in the handle although init
  // failed.
  EXPECT_EQ(dev.id, BME280_CHIP_ID);
  EXPECT_EQ(dev.dig_T1, 0xDEAD);
}

TEST(InitFailure, FifthCalibrationWordFails) {
  auto reads = tp_calibration_reads(kCal);
  // The driver stops at the first failed word, so no later read may be expected. Index 4 is P2,
  // after T1, T2, T3 and P1.
  reads.resize(5);
  reads[4] = reads[4].failing(HAL_ERROR);
  I2cMock bus(concat({{rd(0xD0, {0x60}), wr(0xE0, 0xB6), rd(0xF3, {0x00})}, reads}));
  BMP280_HandleTypedef dev = poisoned_handle();
  bmp280_params_t params = defaults();
  EXPECT_FALSE(bmp280_init(&dev, &params));
  EXPECT_EQ(dev.dig_T1, 28100);
  EXPECT_EQ(dev.dig_T2, 26650);
  EXPECT_EQ(dev.dig_T3, 50);
  EXPECT_EQ(dev.dig_P1, 37400);
  // The failed word is left as it was, though the bus returned bytes for it.
  for (const int16_t w : {dev.dig_P2, dev.dig_P3, dev.dig_P4, dev.dig_P5, dev.dig_P6, dev.dig_P7,
                          dev.dig_P8, dev.dig_P9}) {
    EXPECT_EQ(w, -1111);
  }
}

// Indexes 3, 4 and 5 are the reads at 0xE4, 0xE5 and 0xE7. H1 to H3 are stored as they arrive, so
// they already hold new values, whereas H4 and H5 keep their poison even when only the very last
// read fails.
TEST(InitFailure, HumidityCalibrationFails) {
  const struct {
    const char *name;
    std::size_t failing;  // index into the six humidity reads
  } rows[] = {{"0xE4 (H4)", 3}, {"0xE5 (H5)", 4}, {"0xE7 (H6), the last", 5}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    auto hum = example_hum_reads();
    hum.resize(r.failing + 1);
    hum[r.failing] = hum[r.failing].failing(HAL_ERROR);
    I2cMock bus(concat(
        {{rd(0xD0, {0x60}), wr(0xE0, 0xB6), rd(0xF3, {0x00})}, tp_calibration_reads(kCal), hum}));
    BMP280_HandleTypedef dev = poisoned_handle();
    bmp280_params_t params = defaults();
    EXPECT_FALSE(bmp280_init(&dev, &params));
    EXPECT_EQ(dev.dig_P9, 4700);
    EXPECT_EQ(dev.dig_H1, 75);
    EXPECT_EQ(dev.dig_H2, 362);
    EXPECT_EQ(dev.dig_H3, 0);
    EXPECT_EQ(dev.dig_H4, -3333);  // assembled only when all six reads succeeded
    EXPECT_EQ(dev.dig_H5, -4444);
  }
}

// Shows when init changes the caller's settings: forced turns into sleep after the config write
// and before the humidity control write. A failed config write therefore leaves the mode as
// forced, and the later failures leave it as sleep. Both modes put 0x6C in 0xF4, so a retry with
// the same settings sends the same byte.
TEST(InitFailure, ConfigurationWrites) {
  const struct {
    const char *name;
    int failing;  // 0: config, 1: ctrl_hum, 2: ctrl_meas
    BMP280_Mode mode_after;
  } rows[] = {{"config write", 0, BMP280_MODE_FORCED},
              {"humidity control write", 1, BMP280_MODE_SLEEP},
              {"measurement control write", 2, BMP280_MODE_SLEEP}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<I2cTransaction> writes = {wr(0xF5, 0x60), wr(0xF2, 0x03), wr(0xF4, 0x6C)};
    // Keeps the writes up to and including the failing one, since nothing may follow it: for index
    // 1 that is 0xF5 and 0xF2.
    writes.resize(static_cast<std::size_t>(r.failing) + 1);
    writes.back() = writes.back().failing(HAL_ERROR);
    I2cMock bus(concat({{rd(0xD0, {0x60}), wr(0xE0, 0xB6), rd(0xF3, {0x00})},
                        tp_calibration_reads(kCal),
                        example_hum_reads(),
                        writes}));
    BMP280_HandleTypedef dev = make_handle();
    bmp280_params_t params = defaults();
    params.mode = BMP280_MODE_FORCED;
    EXPECT_FALSE(bmp280_init(&dev, &params));
    EXPECT_EQ(params.mode, r.mode_after);
  }
}

// Every non-OK status is a failure, in each of the three register functions.
TEST(InitFailure, BusyAndTimeoutCountAsErrors) {
  for (const HAL_StatusTypeDef s : {HAL_ERROR, HAL_BUSY, HAL_TIMEOUT}) {
    SCOPED_TRACE(testing::Message() << "status " << int{s});
    {
      I2cMock bus({rd(0xD0, {0x60}).failing(s)});  // read_data
      BMP280_HandleTypedef dev = make_handle();
      bmp280_params_t params = defaults();
      EXPECT_FALSE(bmp280_init(&dev, &params));
    }
    {
      I2cMock bus({rd(0xD0, {0x60}), wr(0xE0, 0xB6).failing(s)});  // write_register8
      BMP280_HandleTypedef dev = make_handle();
      bmp280_params_t params = defaults();
      EXPECT_FALSE(bmp280_init(&dev, &params));
    }
    {
      // The failing read still carries the bytes of 0x1234, so T1 keeping 0xDEAD shows that the
      // status is checked before the word is stored.
      I2cMock bus({rd(0xD0, {0x60}), wr(0xE0, 0xB6), rd(0xF3, {0x00}),
                   rd(0x88, {0x34, 0x12}).failing(s)});  // read_register16
      BMP280_HandleTypedef dev = poisoned_handle();
      bmp280_params_t params = defaults();
      EXPECT_FALSE(bmp280_init(&dev, &params));
      EXPECT_EQ(dev.dig_T1, 0xDEAD);
    }
  }
}

// A repeated call runs the whole sequence again, reset included.
TEST(Init, RepeatedCallStartsOver) {
  const auto one = concat({{rd(0xD0, {0x58}), wr(0xE0, 0xB6), rd(0xF3, {0x00})},
                           tp_calibration_reads(kCal),
                           {wr(0xF5, 0x60), wr(0xF4, 0x6F)}});
  // The first attempt stops at the reset write and the second begins again at the identity read,
  // on the same handle and settings. A caller can thus retry after a failure without preparing
  // anything anew.
  I2cMock bus(concat({{rd(0xD0, {0x58}), wr(0xE0, 0xB6).failing(HAL_ERROR)}, one}));
  BMP280_HandleTypedef dev = make_handle();
  bmp280_params_t params = defaults();
  EXPECT_FALSE(bmp280_init(&dev, &params));
  EXPECT_TRUE(bmp280_init(&dev, &params));
}

}  // namespace
