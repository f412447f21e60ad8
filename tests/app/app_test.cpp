// The application end to end: the firmware's main on the host HAL against the sensor model,
// checked on the serial line byte for byte and on virtual time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "board_config.h"
#include "firmware_run.h"
#include "hal_host.h"
#include "main.h"
#include "simulated_sensor.h"

namespace {

constexpr uint64_t kMs = 1000;
constexpr uint64_t kSecond = 1000 * kMs;

const std::string kInitFailed = "BMP280 initialization failed\n";
const std::string kReadFailed = "Temperature/pressure reading failed\n";
const std::string kFoundBme = "BMP280: found BME280\n";
const std::string kFoundBmp = "BMP280: found BMP280\n";

// The datasheet's example: T1 27504 ... P9 6000 with raw 519888 / 415148 gives 2508 (25.08 degC)
// and, in 64-bit arithmetic, 25767233 (100653.25390625 Pa), exactly halfway between two
// single-precision values; the even one is 100653.25.
sim::Calibration datasheet_calibration() {
  sim::Calibration cal = sim::example_calibration();
  cal.T1 = 27504;
  cal.T2 = 26435;
  cal.T3 = -1000;
  cal.P1 = 36477;
  cal.P2 = -10685;
  cal.P3 = 3024;
  cal.P4 = 2855;
  cal.P5 = 140;
  cal.P6 = -7;
  cal.P7 = 15500;
  cal.P8 = -14600;
  cal.P9 = 6000;
  return cal;
}
constexpr int32_t kDatasheetRawT = 519888;
constexpr int32_t kDatasheetRawP = 415148;
const std::string kDatasheetReport = "Pressure: 100653.25 Pa\r\nTemperature: 25.08 C\r\n\r\n";

// One text the firmware sent: its bytes follow each other without a gap on the line, and the
// next text comes only after a wait.
struct Text {
  std::string bytes;
  uint64_t start_us;
  uint64_t end_us;
};

std::vector<Text> texts() {
  std::vector<Text> result;
  for (const hal_host::SerialByte &byte : hal_host::serial_out()) {
    if (result.empty() || byte.start_us != result.back().end_us) {
      result.push_back(Text{"", byte.start_us, byte.end_us});
    }
    result.back().bytes.push_back(static_cast<char>(byte.value));
    result.back().end_us = byte.end_us;
  }
  return result;
}

double ms(uint64_t us) {
  return static_cast<double>(us) / 1000.0;
}

class App : public ::testing::Test {
 protected:
  void SetUp() override { fw_host::power_on(); }
  void TearDown() override { hal_host::reset(); }

  // The sensor the options describe, on the bus, and a run of `duration_us`. Without physical
  // values the sensor presents the raw readings `raw_t` and `raw_p` under calibration `cal`.
  hal_host::RunResult run(const fw_host::SensorOptions &options, uint64_t duration_us,
                          const sim::Calibration &cal = datasheet_calibration(),
                          int32_t raw_t = kDatasheetRawT, int32_t raw_p = kDatasheetRawP) {
    sensor_ = std::make_unique<fw_host::SimulatedSensor>(options);
    if (sensor_->model() != nullptr && !options.physical) {
      sensor_->model()->set_calibration(cal);
      sensor_->model()->set_raw(raw_t, raw_p, 0x6000);
    }
    sensor_->attach();
    return fw_host::run_firmware(duration_us);
  }

  static fw_host::SensorOptions datasheet(fw_host::ChipKind chip) {
    fw_host::SensorOptions options;
    options.chip = chip;
    options.physical = false;
    return options;
  }

  std::unique_ptr<fw_host::SimulatedSensor> sensor_;
};

// ---- detection
// ------------------------------------------------------------------------------------

struct AbsentCase {
  const char *name;
  fw_host::ChipKind chip;
  uint8_t address7;
};

std::ostream &operator<<(std::ostream &os, const AbsentCase &c) {
  return os << c.name;
}

class NeverFound : public App, public ::testing::WithParamInterface<AbsentCase> {};

TEST_P(NeverFound, OnlyTheFailureMessageEvery2031Ms) {
  fw_host::SensorOptions options;
  options.chip = GetParam().chip;
  options.address7 = GetParam().address7;
  const hal_host::RunResult result = run(options, 20 * kSecond);
  ASSERT_EQ(result.end, hal_host::RunEnd::deadline);

  const std::vector<Text> sent = texts();
  ASSERT_EQ(sent.size(), 10U);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].bytes, kInitFailed) << "text " << i;
    if (i > 0) {
      // 29 bytes (30.2 ms), the 2000 ms pause and its extra millisecond, the failed attempt.
      const double period = ms(sent[i].start_us - sent[i - 1].start_us);
      EXPECT_GE(period, 2030.0) << "text " << i;
      EXPECT_LE(period, 2032.0) << "text " << i;
    }
  }
  EXPECT_LT(sent[0].start_us, 1 * kMs) << "the first attempt fails at once";
}

INSTANTIATE_TEST_SUITE_P(
    Table, NeverFound,
    ::testing::Values(AbsentCase{"NothingOnTheBus", fw_host::ChipKind::none, BOARD_SENSOR_ADDRESS7},
                      AbsentCase{"Bme280AtTheOtherAddress", fw_host::ChipKind::bme280,
                                 BOARD_SENSOR_OTHER_ADDRESS7},
                      AbsentCase{"Bmp280AtTheOtherAddress", fw_host::ChipKind::bmp280,
                                 BOARD_SENSOR_OTHER_ADDRESS7}),
    [](const ::testing::TestParamInfo<AbsentCase> &row) { return std::string(row.param.name); });

TEST_F(App, FoundAtTheThirdAttemptThenReadsAfter100Ms) {
  fw_host::SensorOptions options = datasheet(fw_host::ChipKind::bme280);
  options.fail_detect = 2;
  run(options, 5 * kSecond);

  const std::vector<Text> sent = texts();
  ASSERT_GE(sent.size(), 4U);
  EXPECT_EQ(sent[0].bytes, kInitFailed);
  EXPECT_EQ(sent[1].bytes, kInitFailed);
  EXPECT_EQ(sent[2].bytes, kFoundBme);
  EXPECT_EQ(sent[3].bytes, kDatasheetReport);
  const double announce_gap = ms(sent[2].start_us - sent[1].end_us);
  EXPECT_GE(announce_gap, 2000.0);
  EXPECT_LE(announce_gap, 2020.0) << "the pause, then one complete initialisation";
  // 100 ms (and at most one more), then one 8-byte burst of about 1 ms.
  const double read_gap = ms(sent[3].start_us - sent[2].end_us);
  EXPECT_GE(read_gap, 100.0);
  EXPECT_LE(read_gap, 102.5);
}

struct ChipCase {
  const char *name;
  fw_host::ChipKind chip;
  std::string announcement;
};

std::ostream &operator<<(std::ostream &os, const ChipCase &c) {
  return os << c.name;
}

class Announcement : public App, public ::testing::WithParamInterface<ChipCase> {};

TEST_P(Announcement, NamesTheChipOnceThenReports) {
  run(datasheet(GetParam().chip), 3 * kSecond);
  const std::vector<Text> sent = texts();
  ASSERT_GE(sent.size(), 5U);
  EXPECT_EQ(sent[0].bytes, GetParam().announcement);
  EXPECT_EQ(sent[0].bytes.size(), 21U);
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].bytes, kDatasheetReport) << "text " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Announcement,
    ::testing::Values(ChipCase{"Bme280", fw_host::ChipKind::bme280, kFoundBme},
                      ChipCase{"Bmp280", fw_host::ChipKind::bmp280, kFoundBmp}),
    [](const ::testing::TestParamInfo<ChipCase> &row) { return std::string(row.param.name); });

// ---- report cycle
// ---------------------------------------------------------------------------------

TEST_F(App, ReportOfTheDatasheetReadingIs48Characters) {
  run(datasheet(fw_host::ChipKind::bmp280), 1 * kSecond);
  const std::vector<Text> sent = texts();
  ASSERT_GE(sent.size(), 2U);
  EXPECT_EQ(sent[1].bytes, kDatasheetReport);
  EXPECT_EQ(sent[1].bytes.size(), 48U);
  // 48 frames at 9600 baud 8N1.
  EXPECT_EQ(sent[1].end_us - sent[1].start_us, 50 * kMs);
  EXPECT_EQ(temperature, 25.08f);
  EXPECT_EQ(pressure, 100653.25f);
}

// A temperature of 0 hundredths reached from below zero: with T1 1000, T2 2048 and T3 0,
// fine_temp is (raw >> 3) - 2000, so raw 15840 gives fine_temp -20 and the last step
// (-20 * 5 + 128) >> 8 gives 0. Through bmp280_read_float and the report it must read 0.00, not
// -0.00, which a conversion that kept the sign of its negative intermediates would print. P1 0
// makes the pressure 0.
TEST_F(App, ZeroHundredthsFromNegativeIntermediatesPrintsPositive) {
  sim::Calibration cal = datasheet_calibration();
  cal.T1 = 1000;
  cal.T2 = 2048;
  cal.T3 = 0;
  cal.P1 = 0;
  run(datasheet(fw_host::ChipKind::bmp280), 1 * kSecond, cal, 15840, kDatasheetRawP);
  const std::vector<Text> sent = texts();
  ASSERT_GE(sent.size(), 2U);
  EXPECT_EQ(sent[1].bytes, "Pressure: 0.00 Pa\r\nTemperature: 0.00 C\r\n\r\n");
  EXPECT_EQ(temperature, 0.0f);
  EXPECT_FALSE(std::signbit(temperature));
}

TEST_F(App, ReportsStartAbout650MsApart) {
  run(datasheet(fw_host::ChipKind::bme280), 10 * kSecond);
  const std::vector<Text> sent = texts();
  ASSERT_GE(sent.size(), 15U);
  for (std::size_t i = 2; i < sent.size(); ++i) {
    // 100 ms + one burst + 50 ms of sending + 500 ms, each wait at most 1 ms longer.
    const double period = ms(sent[i].start_us - sent[i - 1].start_us);
    EXPECT_GE(period, 650.0) << "report " << i;
    EXPECT_LE(period, 654.0) << "report " << i;
  }
}

TEST_F(App, FailedReadingIsRetriedAfter2000MsWithoutThePreReadWait) {
  fw_host::SensorOptions options = datasheet(fw_host::ChipKind::bme280);
  options.fail_reads = {2};
  run(options, 5 * kSecond);

  const std::vector<Text> sent = texts();
  ASSERT_GE(sent.size(), 5U);
  EXPECT_EQ(sent[0].bytes, kFoundBme);
  EXPECT_EQ(sent[1].bytes, kDatasheetReport);
  EXPECT_EQ(sent[2].bytes, kReadFailed);
  EXPECT_EQ(sent[2].bytes.size(), 36U);
  EXPECT_EQ(sent[3].bytes, kDatasheetReport);
  const double before_failure = ms(sent[2].start_us - sent[1].end_us);
  EXPECT_GE(before_failure, 600.0) << "500 ms after the report, 100 ms before the read";
  EXPECT_LE(before_failure, 603.0);
  const double retry = ms(sent[3].start_us - sent[2].end_us);
  EXPECT_GE(retry, 2000.0);
  EXPECT_LE(retry, 2003.0) << "no 100 ms wait before the retry";
  EXPECT_EQ(sent[4].bytes, kDatasheetReport) << "the cycle goes on";
}

TEST_F(App, ReadingFailuresRepeatAbout2038MsApart) {
  fw_host::SensorOptions options = datasheet(fw_host::ChipKind::bmp280);
  options.fail_reads = {1, 2, 3, 4};
  run(options, 8 * kSecond);
  const std::vector<Text> sent = texts();
  ASSERT_GE(sent.size(), 5U);
  EXPECT_EQ(sent[0].bytes, kFoundBmp);
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(sent[i].bytes, kReadFailed) << "text " << i;
    if (i > 1) {
      const double period = ms(sent[i].start_us - sent[i - 1].start_us);
      EXPECT_GE(period, 2037.0) << "text " << i;
      EXPECT_LE(period, 2040.0) << "text " << i;
    }
  }
}

// Changes the model's raw readings at a moment of the run.
struct RawChange {
  sim::Bmp280Model *model;
  int32_t t;
  int32_t p;
  int32_t h;
};

void apply_raw(void *ctx) {
  const auto *change = static_cast<RawChange *>(ctx);
  change->model->set_raw(change->t, change->p, change->h);
}

TEST_F(App, ValuesOfTheLastSuccessStayAfterAFailedReading) {
  fw_host::SensorOptions options = datasheet(fw_host::ChipKind::bmp280);
  options.fail_reads = {3};
  sensor_ = std::make_unique<fw_host::SimulatedSensor>(options);
  sensor_->model()->set_calibration(datasheet_calibration());
  sensor_->model()->set_raw(kDatasheetRawT, kDatasheetRawP, 0);
  sensor_->attach();
  // After the second report the sensor would measure something else; the third read fails.
  RawChange change{sensor_->model(), 500000, 400000, 0};
  hal_host::at_us(900 * kMs, &apply_raw, &change);
  // Stop during the 2000 ms pause after the failure message.
  fw_host::run_firmware(2500 * kMs);

  const std::vector<Text> sent = texts();
  ASSERT_EQ(sent.size(), 4U);
  EXPECT_EQ(sent[2].bytes, kDatasheetReport);
  EXPECT_EQ(sent[3].bytes, kReadFailed);
  EXPECT_EQ(sensor_->measurement_reads(), 3U);
  EXPECT_EQ(temperature, 25.08f);
  EXPECT_EQ(pressure, 100653.25f);
  EXPECT_EQ(humidity, 0.0f);
}

// Samples `humidity` while the firmware runs.
struct HumiditySample {
  float value;
};

void sample_humidity(void *ctx) {
  static_cast<HumiditySample *>(ctx)->value = humidity;
}

struct PhysicalChange {
  sim::Bmp280Model *model;
  double percent_rh;
};

void apply_humidity(void *ctx) {
  const auto *change = static_cast<PhysicalChange *>(ctx);
  change->model->set_physical(25.0, 101325.0, change->percent_rh);
}

TEST_F(App, Bme280HumidityIsStoredButNeverPrinted) {
  fw_host::SensorOptions options;
  options.chip = fw_host::ChipKind::bme280;
  options.percent_rh = 40.0;
  sensor_ = std::make_unique<fw_host::SimulatedSensor>(options);
  sensor_->attach();
  HumiditySample early{-1.0f};
  HumiditySample late{-1.0f};
  PhysicalChange change{sensor_->model(), 65.0};
  hal_host::at_us(1500 * kMs, &sample_humidity, &early);
  hal_host::at_us(2000 * kMs, &apply_humidity, &change);
  hal_host::at_us(3500 * kMs, &sample_humidity, &late);
  fw_host::run_firmware(4 * kSecond);

  EXPECT_NEAR(early.value, 40.0f, 0.5f);
  EXPECT_NEAR(late.value, 65.0f, 0.5f);
  const std::vector<Text> sent = texts();
  ASSERT_GE(sent.size(), 5U);
  for (std::size_t i = 1; i < sent.size(); ++i) {
    const std::string &text = sent[i].bytes;
    EXPECT_EQ(text.rfind("Pressure: ", 0), 0U) << text;
    EXPECT_NE(text.find(" Pa\r\nTemperature: "), std::string::npos) << text;
    EXPECT_EQ(text.find('%'), std::string::npos) << text;
    EXPECT_EQ(text.find("umid"), std::string::npos) << text;
  }
}

TEST_F(App, Bmp280SetsHumidityToZeroOnEveryReading) {
  humidity = 42.0f;  // whatever was there before
  HumiditySample sample{-1.0f};
  hal_host::at_us(500 * kMs, &sample_humidity, &sample);
  run(datasheet(fw_host::ChipKind::bmp280), 1 * kSecond);
  EXPECT_EQ(sample.value, 0.0f);
}

TEST_F(App, SensorHandleAndBusAsMainLeavesThem) {
  run(datasheet(fw_host::ChipKind::bme280), 1 * kSecond);
  EXPECT_EQ(bmp280.addr, BOARD_SENSOR_ADDRESS7);
  EXPECT_EQ(bmp280.i2c, &hi2c1);
  EXPECT_EQ(bmp280.id, 0x60);
  EXPECT_EQ(bmp280.params.mode, BMP280_MODE_NORMAL);
  EXPECT_EQ(bmp280.dig_T1, 27504);
  // Every byte went out through huart1 and every transfer through hi2c1, in ready state.
  EXPECT_EQ(huart1.gState, HAL_UART_STATE_READY);
  EXPECT_EQ(hi2c1.State, HAL_I2C_STATE_READY);
  // The pre-read pause and the post-report pause, as HAL_Delay saw them.
  std::vector<uint32_t> delays;
  for (const hal_host::Call &call : hal_host::calls()) {
    if (call.op == hal_host::Op::Delay) {
      delays.push_back(std::get<hal_host::DelayArgs>(call.args).delay);
    }
  }
  ASSERT_GE(delays.size(), 3U);
  EXPECT_EQ(delays[0], 100U);
  EXPECT_EQ(delays[1], 500U);
  EXPECT_EQ(delays[2], 100U);
}

}  // namespace
