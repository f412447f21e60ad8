// The report with REPORT_HUMIDITY: on a BME280 a humidity line follows the temperature line,
// before the empty line; a BMP280's report stays as it is. main built with the option.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "firmware_run.h"
#include "hal_host.h"
#include "main.h"
#include "scripted_driver.h"

namespace {

// Runs the whole firmware for a short stretch of virtual time and compares everything it sent as
// one string, so a missing, extra or misplaced humidity line shows up. Each row loads its script
// between power-on and the run, and the result is read back from the host's serial record before
// TearDown resets it.
constexpr uint64_t kMs = 1000;

class HumidityReport : public ::testing::Test {
 protected:
  void SetUp() override { fw_host::power_on(); }
  void TearDown() override { hal_host::reset(); }

  static std::string sent() {
    std::string out;
    for (const hal_host::SerialByte &byte : hal_host::serial_out()) {
      out.push_back(static_cast<char>(byte.value));
    }
    return out;
  }
};

struct HumidityCase {
  const char *name;
  uint8_t chip;
  float humidity;
  const char *text;
};

class HumidityLine : public HumidityReport, public ::testing::WithParamInterface<HumidityCase> {};

TEST_P(HumidityLine, FollowsTheTemperatureOnABme280Only) {
  const HumidityCase &c = GetParam();
  scripted::load(scripted::Script{{true}, c.chip, {{true, 25.08f, 101325.0f, c.humidity}}});
  // The last scripted reading repeats, so the run has to stay short enough for a single report: a
  // second one would lengthen the string and fail the comparison.
  fw_host::run_firmware(300 * kMs);
  EXPECT_EQ(sent(), c.text);
}

// 102400 / 1024 is exactly 100. 45.125 is exact in binary, so two decimals is a true tie and goes
// to the even digit, 45.12.
INSTANTIATE_TEST_SUITE_P(
    Table, HumidityLine,
    ::testing::Values(
        HumidityCase{"Bme280", BME280_CHIP_ID, 45.0f,
                     "BMP280: found BME280\nPressure: 101325.00 Pa\r\nTemperature: 25.08 C\r\n"
                     "Humidity: 45.00 %RH\r\n\r\n"},
        HumidityCase{"Bme280Full", BME280_CHIP_ID, 102400.0f / 1024.0f,
                     "BMP280: found BME280\nPressure: 101325.00 Pa\r\nTemperature: 25.08 C\r\n"
                     "Humidity: 100.00 %RH\r\n\r\n"},
        HumidityCase{"Bme280HalfwayToEven", BME280_CHIP_ID, 45.125f,
                     "BMP280: found BME280\nPressure: 101325.00 Pa\r\nTemperature: 25.08 C\r\n"
                     "Humidity: 45.12 %RH\r\n\r\n"},
        HumidityCase{"Bmp280Unchanged", BMP280_CHIP_ID, 0.0f,
                     "BMP280: found BMP280\nPressure: 101325.00 Pa\r\nTemperature: 25.08 C\r\n"
                     "\r\n"}),
    [](const ::testing::TestParamInfo<HumidityCase> &row) { return std::string(row.param.name); });

}  // namespace
