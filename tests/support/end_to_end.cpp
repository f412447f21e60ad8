// The end-to-end table and its one checker.
#include "end_to_end.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "board_config.h"
#include "cadence.h"
#include "compensation_reference.h"

namespace test_support {
namespace {

using F = From;
using T = Text;

// Timings of the firmware's loop, with the host's and the board's windows, from the board's
// waits: each wait may end up to 1 ms late, and a reading takes about 1 ms.
constexpr double kPreRead = BOARD_PRE_READ_DELAY_MS;
constexpr double kPeriod = BOARD_REPORT_PERIOD_MS;
// The pause after a failed detection and after a failed reading alike, so it is part of both the
// init_failed and the read_failed windows.
constexpr double kRetry = BOARD_RETRY_DELAY_MS;
// Detection failing: the message's 29 bytes (30.2 ms at 9600 baud), the 2000 ms pause and its
// extra millisecond, the failed attempt.
constexpr double kInitFailedSent = kRetry + frames_ms(29);
// Measured from start to start, so the sending time of the message is part of the window. With a
// 2000 ms pause the centre is 2030.2 ms, which gives about 2029.96 to 2031.96 ms on the host; the
// board gets 2 ms more on either side.
const Step kInitFailedAgain{
    .text = T::init_failed,
    .from = F::previous_start,
    .host = {.lo_ms = kInitFailedSent - 0.25, .hi_ms = kInitFailedSent + 1.75},
    .board = {.lo_ms = kInitFailedSent - 2.25, .hi_ms = kInitFailedSent + 3.75}};
// Reports: from the end of the one before, 500 ms + 100 ms + one burst. That each text takes
// exactly its sending time is checked on its own, so this holds for reports of any length.
const Step kReportAgain{
    .text = T::report,
    .from = F::previous_end,
    .host = {.lo_ms = kPeriod + kPreRead, .hi_ms = kPeriod + kPreRead + 4},
    .board = {.lo_ms = kPeriod + kPreRead - 1, .hi_ms = kPeriod + kPreRead + 5}};
// The first reading after the announcement: 100 ms (and at most one more), one ~1 ms burst.
const Step kFirstReport{.text = T::report,
                        .from = F::previous_end,
                        .host = {.lo_ms = kPreRead, .hi_ms = kPreRead + 2.5},
                        .board = {.lo_ms = kPreRead, .hi_ms = kPreRead + 3}};
// After a failed reading the sensor is set up again: one bmp280_init, at least the 2 ms of its
// calibration copy and at most as long as the first one (see the announcement's window).
constexpr Window kReinitHost{.lo_ms = 2, .hi_ms = 20};
// The upper limit is 10 ms wider than the host's, and that difference carries over into each step
// that includes a set-up.
constexpr Window kReinitBoard{.lo_ms = 2, .hi_ms = 30};
// A failed reading: the set-up, 2000 ms and the read, without the 100 ms wait.
const Step kReportAfterRetry{
    .text = T::report,
    .from = F::previous_end,
    .host = {.lo_ms = kRetry + kReinitHost.lo_ms, .hi_ms = kRetry + kReinitHost.hi_ms + 3},
    .board = {.lo_ms = kRetry + kReinitBoard.lo_ms, .hi_ms = kRetry + kReinitBoard.hi_ms + 3}};
// Reading failures in a row: the message's 36 bytes (37.5 ms at 9600 baud), the set-up, the
// 2000 ms pause, the failed read.
constexpr double kReadFailedSent = kRetry + frames_ms(36);
// Start to start again, now with a set-up inside. With a 2000 ms pause the host window is 2037.5 +
// 2 - 0.5 = 2039 ms to 2037.5 + 20 + 2.5 = 2060 ms, and the board's is 2038 to 2071 ms.
const Step kReadFailedAgain{.text = T::read_failed,
                            .from = F::previous_start,
                            .host = {.lo_ms = kReadFailedSent + kReinitHost.lo_ms - 0.5,
                                     .hi_ms = kReadFailedSent + kReinitHost.hi_ms + 2.5},
                            .board = {.lo_ms = kReadFailedSent + kReinitBoard.lo_ms - 1.5,
                                      .hi_ms = kReadFailedSent + kReinitBoard.hi_ms + 3.5}};
// The first text: at once on the host, after the clock bring-up on the board.
const Window kHostAtOnce{.lo_ms = 0, .hi_ms = 1};
const Window kBoardAfterBringUp{.lo_ms = 0, .hi_ms = 20};

// Builds the rows that check_end_to_end judges. A row either lists its first texts in steps, with
// then as the step repeated for all later ones, or sets recovers_from, which asks only for a
// message and a later report. An empty then allows no text after the steps. Rows that count
// reports take their length from the report cycle, so their minimum counts hold for other board
// waits; rows made of failures use fixed seconds and depend on the retry pause.
std::vector<EndToEnd> make_table() {
  // Timed from the start of the run, because the first text has no predecessor to be measured
  // against.
  const Step first_init_failed{.text = T::init_failed,
                               .from = F::run_start,
                               .host = kHostAtOnce,
                               .board = kBoardAfterBringUp};
  std::vector<EndToEnd> t;
  // Detection: nothing answers where the firmware looks, also when a sensor sits at the other
  // address.
  char other[16];
  // The text fills the buffer exactly: 15 characters such as " --address 0x77" and the terminating
  // zero. The leading space separates it from the chip option it is appended to.
  std::snprintf(other, sizeof other, " --address 0x%02X",
                static_cast<unsigned>(BOARD_SENSOR_OTHER_ADDRESS7));
  for (const auto &[name, args] :
       {std::pair{"NothingOnTheBus", std::string("--chip none")},
        std::pair{"Bme280StrappedToTheOtherAddress", std::string("--chip bme280") + other},
        std::pair{"Bmp280StrappedToTheOtherAddress", std::string("--chip bmp280") + other}}) {
    // The count is exact because of the timing: starts lie about 2.03 s apart, so the tenth text
    // begins near 18.3 s and an eleventh would begin near 20.3 s, after the end of the run. A
    // change to the duration or the retry pause changes the count.
    t.push_back(EndToEnd{.name = name,
                         .args = args,
                         .seconds = 20.0,
                         .steps = {first_init_failed},
                         .then = kInitFailedAgain,
                         .min_texts = 10,
                         .max_texts = 10,
                         .recovers_from = {}});
  }
  // Two failed attempts, the announcement, two reports, and the end in the wait after them.
  t.push_back(
      EndToEnd{.name = "FoundAtTheThirdAttempt",
               .args = "--fault absent:2",
               .seconds = (2 * kInitFailedSent + 20 + kPreRead + 2 * kReportCycleMs - 300) / 1000,
               .steps = {first_init_failed,
                         kInitFailedAgain,
                         // the pause, then one complete initialisation
                         {.text = T::found_bme280,
                          .from = F::previous_end,
                          .host = {.lo_ms = 2000, .hi_ms = 2020},
                          .board = {.lo_ms = 2000, .hi_ms = 2030}},
                         kFirstReport},
               .then = kReportAgain,
               .min_texts = 4,
               .max_texts = 100,
               .recovers_from = {}});
  // The announcement and the report cycle.
  t.push_back(EndToEnd{.name = "Bme280ReportsEvery650Ms",
                       .args = "--chip bme280",
                       .seconds = cycles_ms(10000) / 1000,
                       .steps = {{T::found_bme280}, kFirstReport},
                       .then = kReportAgain,
                       .min_texts = 15,
                       .max_texts = 100,
                       .recovers_from = {}});
  // The upper-case chip name shows that the option is accepted in this spelling too; other rows
  // write it in lower case. 3000 ms is 3000 / 652 = 4.6 report cycles, enough for the announcement
  // and at least four reports.
  t.push_back(EndToEnd{.name = "Bmp280ReportsEvery650Ms",
                       .args = "--chip BMP280",
                       .seconds = cycles_ms(3000) / 1000,
                       .steps = {{T::found_bmp280}, kFirstReport},
                       .then = kReportAgain,
                       .min_texts = 5,
                       .max_texts = 100,
                       .recovers_from = {}});
  // Failed readings.
  t.push_back(EndToEnd{.name = "FirstReadingFailsThenRetriedWithoutThePreReadWait",
                       .args = "--fault nack@0xF7:1",
                       .seconds = cycles_ms(4000) / 1000,
                       .steps = {{T::found_bme280},
                                 {.text = T::read_failed,
                                  .from = F::previous_end,
                                  .host = {.lo_ms = kPreRead, .hi_ms = kPreRead + 2.5},
                                  .board = {.lo_ms = kPreRead - 0.5, .hi_ms = kPreRead + 2.5}},
                                 kReportAfterRetry},
                       .then = kReportAgain,
                       .min_texts = 3,
                       .max_texts = 100,
                       .recovers_from = {}});
  // The fault hits the second burst read, so one good report comes before it. The five steps are
  // also the minimum count, which means the run must last until the cycle has resumed with a
  // normal report after the retry.
  t.push_back(
      EndToEnd{.name = "SecondReadingFailsThenTheCycleGoesOn",
               .args = "--fault nack@0xF7:2",
               .seconds = cycles_ms(5000) / 1000,
               .steps = {{T::found_bme280},
                         kFirstReport,
                         // 500 ms after the report, 100 ms before the read
                         {.text = T::read_failed,
                          .from = F::previous_end,
                          .host = {.lo_ms = kPeriod + kPreRead, .hi_ms = kPeriod + kPreRead + 3},
                          .board = {.lo_ms = kPeriod + kPreRead, .hi_ms = kPeriod + kPreRead + 4}},
                         kReportAfterRetry,
                         kReportAgain},
               .then = kReportAgain,
               .min_texts = 5,
               .max_texts = 100,
               .recovers_from = {}});
  // The run ends before the fifth reading could be reported: failures start at about 0.15, 2.2,
  // 4.2 and 6.3 s, and the next text would come after 8.2 s. That is why then is empty and the
  // count is exactly the announcement and four failures.
  t.push_back(
      EndToEnd{.name = "ReadingFailuresRepeatAbout2050MsApart",
               .args = "--chip bmp280 --fault nack@0xF7:1 --fault nack@0xF7:2 --fault nack@0xF7:3 "
                       "--fault nack@0xF7:4",
               .seconds = 8.0,
               .steps = {{T::found_bmp280},
                         {.text = T::read_failed,
                          .from = F::previous_end,
                          .host = {.lo_ms = kPreRead, .hi_ms = kPreRead + 2.5},
                          .board = {.lo_ms = kPreRead - 0.5, .hi_ms = kPreRead + 2.5}},
                         kReadFailedAgain,
                         kReadFailedAgain,
                         kReadFailedAgain},
               .then = {},
               .min_texts = 5,
               .max_texts = 5,
               .recovers_from = {}});
  // Every recoverable bus fault ends in the firmware's message and a successful retry.
  for (const auto &[name, args, message] :
       {std::tuple{"NackAtDetectionRecovers", "--fault nack:1", T::init_failed},
        std::tuple{"StretchAtDetectionRecovers", "--fault stretch:1", T::init_failed},
        std::tuple{"BusyAtDetectionRecovers", "--fault busy:1", T::init_failed},
        std::tuple{"NackAtReadingRecovers", "--fault nack@0xF7:1", T::read_failed},
        std::tuple{"StretchAtReadingRecovers", "--fault stretch@0xF7:1", T::read_failed},
        std::tuple{"BusyAtReadingRecovers", "--fault busy@0xF7:1", T::read_failed}}) {
    // With recovers_from set, neither the order of other texts nor the gaps between them are
    // checked, so steps and then stay empty. The minimum of 2 is the message and one report.
    t.push_back(EndToEnd{.name = name,
                         .args = args,
                         .seconds = 20.0,
                         .steps = {},
                         .then = {},
                         .min_texts = 2,
                         .max_texts = 1000,
                         .recovers_from = message});
  }
  return t;
}

// Gives the exact bytes of the fixed texts. A report depends on the measured values, so it yields
// an empty string here and the checker puts in the report it was handed.
const char *text_bytes(Text t) {
  switch (t) {
    case Text::init_failed:
      // 29 bytes with the line feed, the number used in kInitFailedSent; a change of this text has
      // to be carried over there.
      return "BMP280 initialization failed\n";
    case Text::found_bme280:
      return "BMP280: found BME280\n";
    case Text::found_bmp280:
      return "BMP280: found BMP280\n";
    case Text::read_failed:
      // 36 bytes with the line feed, the number used in kReadFailedSent.
      return "Temperature/pressure reading failed\n";
    case Text::report:
      return "";
  }
  return "";
}

}  // namespace

// Labels for failure messages only; the comparison uses text_bytes.
const char *text_name(Text t) {
  switch (t) {
    case Text::init_failed:
      return "init_failed";
    case Text::found_bme280:
      return "found_bme280";
    case Text::found_bmp280:
      return "found_bmp280";
    case Text::read_failed:
      return "read_failed";
    case Text::report:
      return "report";
  }
  return "?";
}

// The table is built on the first call and not changed afterwards, so references to its rows stay
// valid between calls.
const std::vector<EndToEnd> &end_to_end_table() {
  static const std::vector<EndToEnd> table = make_table();
  return table;
}

// Turns a row's argument string into a scenario through the command-line parser, with the target
// chosen by the runner. A parse error is recorded as a test failure, but the function still
// returns a default scenario, since a fatal assertion cannot be used in a function that returns a
// value.
scenario::Scenario row_scenario(const EndToEnd &row, Runner runner) {
  std::istringstream in(row.args);
  std::vector<std::string> words;
  // Splits at white space only, so an argument in the table cannot contain a space or rely on
  // quotes.
  for (std::string w; in >> w;) {
    words.push_back(w);
  }
  std::string error;
  const auto cl = scenario::parse_command_line(
      words, runner == Runner::host ? scenario::Target::host : scenario::Target::board, nullptr,
      error);
  EXPECT_TRUE(cl.has_value()) << row.name << ": " << error;
  return cl ? cl->scenario : scenario::Scenario{};
}

std::string report_text(float pascal, float celsius, sim::Chip chip, float humidity) {
  char buf[160];
  // Both conditions are needed for the humidity line: the board must report humidity and the chip
  // must be a BME280.
  if (BOARD_REPORTS_HUMIDITY && chip == sim::Chip::bme280) {
    std::snprintf(
        buf, sizeof buf, "Pressure: %.2f Pa\r\nTemperature: %.2f C\r\nHumidity: %.2f %%RH\r\n\r\n",
        static_cast<double>(pascal), static_cast<double>(celsius), static_cast<double>(humidity));
  } else {
    // For 100500.00 Pa and 21.25 C this makes lines of 24 and 22 characters and the empty one of
    // 2, together the 48 of kReportChars.
    std::snprintf(buf, sizeof buf, "Pressure: %.2f Pa\r\nTemperature: %.2f C\r\n\r\n",
                  static_cast<double>(pascal), static_cast<double>(celsius));
  }
  return buf;
}

// Works out the report from raw readings with the reference compensation instead of the driver's.
// The temperature has to come first, because it fills in fine, which the pressure and humidity
// formulas take as input.
std::string expected_report(const sim::Calibration &cal, sim::Chip chip, int32_t adc_t,
                            int32_t adc_p, int32_t adc_h) {
  int32_t fine = 0;
  const int32_t centi = sim::ref::compensate_temperature(cal, adc_t, &fine);
  const uint32_t q24_8 = sim::ref::compensate_pressure(cal, adc_p, fine);
  const uint32_t q22_10 = sim::ref::compensate_humidity(cal, adc_h, fine);
  // The fixed-point results are scaled to units: 2125 becomes 21.25 C, and pressure is divided by
  // 256. The conversion to float comes before the division and can round: 100500 Pa is 25728000 in
  // 1/256 steps, above 2^24, where a float no longer holds every integer. Calculating in double
  // could therefore change a printed digit.
  return report_text(static_cast<float>(q24_8) / 256.0f, static_cast<float>(centi) / 100.0f, chip,
                     static_cast<float>(q22_10) / 1024.0f);
}

// Uses the raw values the model holds at the time of the call, so it has to be called while they
// are still those of the reading in question.
std::string expected_report(const sim::Bmp280Model &model) {
  return expected_report(model.calibration(), model.chip(), model.raw_temperature(),
                         model.raw_pressure(), model.raw_humidity());
}

// Copies the registers by value, so a snapshot taken before a reset can still be compared once the
// model has changed.
Registers registers_of(const sim::Bmp280Model &model) {
  Registers r{};
  for (std::size_t i = 0; i < r.size(); ++i) {
    r[i] = model.reg(static_cast<uint8_t>(i));
  }
  return r;
}

void expect_power_on_state(const Registers &before, const Registers &after, sim::Chip chip) {
  // Without this check the test would prove nothing: a sensor that was never configured also shows
  // 0x00 afterwards.
  EXPECT_NE(before[0xF4], 0x00) << "ctrl_meas: the firmware had not configured the sensor";
  EXPECT_EQ(after[0xF4], 0x00) << "ctrl_meas: sleep, no oversampling";
  EXPECT_EQ(after[0xF5], 0x00) << "config";
  const bool bme = chip == sim::Chip::bme280;
  if (bme) {
    EXPECT_NE(before[0xF2], 0x00) << "ctrl_hum: the firmware had not configured it";
    EXPECT_EQ(after[0xF2], 0x00) << "ctrl_hum";
  }
  // Pressure and temperature 0x80000, humidity 0x8000.
  const std::vector<uint8_t> results(after.begin() + 0xF7, after.begin() + (bme ? 0xFF : 0xFD));
  // A 20-bit result lies in three bytes, high bits first, so 0x80000 reads 0x80, 0x00, 0x00; the
  // 16-bit humidity takes two. A BME280 is compared over all 8 bytes, 0xF7 to 0xFE, a BMP280 over
  // the first 6, up to 0xFC.
  const std::vector<uint8_t> reset{0x80, 0x00, 0x00, 0x80, 0x00, 0x00, 0x80, 0x00};
  EXPECT_EQ(results, std::vector<uint8_t>(reset.begin(), reset.begin() + (bme ? 8 : 6)));
  EXPECT_EQ(after[0xD0], before[0xD0]) << "chip id";
  // Calibration must come through unchanged, so it is compared with the earlier snapshot and not
  // with fixed values.
  for (unsigned reg = 0x88; reg <= 0xA1; ++reg) {
    EXPECT_EQ(after[reg], before[reg]) << "calibration at " << std::hex << reg;
  }
  for (unsigned reg = 0xE1; reg <= 0xE7; ++reg) {
    EXPECT_EQ(after[reg], before[reg]) << "calibration at " << std::hex << reg;
  }
}

// Judges the texts of one run against its row. The text count and the sending times are checked
// for every row; after that a recovery row is searched for its message and a later report, while
// other rows are compared text by text with their steps and windows. The caller supplies the exact
// report expected, and the same one is used for every report in the run.
void check_end_to_end(const EndToEnd &row, const std::vector<SentText> &sent,
                      const std::string &report, Runner runner) {
  std::string all;
  for (const SentText &s : sent) {
    all += s.bytes;
  }
  // Attaches the whole output to any failure reported below, so a wrong text can be seen in its
  // context.
  SCOPED_TRACE(std::string("sent:\n") + all);
  EXPECT_GE(sent.size(), row.min_texts);
  EXPECT_LE(sent.size(), row.max_texts);
  const auto want = [&report](Text t) { return t == Text::report ? report : text_bytes(t); };
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // Every text goes out in one piece: 10 bit times per character at the console's rate.
    EXPECT_NEAR(sent[i].end_ms - sent[i].start_ms, frames_ms(sent[i].bytes.size()), 0.1)
        << "text " << i;
  }
  if (row.recovers_from) {
    const std::string message = want(*row.recovers_from);
    // sent.size() serves as "not found". The loop condition stops at the first match, so a later
    // repeat of the message does not move the index.
    std::size_t failed = sent.size();
    for (std::size_t i = 0; i < sent.size() && failed == sent.size(); ++i) {
      failed = sent[i].bytes == message ? i : failed;
    }
    ASSERT_LT(failed, sent.size()) << "no \"" << message << "\"";
    bool report_after = false;
    // Starts after the message, because a report sent before the fault is no proof of recovery.
    for (std::size_t i = failed + 1; i < sent.size(); ++i) {
      report_after = report_after || sent[i].bytes == report;
    }
    EXPECT_TRUE(report_after) << "no report after the message";
    // Has to leave here: recovery rows have no steps, so the loop below would reject their first
    // text as unexpected.
    return;
  }
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // Texts beyond the listed steps are all held to then; without one the pointer is null and the
    // text is one too many.
    const Step *step = i < row.steps.size() ? &row.steps[i] : (row.then ? &*row.then : nullptr);
    if (step == nullptr) {
      ADD_FAILURE() << "text " << i << " beyond the expected ones: " << sent[i].bytes;
      break;
    }
    EXPECT_EQ(sent[i].bytes, want(step->text))
        << "text " << i << " (" << text_name(step->text) << ")";
    // The first text has no predecessor, so its content is checked but a gap cannot be calculated;
    // going on would read sent[i - 1] out of range.
    if (step->from != From::run_start && i == 0) {
      continue;
    }
    // The reference point decides whether the previous text's sending time counts. After a 29-byte
    // message and a 2000 ms pause the gap is about 2030 ms from its start, but 2000 ms from its
    // end.
    const double at = step->from == From::run_start        ? sent[i].start_ms
                      : step->from == From::previous_start ? sent[i].start_ms - sent[i - 1].start_ms
                                                           : sent[i].start_ms - sent[i - 1].end_ms;
    const Window w = runner == Runner::host ? step->host : step->board;
    EXPECT_GE(at, w.lo_ms) << "text " << i << " (" << text_name(step->text) << ")";
    EXPECT_LE(at, w.hi_ms) << "text " << i << " (" << text_name(step->text) << ")";
  }
  // The loop visits only texts that were sent, so steps missing at the end of the run show up
  // here.
  EXPECT_GE(sent.size(), row.steps.size()) << "fewer texts than the steps";
}

}  // namespace test_support
