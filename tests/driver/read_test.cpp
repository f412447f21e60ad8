// Readout and compensation through the public operations: a handle with its calibration set
// directly, the double returning the burst. bmp280_force_measurement and bmp280_is_measuring.
#include <gtest/gtest.h>

#include <cmath>

#include "driver_fixture.h"

namespace {

using namespace driver_test;
using test_support::I2cMock;

// Builds a handle ready for a readout without any initialization traffic on the bus. The chip id
// matters as much as the calibration: the tests below expect it to decide the burst length and
// whether humidity is compensated or given as 0.
BMP280_HandleTypedef calibrated(uint8_t id,
                                const sim::Calibration &c = sim::example_calibration()) {
  BMP280_HandleTypedef dev = make_handle();
  set_calibration(dev, c);
  dev.id = id;
  return dev;
}

// Derives a variant of the example calibration by letting the callback edit a local copy, so the
// example set stays as it is. The parameter is a plain function pointer, so a lambda passed here
// must not capture anything.
sim::Calibration with(void (*change)(sim::Calibration &)) {
  sim::Calibration c = sim::example_calibration();
  change(c);
  return c;
}

// Results in the fixed-point units of bmp280_read_fixed: t in hundredths of a degree (2682 is
// 26.82), p in 1/256 Pa, h in 1/1024 %RH (102400 is 100 %). The tests fill it by position, so the
// order t, p, h must stay.
struct Fixed {
  int32_t t;
  uint32_t p, h;
};

// One read_fixed on a BME280 with the burst built from the raw values.
Fixed read_bme280(const sim::Calibration &c, int32_t adc_t, int32_t adc_p, int32_t adc_h) {
  I2cMock bus({rd(0xF7, burst(adc_t, adc_p, adc_h))});
  BMP280_HandleTypedef dev = calibrated(BME280_CHIP_ID, c);
  // Start values that no row expects, so an output the driver left unwritten shows up as a
  // mismatch in the caller.
  Fixed f{-1, 0xDEADBEEF, 0xDEADBEEF};
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in a
  // function returning Fixed. After a failed read the start values go back to the caller.
  EXPECT_TRUE(bmp280_read_fixed(&dev, &f.t, &f.p, &f.h));
  return f;
}

TEST(ReadFixed, CompensationVectors) {
  struct Row {
    const char *name;
    sim::Calibration cal;
    int32_t adc_t, adc_p, adc_h;
    int32_t t;
    uint32_t p, h;
  };
  const sim::Calibration ex = sim::example_calibration();
  // With P1 = 0 the rows expect pressure 0 for a middle, the lowest and the highest raw pressure,
  // while temperature and humidity keep their typical 2682 and 46171.
  const sim::Calibration p1_zero = with([](sim::Calibration &c) { c.P1 = 0; });
  // Changing H4 alone moves the expected humidity from 46171 to the upper clamp 102400 and leaves
  // temperature and pressure as they were. The row pins the result of 32-bit wraparound, so wider
  // arithmetic in the humidity step could change it.
  const sim::Calibration h4_2309 = with([](sim::Calibration &c) { c.H4 = 2309; });
  const sim::Calibration zero{};
  // The datasheet's worked example (T1 27504 ... P9 6000, raw 519888 / 415148); it has no
  // humidity calibration, and a zero one compensates every raw humidity to 0.
  const sim::Calibration datasheet{27504, 26435,  -1000, 36477, -10685, 3024, 2855, 140, -7,
                                   15500, -14600, 6000,  0,     0,      0,    0,    0,   0};
  // Columns are the name, the calibration, raw T, P and H, then the expected t, p and h.
  // Neighbouring raw humidities fix both clamps: 20500 gives 0 and 20501 gives 11; 38386 gives
  // 102395 and 38387 gives 102400. A very high raw pressure takes the result below zero, which the
  // unsigned output shows wrapped: 4290979750 is 2^32 - 3987546.
  const Row rows[] = {
      {"datasheet example", datasheet, 519888, 415148, 0, 2508, 25767233U, 0U},
      {"typical", ex, 534000, 353000, 28500, 2682, 25593485U, 46171U},
      {"below zero", ex, 440000, 353000, 28500, -305, 24368361U, 45119U},
      {"P1 = 0", p1_zero, 534000, 353000, 28500, 2682, 0U, 46171U},
      {"P1 = 0, raw pressure 0", p1_zero, 534000, 0, 28500, 2682, 0U, 46171U},
      {"P1 = 0, raw pressure 0xFFFFF", p1_zero, 534000, 0xFFFFF, 28500, 2682, 0U, 46171U},
      {"zero calibration", zero, 534000, 353000, 28500, 0, 0U, 0U},
      {"zero calibration, extremes", zero, 0xFFFFF, 0, 0xFFFF, 0, 0U, 0U},
      {"humidity below the lower clamp", ex, 534000, 353000, 20000, 2682, 25593485U, 0U},
      {"humidity exactly zero", ex, 534000, 353000, 20500, 2682, 25593485U, 0U},
      {"humidity just above zero", ex, 534000, 353000, 20501, 2682, 25593485U, 11U},
      {"humidity below the upper clamp", ex, 534000, 353000, 38386, 2682, 25593485U, 102395U},
      {"humidity at the upper clamp", ex, 534000, 353000, 38387, 2682, 25593485U, 102400U},
      {"humidity raw 0xFFFF", ex, 534000, 353000, 0xFFFF, 2682, 25593485U, 102400U},
      {"negative dividend, truncating division", ex, 534000, 1048233, 28500, 2682, 4290979750U,
       46171U},
      {"raw pressure 0", ex, 534000, 0, 28500, 2682, 40976969U, 46171U},
      {"32-bit wrap with H4 2309", h4_2309, 534000, 353000, 28500, 2682, 25593485U, 102400U},
  };
  for (const Row &r : rows) {
    const Fixed f = read_bme280(r.cal, r.adc_t, r.adc_p, r.adc_h);
    SCOPED_TRACE(testing::Message()
                 << r.name << ": raw T " << r.adc_t << " P " << r.adc_p << " H " << r.adc_h);
    EXPECT_EQ(f.t, r.t);
    EXPECT_EQ(f.p, r.p);
    EXPECT_EQ(f.h, r.h);
  }
}

// Eight 0xFF bytes give raw T and P of 0xFFFFF and raw H of 0xFFFF. This is still a reading, not
// an error: humidity stops at its upper clamp and the pressure is again a wrapped negative.
TEST(ReadFixed, AllOnesBurst) {
  I2cMock bus({rd(0xF7, std::vector<uint8_t>(8, 0xFF))});
  BMP280_HandleTypedef dev = calibrated(BME280_CHIP_ID);
  int32_t t = 0;
  uint32_t p = 0;
  uint32_t h = 0;
  ASSERT_TRUE(bmp280_read_fixed(&dev, &t, &p, &h));
  EXPECT_EQ(t, 19049);
  EXPECT_EQ(p, 4290313880U);
  EXPECT_EQ(h, 102400U);
}

// T1 = 1000, T2 = 2048, T3 = 0 make fine_temp = (raw >> 3) - 2000, so the last temperature step
// is seen on its own: (fine_temp * 5 + 128) >> 8 with a floor shift.
TEST(ReadFixed, TemperatureLastStepRounding) {
  sim::Calibration c{};
  c.T1 = 1000;
  c.T2 = 2048;
  // The negative rows tell a floor shift from a truncating division: for -26, -130 + 128 = -2 and
  // -2 >> 8 is -1, where division would give 0. On the positive side 25 gives 253 >> 8 = 0 and 26
  // gives 258 >> 8 = 1.
  const struct {
    int32_t fine, t;
  } rows[] = {{25, 0}, {26, 1}, {-25, 0}, {-26, -1}, {127, 2}, {128, 3}, {-128, -2}, {-129, -3}};
  for (const auto &r : rows) {
    // Inverts the fine_temp formula: for -26 the raw value is 8 * 1974 = 15792, and (15792 >> 3) -
    // 2000 is -26 again.
    const Fixed f = read_bme280(c, 8 * (r.fine + 2000), 0, 0);
    EXPECT_EQ(f.t, r.t) << "fine_temp " << r.fine;
  }
}

// The third byte of each 20-bit value holds its last four bits in the high nibble. Here the low
// nibbles are 4 and 0xD, so a driver that let them through would differ from the reading built out
// of the raw values.
TEST(ReadFixed, BurstAssemblyDropsLowNibbles) {
  // 0x50 0x12 0x34 | 0x80 0xAB 0xCD | 0x66 0x77: raw P 0x50123, T 0x80ABC, H 0x6677.
  const Fixed expected = read_bme280(sim::example_calibration(), 0x80ABC, 0x50123, 0x6677);
  I2cMock bus({rd(0xF7, {0x50, 0x12, 0x34, 0x80, 0xAB, 0xCD, 0x66, 0x77})});
  BMP280_HandleTypedef dev = calibrated(BME280_CHIP_ID);
  Fixed f{};
  ASSERT_TRUE(bmp280_read_fixed(&dev, &f.t, &f.p, &f.h));
  EXPECT_EQ(f.t, expected.t);
  EXPECT_EQ(f.p, expected.p);
  EXPECT_EQ(f.h, expected.h);
  // And the raw values are those: pressure and humidity one off compensate differently.
  const Fixed off = read_bme280(sim::example_calibration(), 0x80ABC, 0x50124, 0x6678);
  EXPECT_NE(f.p, off.p);
  EXPECT_NE(f.h, off.h);
}

TEST(ReadFixed, BurstSizeAndHumidityByChip) {
  // Pressure comes first, then temperature: 0x56 0x2E 0x80 is 0x562E8 = 353000, and 0x82 0x5F 0x00
  // is 0x825F0 = 534000.
  const std::vector<uint8_t> six = {0x56, 0x2E, 0x80, 0x82, 0x5F, 0x00};  // raw P 353000, T 534000
  {
    SCOPED_TRACE("BME280 with humidity: 8 bytes");
    I2cMock bus({rd(0xF7, burst(534000, 353000, 28500))});
    BMP280_HandleTypedef dev = calibrated(BME280_CHIP_ID);
    int32_t t = 0;
    uint32_t p = 0;
    uint32_t h = 0;
    EXPECT_TRUE(bmp280_read_fixed(&dev, &t, &p, &h));
    EXPECT_EQ(h, 46171U);
  }
  {
    SCOPED_TRACE("BME280 without humidity: 6 bytes");
    I2cMock bus({rd(0xF7, six)});
    BMP280_HandleTypedef dev = calibrated(BME280_CHIP_ID);
    int32_t t = 0;
    uint32_t p = 0;
    // A null humidity pointer shortens the burst to six bytes even on a chip that measures
    // humidity; temperature and pressure must equal those of the full burst.
    EXPECT_TRUE(bmp280_read_fixed(&dev, &t, &p, nullptr));
    EXPECT_EQ(t, 2682);
    EXPECT_EQ(p, 25593485U);
  }
  {
    SCOPED_TRACE("BMP280: 6 bytes, humidity 0");
    I2cMock bus({rd(0xF7, six)});
    BMP280_HandleTypedef dev = calibrated(BMP280_CHIP_ID);
    int32_t t = 0;
    uint32_t p = 0;
    uint32_t h = 0xDEADBEEF;
    EXPECT_TRUE(bmp280_read_fixed(&dev, &t, &p, &h));
    EXPECT_EQ(h, 0U);
    EXPECT_EQ(t, 2682);
  }
  {
    SCOPED_TRACE("BMP280, failed read: humidity 0 all the same, the rest untouched");
    I2cMock bus({rd(0xF7, six).failing(HAL_TIMEOUT)});
    BMP280_HandleTypedef dev = calibrated(BMP280_CHIP_ID);
    int32_t t = -7;
    uint32_t p = 7;
    uint32_t h = 0xDEADBEEF;
    EXPECT_FALSE(bmp280_read_fixed(&dev, &t, &p, &h));
    EXPECT_EQ(h, 0U);
    EXPECT_EQ(t, -7);
    EXPECT_EQ(p, 7U);
  }
  {
    SCOPED_TRACE("BME280, failed read: nothing written");
    I2cMock bus({rd(0xF7, burst(534000, 353000, 28500)).failing(HAL_BUSY)});
    BMP280_HandleTypedef dev = calibrated(BME280_CHIP_ID);
    int32_t t = -7;
    uint32_t p = 7;
    // Unlike on the BMP280 above, humidity here would come from the burst, so a failed read has no
    // value to give and the 9 must survive.
    uint32_t h = 9;
    EXPECT_FALSE(bmp280_read_fixed(&dev, &t, &p, &h));
    EXPECT_EQ(t, -7);
    EXPECT_EQ(p, 7U);
    EXPECT_EQ(h, 9U);
  }
}

TEST(ReadFixed, SecondAddress) {
  // Spelled out in full because the address is the point of the test: 0xEE is the 7-bit address
  // 0x77 shifted left by one. The other tests use rd(), which is given just the register and the
  // bytes.
  I2cMock bus({I2cTransaction::read(0xEE, 0xF7, {0x56, 0x2E, 0x80, 0x82, 0x5F, 0x00}, 5000)});
  BMP280_HandleTypedef dev = calibrated(BMP280_CHIP_ID);
  dev.addr = BMP280_I2C_ADDRESS_1;
  int32_t t = 0;
  uint32_t p = 0;
  EXPECT_TRUE(bmp280_read_fixed(&dev, &t, &p, nullptr));
}

// ---- floats ----------------------------------------------------------------------------------

// Raw inputs found with the reference to give the fixed values named; each row checks the fixed
// value first, then its conversion.
TEST(ReadFloat, Conversions) {
  sim::Calibration p_exact{};  // P1 3125 and P7/P8 only: pressure 25939201 at raw 993445
  p_exact.P1 = 3125;
  p_exact.P7 = -32740;
  p_exact.P8 = -32765;
  // NAN in t, p or h means that the row does not check that quantity; its entry in fixed is then a
  // placeholder 0 and is not compared either.
  struct Row {
    const char *name;
    sim::Calibration cal;
    int32_t adc_t, adc_p, adc_h;
    Fixed fixed;
    float t, p, h;
  };
  const sim::Calibration ex = sim::example_calibration();
  // T1 1000, T2 2048, T3 0: fine_temp = (raw >> 3) - 2000, so raw 15840 gives fine_temp -20,
  // whose last step (-100 + 128) >> 8 is 0. The float must be +0, not the sign of fine_temp.
  sim::Calibration t_linear{};
  t_linear.T1 = 1000;
  t_linear.T2 = 2048;
  // Pressures above 2^24 do not all fit a float: 25939201 lies halfway between 25939200 and
  // 25939202 and goes to the even 25939200, which is 101325.0 after division by 256. The literal
  // 99974.55078125f is the exact quotient 25593485 / 256 and rounds to a float in the same way, so
  // the comparison can be exact.
  const Row rows[] = {
      {"typical",
       ex,
       534000,
       353000,
       28500,
       {2682, 25593485U, 46171U},
       26.82f,
       99974.55078125f,
       45.0888671875f},
      {"25.08 degC", ex, 528520, 353000, 28500, {2508, 0, 0}, 25.08f, NAN, NAN},
      {"-12.34 degC", ex, 410744, 353000, 28500, {-1234, 0, 0}, -12.34f, NAN, NAN},
      {"0 degC from a negative fine_temp", t_linear, 15840, 0, 0, {0, 0, 0}, 0.0f, NAN, NAN},
      {"-49.99 degC by division", ex, 292192, 353000, 28500, {-4999, 0, 0}, -49.990002f, NAN, NAN},
      {"25939201 rounds to 25939200",
       p_exact,
       0,
       993445,
       0,
       {0, 25939201U, 0},
       NAN,
       101325.0f,
       NAN},
      {"humidity exact", ex, 500176, 353000, 28789, {0, 0, 47445U}, NAN, NAN, 46.3330078125f},
      {"humidity full scale", ex, 534000, 353000, 0xFFFF, {0, 0, 102400U}, NAN, NAN, 100.0f},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    const Fixed f = read_bme280(r.cal, r.adc_t, r.adc_p, r.adc_h);
    I2cMock bus({rd(0xF7, burst(r.adc_t, r.adc_p, r.adc_h))});
    BMP280_HandleTypedef dev = calibrated(BME280_CHIP_ID, r.cal);
    float t = 0;
    float p = 0;
    float h = 0;
    ASSERT_TRUE(bmp280_read_float(&dev, &t, &p, &h));
    if (!std::isnan(r.t)) {
      // Fatal, because a float compared after the wrong fixed value would say nothing about the
      // conversion.
      ASSERT_EQ(f.t, r.fixed.t);
      EXPECT_EQ(t, r.t);  // exact: the nearest float to the quotient
      // The comparison above cannot see the sign of a zero, since -0.0f == 0.0f, so the sign bit
      // is checked separately.
      EXPECT_EQ(std::signbit(t), std::signbit(r.t)) << "a zero prints as -0.00 with its sign";
    }
    if (!std::isnan(r.p)) {
      ASSERT_EQ(f.p, r.fixed.p);
      EXPECT_EQ(p, r.p);
    }
    if (!std::isnan(r.h)) {
      ASSERT_EQ(f.h, r.fixed.h);
      EXPECT_EQ(h, r.h);
    }
  }
  // Division, not multiplication by 0.01: the two differ in the last bit here.
  EXPECT_NE(-49.990002f, static_cast<float>(-4999) * 0.01f);
}

TEST(ReadFloat, Bmp280HumidityIsZero) {
  I2cMock bus({rd(0xF7, {0x56, 0x2E, 0x80, 0x82, 0x5F, 0x00})});
  BMP280_HandleTypedef dev = calibrated(BMP280_CHIP_ID);
  float t = 0;
  float p = 0;
  // Starts away from zero, so the 0 expected below must have been written by the driver.
  float h = 55.0f;
  ASSERT_TRUE(bmp280_read_float(&dev, &t, &p, &h));
  EXPECT_EQ(h, 0.0f);
  EXPECT_EQ(t, 26.82f);
}

// Differs from bmp280_read_fixed, which sets a BMP280's humidity to 0 even when the read fails:
// here all three outputs keep their values for both chips.
TEST(ReadFloat, FailedReadWritesNothing) {
  for (const uint8_t id : {uint8_t{BME280_CHIP_ID}, uint8_t{BMP280_CHIP_ID}}) {
    SCOPED_TRACE(testing::Message() << "id " << int{id});
    // Bytes of 0x80 assemble to raw 0x80808, not the reset value 0x80000, so the failure comes
    // from the bus status and not from the check for a missing conversion.
    I2cMock bus(
        {rd(0xF7, std::vector<uint8_t>(id == BME280_CHIP_ID ? 8 : 6, 0x80)).failing(HAL_ERROR)});
    BMP280_HandleTypedef dev = calibrated(id);
    float t = 1.5f;
    float p = 2.5f;
    float h = 3.5f;
    EXPECT_FALSE(bmp280_read_float(&dev, &t, &p, &h));
    EXPECT_EQ(t, 1.5f);
    EXPECT_EQ(p, 2.5f);
    EXPECT_EQ(h, 3.5f);
  }
}

// A burst with raw temperature and raw pressure both at the reset value 0x80000 is the sensor
// without a conversion since power-on or a reset, and no reading; one of them alone is a value.
TEST(ReadFixed, BothAtTheResetValueIsNoReading) {
  // The last two rows are one off in a single value, which pins an exact comparison of both raw
  // values against 0x80000.
  const struct {
    int32_t adc_t, adc_p;
    bool reading;
  } rows[] = {{0x80000, 0x80000, false},
              {0x80000, 353000, true},
              {534000, 0x80000, true},
              {0x80001, 0x80000, true},
              {0x80000, 0x7FFFF, true}};
  for (const auto &r : rows) {
    for (const uint8_t id : {uint8_t{BME280_CHIP_ID}, uint8_t{BMP280_CHIP_ID}}) {
      SCOPED_TRACE(testing::Message() << std::hex << "raw T 0x" << r.adc_t << " P 0x" << r.adc_p
                                      << " id 0x" << int{id});
      // burst() supplies the humidity bytes too; the BMP280 case cuts them off to match its
      // six-byte read.
      std::vector<uint8_t> bytes = burst(r.adc_t, r.adc_p, 0x8000);
      bytes.resize(id == BME280_CHIP_ID ? 8U : 6U);
      I2cMock bus({rd(0xF7, bytes)});
      BMP280_HandleTypedef dev = calibrated(id);
      Fixed f{-1, 0xDEADBEEF, 0xDEADBEEF};
      EXPECT_EQ(bmp280_read_fixed(&dev, &f.t, &f.p, &f.h), r.reading);
      if (r.reading) {
        // The reference is read as a BME280 for either id, since temperature and pressure
        // compensate alike on both. Humidity is left out of the comparison because the BMP280
        // gives 0.
        const Fixed want = read_bme280(sim::example_calibration(), r.adc_t, r.adc_p, 0x8000);
        EXPECT_EQ(f.t, want.t);
        EXPECT_EQ(f.p, want.p);
      } else {
        EXPECT_EQ(f.t, -1);
        EXPECT_EQ(f.p, 0xDEADBEEF);
        if (id == BME280_CHIP_ID) {
          EXPECT_EQ(f.h, 0xDEADBEEF);  // a BMP280's humidity is 0 whatever the burst
        }
      }
    }
  }
}

TEST(ReadFloat, NullHumidityReadsSixBytes) {
  I2cMock bus({rd(0xF7, {0x56, 0x2E, 0x80, 0x82, 0x5F, 0x00})});
  BMP280_HandleTypedef dev = calibrated(BME280_CHIP_ID);
  float t = 0;
  float p = 0;
  ASSERT_TRUE(bmp280_read_float(&dev, &t, &p, nullptr));
  EXPECT_EQ(p, 99974.55078125f);
}

// ---- forced measurement ----------------------------------------------------------------------

TEST(ForceMeasurement, KeepsOversamplingAndSetsForced) {
  // The low two bits become 01 and the upper six stay. The rows 0x6F and 0xFE need the old mode
  // cleared first: setting bit 0 alone would leave 0x6F as it is and turn 0xFE into 0xFF instead
  // of 0xFD.
  const struct {
    uint8_t ctrl_before, ctrl_written;
  } rows[] = {{0x6C, 0x6D}, {0x6F, 0x6D}, {0xB4, 0xB5}, {0x00, 0x01}, {0xFE, 0xFD}};
  for (const auto &r : rows) {
    I2cMock bus({rd(0xF4, {r.ctrl_before}), wr(0xF4, r.ctrl_written)});
    BMP280_HandleTypedef dev = calibrated(BME280_CHIP_ID);
    EXPECT_TRUE(bmp280_force_measurement(&dev)) << "ctrl_meas " << int{r.ctrl_before};
  }
}

TEST(ForceMeasurement, FailsWhenEitherTransferFails) {
  {
    I2cMock bus({rd(0xF4, {0x6C}).failing(HAL_ERROR)});  // no write follows
    BMP280_HandleTypedef dev = calibrated(BME280_CHIP_ID);
    EXPECT_FALSE(bmp280_force_measurement(&dev));
  }
  {
    // The read succeeds and the write does not, so the result must also reflect the second
    // transfer.
    I2cMock bus({rd(0xF4, {0x6C}), wr(0xF4, 0x6D).failing(HAL_TIMEOUT)});
    BMP280_HandleTypedef dev = calibrated(BME280_CHIP_ID);
    EXPECT_FALSE(bmp280_force_measurement(&dev));
  }
}

TEST(IsMeasuring, StatusBitThree) {
  // 0xF7 has every bit set except bit 3 and must count as idle. The last row has the bit set but a
  // failed transfer: the answer is false, so a caller cannot tell a bus error from a finished
  // measurement.
  const struct {
    uint8_t status;
    HAL_StatusTypeDef bus;
    bool measuring;
  } rows[] = {{0x08, HAL_OK, true},  {0x09, HAL_OK, true},  {0x00, HAL_OK, false},
              {0x01, HAL_OK, false}, {0xF7, HAL_OK, false}, {0x08, HAL_ERROR, false}};
  for (const auto &r : rows) {
    I2cMock bus({rd(0xF3, {r.status}).failing(r.bus)});
    BMP280_HandleTypedef dev = calibrated(BME280_CHIP_ID);
    EXPECT_EQ(bmp280_is_measuring(&dev), r.measuring)
        << "status " << int{r.status} << " bus " << int{r.bus};
  }
}

}  // namespace
