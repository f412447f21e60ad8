// The report's text for the values the driver can deliver, through the application's own code
// path, with a scripted driver supplying the values.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board_config.h"
#include "cadence.h"
#include "end_to_end.h"
#include "firmware_run.h"
#include "serial_texts.h"
#include "hal_host.h"
#include "main.h"
#include "scripted_driver.h"

namespace {

// Checks the report at both ends: exact text for chosen readings, and the pointers and settings
// main passes to the driver. Each test loads a script after power-on, runs the firmware for a
// bounded virtual time, then splits the serial output into messages and looks at them next to the
// recorded driver calls. The globals of main, such as Data and humidity, are read directly once
// the run is over.
constexpr uint64_t kMs = 1000;

// The conversions the driver makes from its fixed-point results.
float celsius(int32_t hundredths) {
  return static_cast<float>(hundredths) / 100.0f;
}
// The conversion to float comes first and keeps 24 significant bits. UINT32_MAX becomes
// 4294967296, which gives 16777216.00 Pa; 25939201 is a tie that falls to 25939200, which gives
// exactly 101325.
float pascal(uint32_t q24_8) {
  return static_cast<float>(q24_8) / 256.0f;
}

class Report : public ::testing::Test {
 protected:
  void SetUp() override { fw_host::power_on(); }
  void TearDown() override { hal_host::reset(); }

  // The texts sent in one run.
  static std::vector<std::string> texts() {
    std::vector<std::string> result;
    for (const test_support::SentText &t :
         test_support::split_texts(test_support::host_serial_frames())) {
      result.push_back(t.bytes);
    }
    return result;
  }
};

struct ReportCase {
  const char *name;
  float pressure;
  float temperature;
  std::string text;
};

// Used by GoogleTest to print the row when a case fails.
std::ostream &operator<<(std::ostream &os, const ReportCase &c) {
  return os << c.name << " (pressure " << c.pressure << ", temperature " << c.temperature << ")";
}

class ReportText : public Report, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ReportText, IsByteExact) {
  const ReportCase &c = GetParam();
  // A Reading takes temperature before pressure, the opposite of ReportCase, so the two are
  // swapped here.
  scripted::load(scripted::Script{{true}, BMP280_CHIP_ID, {{true, c.temperature, c.pressure, 0}}});
  fw_host::run_firmware(300 * kMs);
  const std::vector<std::string> sent = texts();
  // Stops the test before the indexing below if a message is missing. It also pins the run to one
  // report, although the script would go on repeating its reading.
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0], "BMP280: found BMP280\n");
  EXPECT_EQ(sent[1], c.text);
  EXPECT_EQ(sent[1].size(), c.text.size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReportText,
    ::testing::Values(ReportCase{"Typical48", 101325.0f, celsius(2508),
                                 "Pressure: 101325.00 Pa\r\nTemperature: 25.08 C\r\n\r\n"},
                      ReportCase{"Shortest42", 0.0f, 0.0f,
                                 "Pressure: 0.00 Pa\r\nTemperature: 0.00 C\r\n\r\n"},
                      ReportCase{"Longest54", pascal(UINT32_MAX), celsius(-8388608),
                                 "Pressure: 16777216.00 Pa\r\nTemperature: -83886.08 C\r\n\r\n"},
                      ReportCase{"MinusOneHundredth", 101325.0f, celsius(-1),
                                 "Pressure: 101325.00 Pa\r\nTemperature: -0.01 C\r\n\r\n"},
                      ReportCase{"HalfwayGoesDownToEven", 100000.125f, celsius(2000),
                                 "Pressure: 100000.12 Pa\r\nTemperature: 20.00 C\r\n\r\n"},
                      ReportCase{"HalfwayGoesUpToEven", 100000.375f, celsius(2000),
                                 "Pressure: 100000.38 Pa\r\nTemperature: 20.00 C\r\n\r\n"},
                      ReportCase{"SinglePrecisionStep", pascal(25939201), celsius(2508),
                                 "Pressure: 101325.00 Pa\r\nTemperature: 25.08 C\r\n\r\n"}),
    [](const ::testing::TestParamInfo<ReportCase> &row) { return std::string(row.param.name); });

TEST_F(Report, MainHandsTheDriverItsOwnHandleSettingsAndResults) {
  // The first init attempt fails and the second succeeds, so the run covers both the failure
  // message and the retry.
  scripted::load(scripted::Script{{false, true}, BME280_CHIP_ID, {{true, 1.0f, 2.0f, 3.0f}}});
  fw_host::run_firmware(test_support::cycles_us(3000));

  // One call for two init attempts: the defaults are filled once and not again for the retry.
  ASSERT_EQ(scripted::default_params_calls().size(), 1U);
  EXPECT_EQ(scripted::default_params_calls()[0], &bmp280.params);
  ASSERT_EQ(scripted::init_calls().size(), 2U);
  for (const scripted::InitCall &call : scripted::init_calls()) {
    EXPECT_EQ(call.dev, &bmp280);
    EXPECT_EQ(call.params, &bmp280.params);
    EXPECT_EQ(call.addr, BOARD_SENSOR_ADDRESS7);
    EXPECT_EQ(call.i2c, &hi2c1);
    EXPECT_EQ(call.mode, BMP280_MODE_NORMAL) << "defaults filled before the first attempt";
  }
  // A single scripted reading is enough for several reads because the last one repeats. At least
  // two are wanted, to show that the arguments stay the same from one cycle to the next.
  ASSERT_GE(scripted::read_calls().size(), 2U);
  for (const scripted::ReadCall &call : scripted::read_calls()) {
    EXPECT_EQ(call.dev, &bmp280);
    EXPECT_EQ(call.temperature, &temperature);
    EXPECT_EQ(call.pressure, &pressure);
    EXPECT_EQ(call.humidity, &humidity) << "humidity is always asked for";
  }
  EXPECT_EQ(humidity, 3.0f);
  const std::vector<std::string> sent = texts();
  ASSERT_GE(sent.size(), 3U);
  EXPECT_EQ(sent[0], "BMP280 initialization failed\n");
  EXPECT_EQ(sent[1], "BMP280: found BME280\n");
  EXPECT_EQ(sent[2], test_support::report_text(2.0f, 1.0f, sim::Chip::bme280, 3.0f));
}

TEST_F(Report, ShorterTextLeavesTheRestOfDataUnsentBehindItsNul) {
  // One good reading followed by a failing one, so the failure message is formatted over a report
  // already in Data.
  scripted::load(
      scripted::Script{{true}, BMP280_CHIP_ID, {{true, 1.0f, 2.0f, 0.0f}, {false, 0, 0, 0}}});
  fw_host::run_firmware(test_support::cycles_us(1000));
  const std::vector<std::string> sent = texts();
  ASSERT_EQ(sent.size(), 3U);
  EXPECT_EQ(sent[2], "Temperature/pressure reading failed\n");
  // The 42-byte report was formatted into Data before the 36-byte message: its tail is still
  // there, behind the message's NUL, and was not sent.
  const std::string report = "Pressure: 2.00 Pa\r\nTemperature: 1.00 C\r\n\r\n";
  // The NUL lands on index 36, where the report had the space before its C. Index 37 onwards still
  // holds "C\r\n\r\n", closed by the report's own NUL at index 42.
  EXPECT_EQ(Data[36], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(Data) + 37), report.substr(37));
}

}  // namespace
