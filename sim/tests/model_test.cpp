// The sensor model at wire level: what a bus owner sees byte by byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bmp280_model.h"
#include "compensation_reference.h"
#include "faulty_target.h"

namespace {

using sim::Bmp280Model;
using sim::Chip;
using sim::Fault;
using sim::FaultRule;

// A bus master that drives a device directly, one register transaction at a time.
struct Master {
  sim::I2cTarget &m;
  uint8_t address7 = 0x76;

  // START, address+W, register, repeated START, address+R, n bytes, STOP. Empty on a NACK.
  std::vector<uint8_t> read(uint8_t reg, std::size_t n) {
    std::vector<uint8_t> out;
    m.start();
    const bool ok = m.address(static_cast<uint8_t>(address7 << 1)) && m.write_byte(reg) &&
                    m.start() && m.address(static_cast<uint8_t>((address7 << 1) | 1));
    if (ok) {
      for (std::size_t i = 0; i < n; ++i) {
        out.push_back(m.read_byte(i + 1 < n));
      }
    }
    m.stop();
    return out;
  }
  uint8_t read1(uint8_t reg) {
    const auto v = read(reg, 1);
    return v.empty() ? uint8_t{0xEE} : v[0];
  }
  // START, address+W, bytes..., STOP. True when every byte was acknowledged.
  bool write(const std::vector<uint8_t> &bytes) {
    m.start();
    bool ok = m.address(static_cast<uint8_t>(address7 << 1));
    for (const uint8_t b : bytes) {
      ok = ok && m.write_byte(b);
    }
    m.stop();
    return ok;
  }
};

Master on(sim::I2cTarget &m, uint8_t address7 = 0x76) {
  return Master{m, address7};
}

TEST(Model, IdentityAndAddress) {
  Bmp280Model bme(Chip::bme280);
  Bmp280Model bmp(Chip::bmp280, 0x77);
  sim::FaultyTarget bmp_wire(bmp, 0x77);
  EXPECT_EQ(on(bme).read1(0xD0), 0x60);
  EXPECT_EQ(on(bmp_wire, 0x77).read1(0xD0), 0x58);
  // Another address: not acknowledged, nothing read.
  EXPECT_TRUE(on(bmp_wire, 0x76).read(0xD0, 1).empty());
  ASSERT_FALSE(bmp_wire.transactions().empty());
  EXPECT_FALSE(bmp_wire.transactions().back().acked);
  EXPECT_EQ(bmp_wire.transactions().back().address7, 0x76);
  bme.set_chip_id(0x55);
  EXPECT_EQ(on(bme).read1(0xD0), 0x55);
}

TEST(Model, CalibrationLayout) {
  Bmp280Model m(Chip::bme280);
  const sim::Calibration c = sim::example_calibration();
  const auto bytes = on(m).read(0x88, 24);
  ASSERT_EQ(bytes.size(), 24U);
  const uint16_t words[] = {c.T1,
                            static_cast<uint16_t>(c.T2),
                            static_cast<uint16_t>(c.T3),
                            c.P1,
                            static_cast<uint16_t>(c.P2),
                            static_cast<uint16_t>(c.P3),
                            static_cast<uint16_t>(c.P4),
                            static_cast<uint16_t>(c.P5),
                            static_cast<uint16_t>(c.P6),
                            static_cast<uint16_t>(c.P7),
                            static_cast<uint16_t>(c.P8),
                            static_cast<uint16_t>(c.P9)};
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(bytes[2 * i] | (bytes[2 * i + 1] << 8), words[i])
        << "word at 0x" << std::hex << (0x88 + 2 * i);
  }
  EXPECT_EQ(on(m).read1(0xA1), 75);
  EXPECT_EQ(on(m).read(0xE1, 2), (std::vector<uint8_t>{0x6A, 0x01}));  // 362
  EXPECT_EQ(on(m).read1(0xE7), 30);

  const struct {
    int16_t h4, h5;
    uint8_t e4, e5, e6;
  } split[] = {
      {330, 50, 0x14, 0x2A, 0x03}, {2309, 0, 0x90, 0x05, 0x00}, {4095, 4095, 0xFF, 0xFF, 0xFF}};
  for (const auto &s : split) {
    sim::Calibration h = c;
    h.H4 = s.h4;
    h.H5 = s.h5;
    m.set_calibration(h);
    EXPECT_EQ(on(m).read(0xE4, 3), (std::vector<uint8_t>{s.e4, s.e5, s.e6}))
        << "H4 " << s.h4 << " H5 " << s.h5;
  }
}

TEST(Model, Bmp280HasNoHumidityRegisters) {
  Bmp280Model m(Chip::bmp280);
  m.set_raw(0x12345, 0x54321, 0x6677);
  ASSERT_TRUE(on(m).write({0xF2, 0x03, 0xF4, 0x6F}));
  m.set_time_us(m.measurement_us());  // the first conversion has ended
  EXPECT_EQ(on(m).read1(0xA1), 0);
  EXPECT_EQ(on(m).read(0xE1, 7), std::vector<uint8_t>(7, 0));
  EXPECT_EQ(on(m).read1(0xF2), 0);
  EXPECT_EQ(on(m).read(0xF7, 8),
            (std::vector<uint8_t>{0x54, 0x32, 0x10, 0x12, 0x34, 0x50, 0x00, 0x00}));
}

const std::vector<uint8_t> kResetBurst{0x80, 0x00, 0x00, 0x80, 0x00, 0x00, 0x80, 0x00};

TEST(Model, BurstPresentsRawValuesAndSkippedChannels) {
  Bmp280Model m(Chip::bme280);
  m.set_raw(0x80ABC, 0x50123, 0x6677);
  // Out of reset nothing has been converted: the reset values.
  EXPECT_EQ(on(m).read(0xF7, 8), kResetBurst);
  // Humidity oversampling counts only from the next ctrl_meas write.
  ASSERT_TRUE(on(m).write({0xF2, 0x01}));
  ASSERT_TRUE(on(m).write({0xF4, 0x27}));  // T x1, P x1, normal
  m.set_time_us(m.measurement_us());
  EXPECT_EQ(on(m).read(0xF7, 8),
            (std::vector<uint8_t>{0x50, 0x12, 0x30, 0x80, 0xAB, 0xC0, 0x66, 0x77}));
  m.set_burst({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(on(m).read(0xF7, 8), std::vector<uint8_t>(8, 0xFF));
  m.set_raw(1, 2, 3);
  EXPECT_EQ(on(m).read(0xFD, 2), (std::vector<uint8_t>{0x66, 0x77})) << "until a conversion ends";
  m.set_time_us(100000);
  EXPECT_EQ(on(m).read(0xFD, 2), (std::vector<uint8_t>{0x00, 0x03}));
  // A skipped quantity is set to its reset value by the next conversion.
  ASSERT_TRUE(on(m).write({0xF2, 0x00, 0xF4, 0x07}));  // T skipped, P x1, H skipped
  m.set_time_us(200000);
  EXPECT_EQ(on(m).read(0xF7, 8),
            (std::vector<uint8_t>{0x00, 0x00, 0x20, 0x80, 0x00, 0x00, 0x80, 0x00}));
}

TEST(Model, WritesArePairsAndReadOnlyRegistersStay) {
  Bmp280Model m(Chip::bme280);
  sim::FaultyTarget w(m, 0x76);
  ASSERT_TRUE(on(w).write({0xF5, 0xF0, 0xF2, 0x05, 0xD0, 0x12}));
  EXPECT_EQ(m.reg(0xF5), 0xF0);
  EXPECT_EQ(m.reg(0xF2), 0x05);
  EXPECT_EQ(m.reg(0xD0), 0x60);
  ASSERT_EQ(w.transactions().size(), 1U);
  EXPECT_EQ(w.transactions()[0].reg, 0xF5);
  EXPECT_EQ(w.transactions()[0].written, (std::vector<uint8_t>{0xF0, 0xF2, 0x05, 0xD0, 0x12}));
  EXPECT_FALSE(w.transactions()[0].read);
}

TEST(Model, SoftResetHoldsStatusForReads) {
  Bmp280Model m(Chip::bme280);
  m.set_reset_busy_reads(3);
  ASSERT_TRUE(on(m).write({0xF5, 0xA0, 0xF4, 0x6F}));
  ASSERT_TRUE(on(m).write({0xE0, 0x12}));  // not the reset value
  EXPECT_EQ(m.resets(), 0U);
  EXPECT_EQ(m.reg(0xF4), 0x6F);

  ASSERT_TRUE(on(m).write({0xE0, 0xB6}));
  EXPECT_EQ(m.resets(), 1U);
  EXPECT_EQ(m.reg(0xF4), 0x00);
  EXPECT_EQ(m.reg(0xF5), 0x00);
  EXPECT_EQ(on(m).read1(0x88), 0x00);  // calibration not yet copied
  std::vector<uint8_t> status;
  status.reserve(5);
  for (int i = 0; i < 5; ++i) {
    status.push_back(on(m).read1(0xF3));
  }
  EXPECT_EQ(status, (std::vector<uint8_t>{1, 1, 1, 0, 0}));
  EXPECT_EQ(on(m).read1(0x88), 28100 & 0xFF);
}

TEST(Model, SoftResetHoldsStatusForTime) {
  Bmp280Model m(Chip::bmp280);
  m.set_reset_busy_us(2000);
  m.set_time_us(1000);
  ASSERT_TRUE(on(m).write({0xE0, 0xB6}));
  m.set_time_us(2999);
  EXPECT_EQ(on(m).read1(0xF3) & 1, 1);
  m.set_time_us(3000);
  EXPECT_EQ(on(m).read1(0xF3) & 1, 0);
  m.set_time_us(100);  // time does not run backwards
  EXPECT_EQ(m.reg(0xF3) & 1, 0);
}

TEST(Model, ForcedConversionReturnsToSleep) {
  Bmp280Model m(Chip::bme280);
  m.set_conversion_us(8000);
  m.set_time_us(10000);
  ASSERT_TRUE(on(m).write({0xF4, 0x6D}));  // T x4, P x4, forced
  EXPECT_EQ(m.reg(0xF3), 0x09) << "the calibration copy that begins a conversion";
  m.set_time_us(10100);
  EXPECT_EQ(m.reg(0xF3), 0x08);
  EXPECT_EQ(m.reg(0xF4), 0x6D);
  m.set_time_us(17999);
  EXPECT_EQ(on(m).read1(0xF3), 0x08);
  m.set_time_us(18000);
  EXPECT_EQ(on(m).read1(0xF3), 0x00);
  EXPECT_EQ(on(m).read1(0xF4), 0x6C);
  EXPECT_EQ(m.conversions(), 1U);
  // Normal mode keeps its mode between conversions: here in the standby after the tenth.
  ASSERT_TRUE(on(m).write({0xF4, 0x6F}));
  m.set_time_us(18000 + 9 * (8000 + 500) + 8000 + 100);
  EXPECT_EQ(m.reg(0xF3), 0x00);
  EXPECT_EQ(m.reg(0xF4), 0x6F);
}

// The datasheet's measurement times: typical 1 ms + 2 ms per sample (+ 0.5 ms for pressure and
// for humidity when measured), maximum 1.25 ms + 2.3 ms per sample (+ 0.575 ms). The BMP280 rows
// are the datasheet's named settings (ultra low power .. ultra high resolution), whose table
// gives 5.5/6.4, 7.5/8.7, 11.5/13.3, 19.5/22.5 and 37.5/43.2 ms.
TEST(Model, ForcedConversionTimeFollowsOversampling) {
  const struct {
    Chip chip;
    uint8_t ctrl_hum, ctrl_meas;
    uint64_t typical_us, maximum_us;
  } rows[] = {
      {Chip::bmp280, 0, 0x25, 5500, 6425},   {Chip::bmp280, 0, 0x29, 7500, 8725},
      {Chip::bmp280, 0, 0x2D, 11500, 13325}, {Chip::bmp280, 0, 0x31, 19500, 22525},
      {Chip::bmp280, 0, 0x55, 37500, 43225}, {Chip::bme280, 1, 0x25, 8000, 9300},
      {Chip::bme280, 3, 0x6D, 26000, 30000}, {Chip::bme280, 0, 0x21, 3000, 3550},
      {Chip::bme280, 5, 0x01, 33500, 38625},
  };
  for (const auto &r : rows) {
    for (const bool maximum : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << (r.chip == Chip::bme280 ? "BME280" : "BMP280") << " ctrl_hum "
                   << int{r.ctrl_hum} << " ctrl_meas 0x" << std::hex << int{r.ctrl_meas}
                   << (maximum ? " maximum" : " typical"));
      Bmp280Model m(r.chip);
      m.set_measurement_time(maximum ? sim::MeasurementTime::maximum
                                     : sim::MeasurementTime::typical);
      m.set_time_us(1000);
      ASSERT_TRUE(on(m).write({0xF2, r.ctrl_hum, 0xF4, r.ctrl_meas}));
      const uint64_t us = maximum ? r.maximum_us : r.typical_us;
      EXPECT_EQ(m.measurement_us(), us);
      m.set_time_us(1000 + us - 1);
      EXPECT_EQ(on(m).read1(0xF3), 0x08);
      EXPECT_EQ(m.conversions(), 0U);
      m.set_time_us(1000 + us);
      EXPECT_EQ(on(m).read1(0xF3), 0x00);
      EXPECT_EQ(m.conversions(), 1U);
      EXPECT_EQ(m.first_result_us(), 1000 + us);
    }
  }
}

// Normal mode: a conversion at once, then one every measurement time plus standby time, whose
// last two codes differ between the chips.
TEST(Model, NormalModeConvertsEveryMeasurementPlusStandby) {
  const struct {
    Chip chip;
    uint8_t standby_code;
    uint64_t standby_us;
  } rows[] = {
      {Chip::bmp280, 0, 500},     {Chip::bmp280, 1, 62500},   {Chip::bmp280, 3, 250000},
      {Chip::bmp280, 5, 1000000}, {Chip::bmp280, 6, 2000000}, {Chip::bmp280, 7, 4000000},
      {Chip::bme280, 2, 125000},  {Chip::bme280, 4, 500000},  {Chip::bme280, 6, 10000},
      {Chip::bme280, 7, 20000},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << (r.chip == Chip::bme280 ? "BME280" : "BMP280")
                                    << " t_sb code " << int{r.standby_code});
    Bmp280Model m(r.chip);
    const uint64_t t0 = 5000;
    m.set_time_us(t0);
    ASSERT_TRUE(
        on(m).write({0xF5, static_cast<uint8_t>(r.standby_code << 5), 0xF2, 0x01, 0xF4, 0x27}));
    const uint64_t meas = m.measurement_us();
    const uint64_t period = meas + r.standby_us;
    for (uint32_t n = 0; n < 3; ++n) {
      const uint64_t start = t0 + n * period;
      m.set_time_us(start + meas - 1);
      EXPECT_EQ(on(m).read1(0xF3) & 0x08, 0x08) << "conversion " << n + 1;
      EXPECT_EQ(m.conversions(), n);
      m.set_time_us(start + meas);
      EXPECT_EQ(on(m).read1(0xF3), 0x00) << "standby after conversion " << n + 1;
      EXPECT_EQ(m.conversions(), n + 1);
    }
    EXPECT_EQ(m.reg(0xF4), 0x27) << "normal mode stays";
    // Left alone for a long time, it has gone on converting.
    m.set_time_us(t0 + 1000 * period + meas);
    EXPECT_EQ(m.conversions(), 1001U);
  }
}

// Sleep converts nothing; a soft reset brings the reset values back until the next conversion.
TEST(Model, ResultsKeepTheirResetValuesUntilAConversionEnds) {
  Bmp280Model m(Chip::bme280);
  m.set_raw(0x12345, 0x6789A, 0x4321);
  ASSERT_TRUE(on(m).write({0xF2, 0x01, 0xF4, 0x24}));  // T x1, P x1, sleep
  m.set_time_us(10'000'000);
  EXPECT_EQ(on(m).read(0xF7, 8), kResetBurst);
  EXPECT_EQ(m.conversions(), 0U);
  ASSERT_TRUE(on(m).write({0xF4, 0x25}));  // forced
  m.set_time_us(10'000'000 + m.measurement_us());
  const std::vector<uint8_t> converted{0x67, 0x89, 0xA0, 0x12, 0x34, 0x50, 0x43, 0x21};
  EXPECT_EQ(on(m).read(0xF7, 8), converted);
  m.set_time_us(20'000'000);
  EXPECT_EQ(on(m).read(0xF7, 8), converted) << "kept in sleep";
  ASSERT_TRUE(on(m).write({0xE0, 0xB6}));
  EXPECT_EQ(on(m).read(0xF7, 8), kResetBurst) << "after a soft reset";
  EXPECT_EQ(m.first_result_us(), 0U);
}

// A burst keeps the values it began with when a conversion ends during it; two separate reads
// across the end mix two conversions, as on the chip.
TEST(Model, BurstReadIsShadowedAcrossTheEndOfAConversion) {
  Bmp280Model m(Chip::bme280);
  m.set_raw(0x11111, 0x22222, 0x3333);
  ASSERT_TRUE(on(m).write({0xF2, 0x01, 0xF4, 0x27}));  // normal, t_sb 0.5 ms
  const uint64_t meas = m.measurement_us();
  const uint64_t second_end = 2 * meas + 500;
  m.set_time_us(meas);
  m.set_raw(0x44444, 0x55555, 0x6666);

  m.set_time_us(second_end - 10);
  m.start();
  ASSERT_TRUE(m.address(0xEC));
  ASSERT_TRUE(m.write_byte(0xF7));
  m.start();
  ASSERT_TRUE(m.address(0xED));
  std::vector<uint8_t> burst;
  for (int i = 0; i < 8; ++i) {
    if (i == 3) {
      m.set_time_us(second_end + 10);
    }
    burst.push_back(m.read_byte(i < 7));
  }
  m.stop();
  EXPECT_EQ(m.conversions(), 2U);
  EXPECT_EQ(burst, (std::vector<uint8_t>{0x22, 0x22, 0x20, 0x11, 0x11, 0x10, 0x33, 0x33}));
  EXPECT_EQ(on(m).read(0xF7, 8),
            (std::vector<uint8_t>{0x55, 0x55, 0x50, 0x44, 0x44, 0x40, 0x66, 0x66}));

  // Separate reads: pressure before the third conversion ends, temperature after it.
  m.set_raw(0x77777, 0x88888, 0x9999);
  const uint64_t third_end = second_end + meas + 500;
  m.set_time_us(third_end - 10);
  const auto p = on(m).read(0xF7, 3);
  m.set_time_us(third_end);
  const auto t = on(m).read(0xFA, 3);
  EXPECT_EQ(p, (std::vector<uint8_t>{0x55, 0x55, 0x50}));
  EXPECT_EQ(t, (std::vector<uint8_t>{0x77, 0x77, 0x70}));
}

// The IIR filter on a step of the input: each conversion moves the result 1/c of the way, so after
// n conversions the distance left is (1 - 1/c)^n of the step. Humidity follows at once.
TEST(Model, FilterLagsPressureAndTemperatureButNotHumidity) {
  for (const unsigned field : {0U, 1U, 2U, 3U, 4U, 7U}) {
    const double c = field == 0 ? 1.0 : static_cast<double>(1U << std::min(field, 4U));
    SCOPED_TRACE(testing::Message() << "filter field " << field << ", coefficient " << c);
    Bmp280Model m(Chip::bme280);
    const int32_t t0 = 400000;
    const int32_t p0 = 300000;
    const int32_t t1 = 560000;
    const int32_t p1 = 260000;
    m.set_raw(t0, p0, 0x5000);
    ASSERT_TRUE(on(m).write({0xF5, static_cast<uint8_t>(field << 2), 0xF2, 0x01, 0xF4, 0x27}));
    const uint64_t period = m.measurement_us() + 500;
    uint64_t now = m.measurement_us();
    m.set_time_us(now);  // the first conversion loads the filter
    m.set_raw(t1, p1, 0x6000);
    for (int n = 1; n <= 40; ++n) {
      now += period;
      m.set_time_us(now);
      const auto b = on(m).read(0xF7, 8);
      const auto raw20 = [&b](std::size_t i) {
        return static_cast<int32_t>((b[i] << 12) | (b[i + 1] << 4) | (b[i + 2] >> 4));
      };
      const double left = std::pow(1.0 - 1.0 / c, n);
      EXPECT_NEAR(raw20(3), t1 + (t0 - t1) * left, 0.5 + 1e-9) << "conversion " << n;
      EXPECT_NEAR(raw20(0), p1 + (p0 - p1) * left, 0.5 + 1e-9) << "conversion " << n;
      EXPECT_EQ((b[6] << 8) | b[7], 0x6000);
    }
  }
}

// Physical values come back through the compensation to within its resolution.
TEST(Model, PhysicalValuesRoundTrip) {
  struct Row {
    double celsius, pascal, rh;
  };
  const Row rows[] = {{25.0, 101325.0, 46.3}, {-10.5, 90000.0, 5.0}, {40.0, 110000.0, 95.0}};
  for (const Row &r : rows) {
    Bmp280Model m(Chip::bme280);
    m.set_physical(r.celsius, r.pascal, r.rh);
    const sim::Calibration c = m.calibration();
    int32_t fine = 0;
    const int32_t t = sim::ref::compensate_temperature(c, m.raw_temperature(), &fine);
    const uint32_t p = sim::ref::compensate_pressure(c, m.raw_pressure(), fine);
    const uint32_t h = sim::ref::compensate_humidity(c, m.raw_humidity(), fine);
    SCOPED_TRACE(testing::Message()
                 << r.celsius << " degC " << r.pascal << " Pa " << r.rh << " %RH -> raw "
                 << m.raw_temperature() << " " << m.raw_pressure() << " " << m.raw_humidity());
    EXPECT_NEAR(t / 100.0, r.celsius, 0.011);
    EXPECT_NEAR(fine / 5120.0, r.celsius, 0.002);  // raw temperature steps of 8 count
    EXPECT_NEAR(p / 256.0, r.pascal, 0.2);
    EXPECT_NEAR(h / 1024.0, r.rh, 0.02);
    // Nearest: a neighbouring raw pressure is not closer.
    for (const int32_t d : {-1, 1}) {
      const uint32_t q = sim::ref::compensate_pressure(c, m.raw_pressure() + d, fine);
      EXPECT_GE(std::fabs(q / 256.0 - r.pascal), std::fabs(p / 256.0 - r.pascal));
    }
  }
}

TEST(ModelFaults, NackAddressByTransactionNumber) {
  Bmp280Model m(Chip::bme280);
  sim::FaultyTarget w(m, 0x76);
  w.add_fault(FaultRule{Fault::nack_address, 2, -1, 2});
  Master bus = on(w);
  EXPECT_EQ(bus.read1(0xD0), 0x60);        // 1
  EXPECT_TRUE(bus.read(0xD0, 1).empty());  // 2
  EXPECT_TRUE(bus.read(0xD0, 1).empty());  // 3
  EXPECT_EQ(bus.read1(0xD0), 0x60);        // 4
  ASSERT_EQ(w.transactions().size(), 4U);
  EXPECT_EQ(w.transactions()[1].number, 2U);
  EXPECT_FALSE(w.transactions()[1].acked);
  EXPECT_TRUE(w.transactions()[3].acked);
}

TEST(ModelFaults, RegisterRulesHitOnlyTheirRegister) {
  Bmp280Model m(Chip::bme280);
  sim::FaultyTarget w(m, 0x76);
  w.add_fault(FaultRule{Fault::nack_address, 1, 0xF7, 1});
  w.add_fault(FaultRule{Fault::nack_data, 1, 0xF5, sim::kForever});
  Master bus = on(w);
  EXPECT_TRUE(bus.write({0xF7, 0x00}));  // a write to 0xF7 keeps its address
  EXPECT_EQ(bus.read(0xD0, 1).size(), 1U);
  EXPECT_TRUE(bus.read(0xF7, 6).empty());   // the read phase's address is refused
  EXPECT_EQ(bus.read(0xF7, 6).size(), 6U);  // count used up
  EXPECT_EQ(bus.read(0xF5, 1).size(), 1U);  // a read has no data byte for nack_data
  EXPECT_FALSE(bus.write({0xF5, 0xA0}));
  EXPECT_FALSE(bus.write({0xF5, 0xA0}));
  EXPECT_EQ(m.reg(0xF5), 0x00);  // the refused byte was not taken
  EXPECT_TRUE(bus.write({0xF4, 0x27}));
}

TEST(ModelFaults, RegisterByteNackHitsReadsAndWritesAndLeavesThePointer) {
  Bmp280Model m(Chip::bme280);
  sim::FaultyTarget w(m, 0x76);
  w.add_fault(FaultRule{Fault::nack_register, 2, -1, 2});
  Master bus = on(w);
  EXPECT_EQ(bus.read1(0xD0), 0x60);        // 1: before the rule
  EXPECT_TRUE(bus.read(0xF7, 6).empty());  // 2: the register byte is refused
  EXPECT_FALSE(bus.write({0xF5, 0xA0}));   // 3: likewise for a write
  EXPECT_EQ(m.reg(0xF5), 0x00);            // nothing was written
  EXPECT_TRUE(bus.write({0xF5, 0xA0}));    // 4: count used up
  EXPECT_EQ(m.reg(0xF5), 0xA0);
  ASSERT_EQ(w.transactions().size(), 4U);
  EXPECT_FALSE(w.transactions()[1].acked);
  EXPECT_FALSE(w.transactions()[2].acked);
}

TEST(Model, BurstsPastTheLastResultRegisterAreCounted) {
  struct Case {
    Chip chip;
    uint8_t first;
    size_t length;
    uint32_t past;
  };
  for (const Case c : {Case{Chip::bme280, 0xF7, 8, 0}, Case{Chip::bme280, 0xF7, 9, 1},
                       Case{Chip::bme280, 0xFE, 3, 2}, Case{Chip::bmp280, 0xF7, 6, 0},
                       Case{Chip::bmp280, 0xF7, 7, 1}, Case{Chip::bme280, 0x88, 26, 0}}) {
    Bmp280Model m(c.chip);
    Master bus = on(m);
    EXPECT_EQ(bus.read(c.first, c.length).size(), c.length);
    EXPECT_EQ(m.reads_past_end(), c.past) << static_cast<int>(c.first) << " x" << c.length;
  }
}

TEST(ModelFaults, StretchAndHoldFollowTime) {
  Bmp280Model m(Chip::bme280);
  sim::FaultyTarget w(m, 0x76);
  w.add_fault(FaultRule{Fault::stretch_clock, 1, -1, 1, 5});
  w.set_time_us(100);
  w.start();
  EXPECT_TRUE(w.address(0xEC));
  EXPECT_TRUE(w.holds_scl());
  EXPECT_EQ(w.scl_release_us(), 5100U);
  w.set_time_us(5100);
  EXPECT_FALSE(w.holds_scl());
  w.stop();

  w.add_fault(FaultRule{Fault::hold_bus, 2, -1, 1, 3});
  EXPECT_FALSE(w.start());  // transaction 2: SDA held, no START
  EXPECT_TRUE(w.holds_sda());
  EXPECT_EQ(w.sda_release_us(), 8100U);
  EXPECT_FALSE(w.start());  // transaction 3: still held
  w.bus_recovery();
  EXPECT_FALSE(w.holds_sda());
  EXPECT_EQ(on(w).read1(0xD0), 0x60);
  EXPECT_EQ(w.transaction_count(), 4U);
}

TEST(Model, PhysicalValuesOutsideTheOperatingRangeAreNamed) {
  const struct {
    double c, pa, rh;
    const char *error;  // the start of the text, or null
  } rows[] = {
      {22.5, 101325, 45, nullptr},
      {-40, 30000, 0, nullptr},
      {85, 110000, 100, nullptr},
      {-40.01, 101325, 45, "the temperature"},
      {85.01, 101325, 45, "the temperature"},
      {std::numeric_limits<double>::quiet_NaN(), 101325, 45, "the temperature"},
      {22.5, 29999, 45, "the pressure"},
      {22.5, std::numeric_limits<double>::infinity(), 45, "the pressure"},
      {22.5, 101325, -0.1, "the humidity"},
      {22.5, 101325, std::numeric_limits<double>::quiet_NaN(), "the humidity"},
  };
  for (const auto &r : rows) {
    const char *got = sim::physical_range_error(r.c, r.pa, r.rh);
    SCOPED_TRACE(testing::Message() << r.c << " C, " << r.pa << " Pa, " << r.rh << " %RH");
    if (r.error == nullptr) {
      EXPECT_EQ(got, nullptr) << got;
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(std::string(got).rfind(r.error, 0), 0U) << got;
    }
  }
}

}  // namespace

namespace {

// A long run costs bounded memory: the log keeps the recent transactions and the count goes on.
TEST(ModelLog, KeepsAtMostTwiceItsLimitAndTheNewest) {
  Bmp280Model m(Chip::bme280);
  sim::FaultyTarget w(m, 0x76);
  w.set_log_limit(8);
  for (int i = 0; i < 100; ++i) {
    on(w).read1(0xD0);
    ASSERT_LE(w.transactions().size(), 16U) << "after " << i + 1;
  }
  EXPECT_EQ(w.transaction_count(), 100U);
  ASSERT_GE(w.transactions().size(), 8U);
  EXPECT_EQ(w.transactions().back().number, 100U);
  EXPECT_EQ(w.transactions().front().number, 101U - static_cast<uint32_t>(w.transactions().size()));
  w.set_log_limit(0);
  on(w).read1(0xD0);
  ASSERT_EQ(w.transactions().size(), 1U) << "only the latest";
  EXPECT_EQ(w.transactions()[0].number, 101U);
  EXPECT_EQ(w.transactions()[0].readout, std::vector<uint8_t>{0x60});
}

// "The second read of 0xF7 fails": a register rule lets its first matches pass, and two such
// rules count the same transactions.
TEST(ModelFaults, SkipCountsEveryMatchingTransaction) {
  Bmp280Model m(Chip::bme280);
  sim::FaultyTarget w(m, 0x76);
  FaultRule second;
  second.reg = 0xF7;
  second.skip = 1;
  FaultRule first;
  first.reg = 0xF7;
  w.add_fault(second);
  w.add_fault(first);
  EXPECT_FALSE(on(w).read(0xD0, 1).empty()) << "another register";
  EXPECT_TRUE(on(w).read(0xF7, 6).empty()) << "first burst";
  EXPECT_TRUE(on(w).read(0xF7, 6).empty()) << "second burst";
  EXPECT_FALSE(on(w).read(0xF7, 6).empty()) << "third burst";
}

}  // namespace

namespace {

// The chip after its supply came back: registers at their reset values, the results at their
// reset values until a conversion completes, the calibration as it was.
TEST(Model, PowerLossLeavesThePowerOnState) {
  Bmp280Model m(Chip::bme280);
  sim::FaultyTarget w(m, 0x76);
  m.set_raw(0x12345, 0x54321, 0x6677);
  Master bus = on(w);
  const std::vector<uint8_t> calibration = bus.read(0x88, 26);   // 1
  ASSERT_TRUE(bus.write({0xF2, 0x05, 0xF5, 0xA0, 0xF4, 0x27}));  // 2: normal mode
  m.set_time_us(m.measurement_us());                             // its first conversion
  const std::vector<uint8_t> measured{0x54, 0x32, 0x10, 0x12, 0x34, 0x50, 0x66, 0x77};
  ASSERT_EQ(bus.read(0xF7, 8), measured);  // 3
  w.add_fault(FaultRule{Fault::power_loss, 4});
  EXPECT_EQ(bus.read(0xF2, 4), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x00}))  // 4
      << "ctrl_hum, status, ctrl_meas (sleep), config";
  EXPECT_EQ(bus.read(0xF7, 8),
            (std::vector<uint8_t>{0x80, 0x00, 0x00, 0x80, 0x00, 0x00, 0x80, 0x00}));
  EXPECT_EQ(bus.read(0x88, 26), calibration);
  EXPECT_EQ(bus.read1(0xD0), 0x60);
  // A forced conversion brings the results back once it has completed.
  ASSERT_TRUE(bus.write({0xF2, 0x01, 0xF4, 0x25}));
  EXPECT_EQ(bus.read(0xF7, 8)[0], 0x80) << "still converting";
  m.set_time_us(1'000'000);
  EXPECT_EQ(bus.read(0xF7, 8), measured);
  EXPECT_EQ(m.resets(), 0U) << "not a soft reset";
}

}  // namespace
