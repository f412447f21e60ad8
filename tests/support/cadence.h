// The report cycle of the board the firmware is built for, for tests that run the firmware for a
// number of cycles: their durations follow the board header's waits instead of assuming them.
#ifndef TESTS_SUPPORT_CADENCE_H
#define TESTS_SUPPORT_CADENCE_H

#include <cstddef>
#include <cstdint>

#include "board_config.h"
#include "serial_texts.h"

namespace test_support {

// The report of the datasheet's reading, two lines and the empty one: 48 characters.
inline constexpr std::size_t kReportChars = 48;
// One report cycle: the wait before a reading, the reading and its slack (about 2 ms), sending
// the report (50 ms at 9600 baud), the wait after it.
inline constexpr double kReportCycleMs =
    BOARD_PRE_READ_DELAY_MS + BOARD_REPORT_PERIOD_MS + 2.0 + frames_ms(kReportChars);
// The cycle of the shipped board (100 ms, 500 ms), in which the tests' durations are written.
inline constexpr double kShippedCycleMs = 652.0;

// A duration of `ms` on the shipped board's cadence, stretched or shrunk so that it holds the
// same number of report cycles on this board's.
constexpr double cycles_ms(double ms) {
  return ms * kReportCycleMs / kShippedCycleMs;
}
constexpr uint64_t cycles_us(double ms) {
  return static_cast<uint64_t>(cycles_ms(ms) * 1000.0);
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_CADENCE_H
