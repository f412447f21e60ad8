// The application end to end: the firmware's main on the host HAL against the sensor model,
// checked on the serial line byte for byte and on virtual time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "end_to_end.h"
#include "board_config.h"
#include "cadence.h"
#include "compensation_reference.h"
#include "firmware_run.h"
#include "hal_host.h"
#include "main.h"
#include "scenario.h"
#include "serial_texts.h"
#include "simulated_sensor.h"

namespace {

constexpr uint64_t kMs = 1000;
constexpr uint64_t kSecond = 1000 * kMs;

const std::string kReadFailed = "Temperature/pressure reading failed\n";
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

using test_support::SentText;

std::vector<SentText> texts() {
  return test_support::split_texts(test_support::host_serial_frames());
}

scenario::Scenario with(const char *args) {
  std::istringstream in(args);
  std::vector<std::string> words;
  for (std::string w; in >> w;) {
    words.push_back(w);
  }
  std::string error;
  const auto cl = scenario::parse_command_line(words, scenario::Target::host, nullptr, error);
  EXPECT_TRUE(cl.has_value()) << error;
  return cl ? cl->scenario : scenario::Scenario{};
}

class App : public ::testing::Test {
 protected:
  void SetUp() override { fw_host::power_on(); }
  void TearDown() override { hal_host::reset(); }

  // The sensor the scenario describes, on the bus, and a run of `duration_us`; it presents the
  // raw readings `raw_t` and `raw_p` under calibration `cal` (the datasheet's by default).
  hal_host::RunResult run_datasheet(const scenario::Scenario &s, uint64_t duration_us,
                                    const sim::Calibration &cal = datasheet_calibration(),
                                    int32_t raw_t = kDatasheetRawT,
                                    int32_t raw_p = kDatasheetRawP) {
    sensor_ = std::make_unique<fw_host::SimulatedSensor>(s);
    if (sensor_->model() != nullptr) {
      sensor_->model()->set_calibration(cal);
      sensor_->model()->set_raw(raw_t, raw_p, 0x6000);
    }
    sensor_->attach();
    return fw_host::run_firmware(duration_us);
  }

  std::unique_ptr<fw_host::SimulatedSensor> sensor_;
};

// ---- the end-to-end table, on the host ------------------------------------------------------

class EndToEndOnHost : public App, public ::testing::WithParamInterface<test_support::EndToEnd> {};

TEST_P(EndToEndOnHost, TextsAndCadence) {
  const test_support::EndToEnd &row = GetParam();
  sensor_ = std::make_unique<fw_host::SimulatedSensor>(
      test_support::row_scenario(row, test_support::Runner::host));
  sensor_->attach();
  const hal_host::RunResult result =
      fw_host::run_firmware(static_cast<uint64_t>(row.seconds * 1e6));
  ASSERT_EQ(result.end, hal_host::RunEnd::deadline);
  const std::string report =
      sensor_->model() != nullptr ? test_support::expected_report(*sensor_->model()) : "";
  test_support::check_end_to_end(row, texts(), report, test_support::Runner::host);
}

INSTANTIATE_TEST_SUITE_P(Table, EndToEndOnHost,
                         ::testing::ValuesIn(test_support::end_to_end_table()),
                         [](const ::testing::TestParamInfo<test_support::EndToEnd> &row) {
                           return std::string(row.param.name);
                         });

// ---- report cycle
// ---------------------------------------------------------------------------------

TEST_F(App, ReportOfTheDatasheetReadingIs48Characters) {
  run_datasheet(with("--chip bmp280"), test_support::cycles_us(3000));
  const std::vector<SentText> sent = texts();
  ASSERT_GE(sent.size(), 5U);
  EXPECT_EQ(sent[0].bytes, kFoundBmp);
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].bytes, kDatasheetReport) << "text " << i;
  }
  EXPECT_EQ(sent[1].bytes.size(), test_support::kReportChars);
  // 48 frames of 8N1 at the console's rate (50 ms at 9600 baud), to the capture's microsecond.
  EXPECT_NEAR(sent[1].end_ms - sent[1].start_ms, test_support::frames_ms(48), 1e-3);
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
  run_datasheet(with("--chip bmp280"), 1 * kSecond, cal, 15840, kDatasheetRawP);
  const std::vector<SentText> sent = texts();
  ASSERT_GE(sent.size(), 2U);
  EXPECT_EQ(sent[1].bytes, "Pressure: 0.00 Pa\r\nTemperature: 0.00 C\r\n\r\n");
  EXPECT_EQ(temperature, 0.0f);
  EXPECT_FALSE(std::signbit(temperature));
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
  sensor_ = std::make_unique<fw_host::SimulatedSensor>(with("--chip bmp280 --fault nack@0xF7:3"));
  sensor_->model()->set_calibration(datasheet_calibration());
  sensor_->model()->set_raw(kDatasheetRawT, kDatasheetRawP, 0);
  sensor_->attach();
  // After the second report the sensor would measure something else; the third read fails.
  RawChange change{sensor_->model(), 500000, 400000, 0};
  hal_host::at_us(test_support::cycles_us(900), &apply_raw, &change);
  // Stop during the 2000 ms pause after the failure message.
  fw_host::run_firmware(static_cast<uint64_t>(
      (BOARD_PRE_READ_DELAY_MS + 2 * test_support::kReportCycleMs + 1000.0) * 1000.0));

  const std::vector<SentText> sent = texts();
  ASSERT_EQ(sent.size(), 4U);
  EXPECT_EQ(sent[2].bytes, kDatasheetReport);
  EXPECT_EQ(sent[3].bytes, kReadFailed);
  EXPECT_EQ(sensor_->measurement_reads(), 3U);
  EXPECT_EQ(temperature, 25.08f);
  EXPECT_EQ(pressure, 100653.25f);
  EXPECT_EQ(humidity, 0.0f);
}

// The sensor loses its power for a moment while the firmware waits between reports: it comes back
// in its power-on state (asleep, result registers at their reset values, settings gone,
// calibration kept).
void power_cycle(void *ctx) {
  static_cast<sim::Bmp280Model *>(ctx)->power_on_reset();
}

// Reports, the power loss, one failure message (the reset values are no reading), and reports
// again with the right values once the firmware has set the sensor up again.
TEST_F(App, SensorThatLostPowerIsSetUpAgainAndReportsResume) {
  for (const char *chip : {"--chip bme280", "--chip bmp280"}) {
    SCOPED_TRACE(chip);
    hal_host::reset();
    fw_host::power_on();
    sensor_ = std::make_unique<fw_host::SimulatedSensor>(with(chip));
    sensor_->model()->set_calibration(datasheet_calibration());
    sensor_->model()->set_raw(kDatasheetRawT, kDatasheetRawP, 0x6000);
    sensor_->attach();
    // In the wait after the third report.
    const uint64_t loss_us = test_support::cycles_us(3 * 652.0 - 300.0);
    hal_host::at_us(loss_us, &power_cycle, sensor_->model());
    fw_host::run_firmware(test_support::cycles_us(10000));

    const std::vector<SentText> sent = texts();
    ASSERT_GE(sent.size(), 10U);
    EXPECT_EQ(sensor_->model()->resets(), 2U) << "the first set-up and the one after the loss";
    std::size_t failed = 0;
    for (std::size_t i = 1; i < sent.size(); ++i) {
      if (sent[i].bytes == kReadFailed) {
        ++failed;
        EXPECT_EQ(i, 4U) << "the first reading after the loss";
        EXPECT_GT(sent[i].start_ms, static_cast<double>(loss_us) / 1000.0);
      } else {
        EXPECT_EQ(sent[i].bytes, kDatasheetReport) << "text " << i;
      }
    }
    EXPECT_EQ(failed, 1U);
    // Set up as at the start: normal mode with the driver's settings.
    EXPECT_EQ(sensor_->model()->reg(0xF4), 0x6F);
    EXPECT_EQ(sensor_->model()->reg(0xF5), 0x60);
  }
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

// The humidity is stored on every reading; the report prints it only in a build with the
// humidity line.
TEST_F(App, Bme280HumidityIsStoredAndPrintedOnlyWithTheHumidityLine) {
  sensor_ = std::make_unique<fw_host::SimulatedSensor>(with("--chip bme280 --humidity 40"));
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
  const std::vector<SentText> sent = texts();
  ASSERT_GE(sent.size(), 5U);
  for (std::size_t i = 1; i < sent.size(); ++i) {
    const std::string &text = sent[i].bytes;
    EXPECT_EQ(text.rfind("Pressure: ", 0), 0U) << text;
    EXPECT_NE(text.find(" Pa\r\nTemperature: "), std::string::npos) << text;
    const std::size_t line = text.find(" C\r\nHumidity: ");
    if (!BOARD_REPORTS_HUMIDITY) {
      EXPECT_EQ(text.find('%'), std::string::npos) << text;
      EXPECT_EQ(text.find("umid"), std::string::npos) << text;
      continue;
    }
    ASSERT_NE(line, std::string::npos) << text;
    double rh = 0.0;
    ASSERT_EQ(std::sscanf(text.c_str() + line, " C\r\nHumidity: %lf %%RH\r\n\r\n", &rh), 1);
    EXPECT_NEAR(rh, sent[i].start_ms < 2000.0 ? 40.0 : 65.0, 0.5) << text;
  }
}

TEST_F(App, Bmp280SetsHumidityToZeroOnEveryReading) {
  humidity = 42.0f;  // whatever was there before
  HumiditySample sample{-1.0f};
  hal_host::at_us(500 * kMs, &sample_humidity, &sample);
  run_datasheet(with("--chip bmp280"), 1 * kSecond);
  EXPECT_EQ(sample.value, 0.0f);
}

TEST_F(App, SensorHandleAndBusAsMainLeavesThem) {
  run_datasheet(with("--chip bme280"), test_support::cycles_us(1000));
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
  EXPECT_EQ(delays[0], BOARD_PRE_READ_DELAY_MS);
  EXPECT_EQ(delays[1], BOARD_REPORT_PERIOD_MS);
  EXPECT_EQ(delays[2], BOARD_PRE_READ_DELAY_MS);
}

// ---- changing conditions ------------------------------------------------------------------

// The printed temperature and pressure of every report.
std::vector<std::pair<double, double>> printed_values(const std::vector<SentText> &sent) {
  std::vector<std::pair<double, double>> values;
  for (const SentText &t : sent) {
    double pa = 0;
    double c = 0;
    if (std::sscanf(t.bytes.c_str(), "Pressure: %lf Pa\r\nTemperature: %lf C", &pa, &c) == 2) {
      values.emplace_back(c, pa);
    }
  }
  return values;
}

TEST_F(App, PrintedValuesFollowTheConditions) {
  scenario::Scenario s = with("--chip bme280");
  std::string error;
  // Warming by 2 C and falling by 100 Pa every second for ten seconds, then steady.
  s.conditions = scenario::parse_conditions_csv(
      "time_s,temperature_C,pressure_Pa,humidity_pct\n0,10,100000,50\n10,30,99000,50\n", "ramp",
      error);
  ASSERT_TRUE(s.conditions) << error;
  sensor_ = std::make_unique<fw_host::SimulatedSensor>(s);
  sensor_->attach();
  fw_host::run_firmware(test_support::cycles_us(14000));
  const std::vector<SentText> sent = texts();
  const auto values = printed_values(sent);
  ASSERT_GE(values.size(), 20U);
  // Each report shows the conditions the sensor measured at its last conversion before the
  // reading, to the model's resolution: in normal mode at most one measurement and standby time
  // (the driver's 250 ms) earlier.
  const double period_s = static_cast<double>(sensor_->model()->measurement_us() + 250000U) / 1e6;
  for (std::size_t i = 1; i < sent.size(); ++i) {
    const double read_s = (sent[i].start_ms - 1.0) / 1000.0;  // the burst just before the text
    const sim::PhysicalValues early = s.conditions->at(read_s - period_s);
    const sim::PhysicalValues late = s.conditions->at(read_s);
    EXPECT_GE(values[i - 1].first, early.celsius - 0.05) << "report " << i;
    EXPECT_LE(values[i - 1].first, late.celsius + 0.05) << "report " << i;
    EXPECT_LE(values[i - 1].second, early.pascal + 2.0) << "report " << i;
    EXPECT_GE(values[i - 1].second, late.pascal - 2.0) << "report " << i;
  }
  EXPECT_LT(values.front().first, 10.5);
  EXPECT_GT(values.back().first, 29.9) << "held at the last row";
  for (std::size_t i = 1; i < values.size(); ++i) {
    EXPECT_GE(values[i].first, values[i - 1].first) << "report " << i;
    EXPECT_LE(values[i].second, values[i - 1].second + 0.5) << "report " << i;
  }
}

// ---- raw values and a power loss from the command line -------------------------------------

// The scenario of `args` as firmware-host parses its command line.
scenario::Scenario parsed(const std::string &args) {
  return with(args.c_str());
}

// Every value the chip can send reaches the driver as it was sent: the burst a raw fault names
// gives the report the reference compensation makes of exactly those values under the model's
// calibration (and the stored humidity, printed or not), the burst before it the model's own.
// A BME280 given no humidity keeps its own; a BMP280 stores none. A single 0x80000 is a value
// like any other.
TEST_F(App, RawValuesFromTheCommandLineReachTheDriverUnchanged) {
  struct Row {
    const char *chip;
    int32_t t, p, h;  // h < 0: none given
  };
  const Row table[] = {
      {"bme280", 0x80000, 0x5A3C0, 0x6000},
      {"bme280", 0x7E000, 0x80000, 0},
      {"bme280", 0, 0, 0},
      {"bme280", 0xFFFFF, 0xFFFFF, 0xFFFF},
      {"bme280", 0, 0xFFFFF, 0xFFFF},
      {"bme280", 0xFFFFF, 0, 0x8000},
      {"bme280", 0xFFFFF, 0x80000, -1},
      {"bmp280", 0x80000, 0xFFFFF, -1},
      {"bmp280", 0, 0, -1},
      {"bmp280", 0xFFFFF, 0x80000, -1},
  };
  for (const Row &row : table) {
    char args[96];
    std::snprintf(args, sizeof args, "--chip %s --fault raw:2:0x%X,%d", row.chip,
                  static_cast<unsigned>(row.t), row.p);
    std::string line = args;
    if (row.h >= 0) {
      line += "," + std::to_string(row.h);
    }
    SCOPED_TRACE(line);
    fw_host::power_on();
    sensor_ = std::make_unique<fw_host::SimulatedSensor>(parsed(line));
    sensor_->attach();
    // Two readings; the run ends in the wait after the second report.
    fw_host::run_firmware(static_cast<uint64_t>(
        (BOARD_PRE_READ_DELAY_MS + test_support::kReportCycleMs + 300.0) * 1000.0));
    const sim::Bmp280Model &model = *sensor_->model();
    const int32_t h = row.h >= 0 ? row.h : model.raw_humidity();
    const std::vector<SentText> sent = texts();
    ASSERT_EQ(sent.size(), 3U);
    EXPECT_EQ(sent[1].bytes, test_support::expected_report(model));
    EXPECT_EQ(sent[2].bytes,
              test_support::expected_report(model.calibration(), model.chip(), row.t, row.p, h));
    int32_t fine = 0;
    (void)sim::ref::compensate_temperature(model.calibration(), row.t, &fine);
    const float rh =
        model.chip() == sim::Chip::bme280
            ? static_cast<float>(sim::ref::compensate_humidity(model.calibration(), h, fine)) /
                  1024.0f
            : 0.0f;
    EXPECT_EQ(humidity, rh);
    EXPECT_EQ(sensor_->measurement_reads(), 2U);
  }
}

// Between the host HAL and the simulated sensor: the sensor's register file after the
// transaction before `k` and after `k`, as the model holds it.
class RegistersAround final : public hal_host::I2cBus {
 public:
  RegistersAround(fw_host::SimulatedSensor &sensor, uint32_t k) : sensor_(sensor), k_(k) {}
  test_support::Registers before{};
  test_support::Registers after{};
  bool seen = false;

  HAL_StatusTypeDef mem_read(uint16_t dev, uint16_t reg, uint16_t size_of_reg, uint8_t *data,
                             uint16_t size, uint32_t timeout_ms) override {
    const HAL_StatusTypeDef status =
        sensor_.mem_read(dev, reg, size_of_reg, data, size, timeout_ms);
    look();
    return status;
  }
  HAL_StatusTypeDef mem_write(uint16_t dev, uint16_t reg, uint16_t size_of_reg, const uint8_t *data,
                              uint16_t size, uint32_t timeout_ms) override {
    const HAL_StatusTypeDef status =
        sensor_.mem_write(dev, reg, size_of_reg, data, size, timeout_ms);
    look();
    return status;
  }
  uint64_t last_duration_us() const { return sensor_.last_duration_us(); }

 private:
  void look() {
    const uint32_t n = sensor_.wire()->transaction_count();
    if (n + 1U == k_) {
      before = test_support::registers_of(*sensor_.model());
    } else if (n == k_) {
      after = test_support::registers_of(*sensor_.model());
      seen = true;
    }
  }
  fw_host::SimulatedSensor &sensor_;
  uint32_t k_;
};

// The number of the second measurement burst of a plain run of `chip`: a transaction that comes
// once the firmware has configured the sensor.
uint32_t second_burst(const char *chip) {
  fw_host::power_on();
  fw_host::SimulatedSensor plain(parsed(std::string("--chip ") + chip));
  plain.attach();
  fw_host::run_firmware(test_support::cycles_us(2000));
  uint32_t bursts = 0;
  for (const sim::Transaction &t : plain.wire()->transactions()) {
    if (t.read && t.reg == 0xF7 && ++bursts == 2) {
      return t.number;
    }
  }
  ADD_FAILURE() << "fewer than two bursts";
  return 0;
}

// brownout:K as firmware-host takes it: the sensor answers transaction K in its power-on state.
TEST_F(App, ABrownoutLeavesTheSensorInItsPowerOnStateAtItsTransaction) {
  for (const char *chip : {"bme280", "bmp280"}) {
    SCOPED_TRACE(chip);
    const uint32_t k = second_burst(chip);
    ASSERT_GT(k, 1U);
    fw_host::power_on();
    sensor_ = std::make_unique<fw_host::SimulatedSensor>(
        parsed(std::string("--chip ") + chip + " --fault brownout:" + std::to_string(k)));
    RegistersAround around(*sensor_, k);
    hal_host::attach_i2c_bus(around);
    fw_host::run_firmware(test_support::cycles_us(2000));
    ASSERT_TRUE(around.seen);
    test_support::expect_power_on_state(around.before, around.after, sensor_->model()->chip());
    // The burst of transaction K itself read the reset values.
    for (const sim::Transaction &t : sensor_->wire()->transactions()) {
      if (t.number == k) {
        ASSERT_GE(t.readout.size(), 6U);
        EXPECT_EQ(std::vector<uint8_t>(t.readout.begin(), t.readout.begin() + 6),
                  (std::vector<uint8_t>{0x80, 0x00, 0x00, 0x80, 0x00, 0x00}));
      }
    }
  }
}

}  // namespace
