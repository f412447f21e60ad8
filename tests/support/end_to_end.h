// End-to-end scenarios that the host program's runner (tests/app) and the emulator's runner
// (emulator/tests) both run: a scenario in command-line words, a duration, the texts expected
// on the serial line and their cadence. The emulated board runs the real image with its clock
// bring-up and instruction times, so each timing carries a window for the host and one for the
// board.
#ifndef TESTS_SUPPORT_END_TO_END_H
#define TESTS_SUPPORT_END_TO_END_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bmp280_model.h"
#include "scenario.h"
#include "serial_texts.h"

namespace test_support {

enum class Text : uint8_t { init_failed, found_bme280, found_bmp280, read_failed, report };
const char *text_name(Text t);

// Where a timing is measured from: the start of the run, the start of the text before, or its
// end.
enum class From : uint8_t { run_start, previous_start, previous_end };

struct Window {
  double lo_ms;
  double hi_ms;
};
inline constexpr Window kAnyTime{0.0, 1e12};

struct Step {
  Text text;
  From from = From::previous_end;
  Window host = kAnyTime;
  Window board = kAnyTime;
};

struct EndToEnd {
  const char *name;
  std::string args;  // the scenario, as both programs take it on their command line
  double seconds;
  std::vector<Step> steps;   // the first texts, in this order
  std::optional<Step> then;  // every text after them
  std::size_t min_texts;
  std::size_t max_texts;
  // Instead of exact steps: this message appears, and a report follows it later.
  std::optional<Text> recovers_from;
};

inline std::ostream &operator<<(std::ostream &os, const EndToEnd &e) {
  return os << e.name << " [" << e.args << "]";
}

const std::vector<EndToEnd> &end_to_end_table();

enum class Runner : uint8_t { host, board };

// The scenario of a row, parsed as the program of `runner` parses its command line.
scenario::Scenario row_scenario(const EndToEnd &row, Runner runner);

// Checks what was sent against the row (gtest assertions). `report` is the report the sensor's
// readings must give.
void check_end_to_end(const EndToEnd &row, const std::vector<SentText> &sent,
                      const std::string &report, Runner runner);

// The report for the model's current raw readings and calibration, computed with the reference
// compensation and the C library's %.2f; on a BME280 with a humidity line when the build has it.
std::string expected_report(const sim::Bmp280Model &model);

// The report for raw readings under `cal`, as the firmware of this build prints it on `chip`.
std::string expected_report(const sim::Calibration &cal, sim::Chip chip, int32_t adc_t,
                            int32_t adc_p, int32_t adc_h);

// The report's text for given results with the C library's %.2f. `humidity` is printed only when
// the build has the humidity line (BOARD_REPORTS_HUMIDITY) and the chip is a BME280.
std::string report_text(float pascal, float celsius, sim::Chip chip, float humidity);

// The sensor's register file as the model holds it (Bmp280Model::reg), for a moment of a run.
using Registers = std::array<uint8_t, 256>;
Registers registers_of(const sim::Bmp280Model &model);

// A sensor that lost its power at a transaction of a run that had configured it: `before`
// the register file after the transaction before, `after` after that transaction. After it the
// registers hold their reset values (sleep, config and ctrl_hum 0, results 0x80000 and
// 0x8000), the identity and calibration are those of before, and before it the firmware had
// configured the sensor (so that the reset is seen to change something).
void expect_power_on_state(const Registers &before, const Registers &after, sim::Chip chip);

}  // namespace test_support

#endif  // TESTS_SUPPORT_END_TO_END_H
