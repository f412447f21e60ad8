// The fault matrix on the real image: each fault kind at every transaction of a BME280's and a
// BMP280's bmp280_init and of the first two readings, with a sample of hold times for the
// stretch and the held bus. Each run must end in reports again, after exactly the failure
// messages the transaction's role and the firmware's time-outs and retry period give.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bmp280_model.h"
#include "board.h"
#include "board_texts.h"
#include "board_scenario.h"
#include "scenario.h"
#include "serial_texts.h"

namespace {

using emu::Board;

const char kInitFailed[] = "BMP280 initialization failed\n";
const char kReadFailed[] = "Temperature/pressure reading failed\n";

// The firmware's timing, as its driver and HAL define it.
constexpr double kReadTimeoutMs = 5000;    // a register read (HAL_I2C_Mem_Read time-out)
constexpr double kWriteTimeoutMs = 10000;  // a register write
constexpr double kBusyWaitMs = 25;         // the wait for a free bus before a START
constexpr double kRetryPeriodMs = 2060;    // message, 2000 ms pause, a retry failing at the START

bool image_present() {
  struct stat st {};
  return stat(FW_IMAGE, &st) == 0;
}

enum class Role : uint8_t { init_read, init_write, status_poll, measurement };

const char *role_name(Role r) {
  switch (r) {
    case Role::init_read:
      return "init read";
    case Role::init_write:
      return "init write";
    case Role::status_poll:
      return "status poll";
    case Role::measurement:
      return "measurement read";
  }
  return "?";
}

// A board running the image with the faults of a command line's --fault rules.
std::unique_ptr<Board> boot(emu::ChipKind chip, const std::vector<std::string> &rules) {
  scenario::Scenario sc;
  sc.chip = chip;
  for (const std::string &rule : rules) {
    std::string error;
    EXPECT_TRUE(scenario::parse_fault(rule, scenario::Target::board, sc, error)) << error;
  }
  emu::Options opt = emu::board_options(sc, {});
  opt.image = FW_IMAGE;
  auto b = std::make_unique<Board>(opt);
  std::string error;
  EXPECT_TRUE(b->power_on(error)) << error;
  return b;
}

std::vector<test_support::SentText> texts(const Board &b) {
  return emu_test::sent_texts(b);
}

size_t reports_in(const std::vector<test_support::SentText> &t) {
  size_t n = 0;
  for (const auto &x : t) n += x.bytes.rfind("Pressure: ", 0) == 0 ? 1U : 0U;
  return n;
}

// The roles of the transactions up to the second report of a fault-free run, from the sensor's
// own log: what the matrix walks through.
std::vector<Role> roles(emu::ChipKind chip, std::vector<bool> *writes = nullptr) {
  auto b = boot(chip, {});
  while (reports_in(texts(*b)) < 2 && emu::to_ms(b->context().now) < 5000) {
    b->run(emu::kQuantaPerMs * 50);
  }
  std::vector<Role> r;
  bool measuring = false;
  for (const sim::Transaction &t : b->sensor_wire()->transactions()) {
    if (writes != nullptr) writes->push_back(!t.read);
    measuring = measuring || (t.read && t.reg == 0xF7);
    if (measuring) {
      r.push_back(Role::measurement);
    } else if (t.read && t.reg == 0xF3) {
      r.push_back(Role::status_poll);
    } else {
      r.push_back(t.read ? Role::init_read : Role::init_write);
    }
  }
  return r;
}

// How a kind of fault makes a driver call fail.
enum class Outcome : uint8_t {
  at_once,        // NACK, bus error, lost arbitration: the call fails at once (a status read is
                  // retried inside bmp280_init's poll, so it costs nothing there)
  after_release,  // a slave stuck mid-byte: the call fails, and so does a status read, since
                  // freeing the bus outlasts the poll's bound
  stretch,        // SCL held for hold_ms: fails after the read or write time-out if longer
  busy,           // SDA held for hold_ms: fails after the wait for a free bus
};

struct MatrixRow {
  const char *name;
  emu::ChipKind chip;
  const char *kind;  // as --fault writes it
  Outcome outcome;
  uint32_t hold_ms;          // stretch and held bus
  bool writes_only = false;  // the kind strikes a write's data byte: only writes are tried
};

std::string rule_text(const MatrixRow &row, size_t k) {
  std::string r = std::string(row.kind) + ":" + std::to_string(k);
  if (row.outcome == Outcome::stretch || row.outcome == Outcome::busy) {
    r += ":" + std::to_string(row.hold_ms);
  }
  return r;
}

// How many failure messages a fault at a transaction of this role gives: the first attempt
// fails as the outcome says (a stretch shorter than the time-out only delays the call, a held
// bus that a status read finds free again within the poll's bound costs nothing), and every
// retry that starts while the line is still held fails at its START as well.
unsigned expected_failures(const MatrixRow &row, Role role) {
  double first = 0;  // when the first failure comes, from the fault's start
  switch (row.outcome) {
    case Outcome::at_once:
      return role == Role::status_poll ? 0U : 1U;
    case Outcome::after_release:
      return 1;
    case Outcome::stretch: {
      const double timeout = role == Role::init_write ? kWriteTimeoutMs : kReadTimeoutMs;
      if (row.hold_ms <= timeout) return 0;
      first = timeout;
      break;
    }
    case Outcome::busy:
      if (role == Role::status_poll && row.hold_ms < kBusyWaitMs) return 0;
      first = kBusyWaitMs;
      break;
  }
  unsigned n = 1;
  while (first + n * kRetryPeriodMs < row.hold_ms) ++n;
  return n;
}

class FaultMatrix : public ::testing::TestWithParam<MatrixRow> {};

TEST_P(FaultMatrix, EveryTransactionRecoversAfterItsFailureMessages) {
  ASSERT_TRUE(image_present()) << "the firmware image " FW_IMAGE " is missing (make arm)";
  const MatrixRow &row = GetParam();
  std::vector<bool> is_write;
  const std::vector<Role> role = roles(row.chip, &is_write);
  ASSERT_GT(role.size(), 10U) << "the fault-free run did not reach its second report";
  for (size_t k = 1; k <= role.size(); ++k) {
    const Role r = role[k - 1];
    if (row.writes_only && !is_write[k - 1]) continue;
    SCOPED_TRACE("--fault " + rule_text(row, k) + ", a " + role_name(r));
    auto b = boot(row.chip, {rule_text(row, k)});
    const unsigned want = expected_failures(row, r);
    // Long enough for every failure, its retry and two reports after it.
    const double run_ms = 3000.0 + row.hold_ms + kRetryPeriodMs * (want + 1);
    b->run(static_cast<emu::Time>(run_ms * emu::kQuantaPerMs));
    ASSERT_EQ(b->stop_fault(), nullptr) << b->summary();
    const auto t = texts(*b);
    unsigned init_failed = 0, read_failed = 0;
    size_t last_failure = 0;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i].bytes == kInitFailed) ++init_failed;
      if (t[i].bytes == kReadFailed) ++read_failed;
      if (t[i].bytes == kInitFailed || t[i].bytes == kReadFailed) last_failure = i + 1;
    }
    const bool in_init = r != Role::measurement;
    EXPECT_EQ(in_init ? init_failed : read_failed, want) << b->output();
    EXPECT_EQ(in_init ? read_failed : init_failed, 0U) << b->output();
    std::vector<test_support::SentText> after(t.begin() + static_cast<std::ptrdiff_t>(last_failure),
                                              t.end());
    EXPECT_GE(reports_in(after), 2U) << "no recovery:\n" << b->output();
    if (::testing::Test::HasFailure()) return;  // one transaction's story is enough to read
  }
}

// Absent for the first K transactions: each attempt fails at its first transaction.
class AbsentSensor : public ::testing::TestWithParam<emu::ChipKind> {};
TEST_P(AbsentSensor, KFailedDetectionsThenReports) {
  ASSERT_TRUE(image_present()) << "the firmware image " FW_IMAGE " is missing (make arm)";
  for (uint32_t k = 1; k <= 4; ++k) {
    SCOPED_TRACE("absent for " + std::to_string(k) + " transactions");
    auto b = boot(GetParam(), {"absent:" + std::to_string(k)});
    b->run(static_cast<emu::Time>((2500.0 * k + 2000.0) * emu::kQuantaPerMs));
    ASSERT_EQ(b->stop_fault(), nullptr) << b->summary();
    const auto t = texts(*b);
    ASSERT_GT(t.size(), k + 2) << b->output();
    for (size_t i = 0; i < k; ++i) EXPECT_EQ(t[i].bytes, kInitFailed) << b->output();
    EXPECT_EQ(t[k].bytes.rfind("BMP280: found ", 0), 0U) << b->output();
    EXPECT_GE(reports_in(t), 2U) << b->output();
  }
}
INSTANTIATE_TEST_SUITE_P(Chips, AbsentSensor,
                         ::testing::Values(emu::ChipKind::bme280, emu::ChipKind::bmp280),
                         [](const ::testing::TestParamInfo<emu::ChipKind> &i) {
                           return std::string(i.param == emu::ChipKind::bme280 ? "BME280"
                                                                               : "BMP280");
                         });

using emu::ChipKind;
const MatrixRow kMatrix[] = {
    {"BME280_nack", ChipKind::bme280, "nack", Outcome::at_once, 0},
    {"BMP280_nack", ChipKind::bmp280, "nack", Outcome::at_once, 0},
    {"BME280_berr", ChipKind::bme280, "berr", Outcome::at_once, 0},
    {"BMP280_berr", ChipKind::bmp280, "berr", Outcome::at_once, 0},
    {"BME280_arlo", ChipKind::bme280, "arlo", Outcome::at_once, 0},
    {"BMP280_arlo", ChipKind::bmp280, "arlo", Outcome::at_once, 0},
    {"BME280_nack_reg", ChipKind::bme280, "nack-reg", Outcome::at_once, 0},
    {"BMP280_nack_reg", ChipKind::bmp280, "nack-reg", Outcome::at_once, 0},
    {"BME280_nack_data", ChipKind::bme280, "nack-data", Outcome::at_once, 0, true},
    {"BMP280_nack_data", ChipKind::bmp280, "nack-data", Outcome::at_once, 0, true},
    {"BME280_stuck", ChipKind::bme280, "stuck", Outcome::after_release, 0},
    {"BMP280_stuck", ChipKind::bmp280, "stuck", Outcome::after_release, 0},
    {"BME280_stretch_100ms", ChipKind::bme280, "stretch", Outcome::stretch, 100},
    {"BMP280_stretch_100ms", ChipKind::bmp280, "stretch", Outcome::stretch, 100},
    {"BME280_stretch_6s", ChipKind::bme280, "stretch", Outcome::stretch, 6000},
    {"BMP280_stretch_6s", ChipKind::bmp280, "stretch", Outcome::stretch, 6000},
    {"BME280_stretch_12s", ChipKind::bme280, "stretch", Outcome::stretch, 12000},
    {"BMP280_stretch_12s", ChipKind::bmp280, "stretch", Outcome::stretch, 12000},
    {"BME280_busy_5ms", ChipKind::bme280, "busy", Outcome::busy, 5},
    {"BMP280_busy_5ms", ChipKind::bmp280, "busy", Outcome::busy, 5},
    {"BME280_busy_2s", ChipKind::bme280, "busy", Outcome::busy, 2000},
    {"BMP280_busy_2s", ChipKind::bmp280, "busy", Outcome::busy, 2000},
    {"BME280_busy_6s", ChipKind::bme280, "busy", Outcome::busy, 6000},
    {"BMP280_busy_6s", ChipKind::bmp280, "busy", Outcome::busy, 6000},
};
INSTANTIATE_TEST_SUITE_P(Kinds, FaultMatrix, ::testing::ValuesIn(kMatrix),
                         [](const ::testing::TestParamInfo<MatrixRow> &i) {
                           return std::string(i.param.name);
                         });

// Two faults on consecutive transactions, for every ordered pair of the kinds that end a transfer
// early, at every transaction of a BME280's start-up and first readings: the second fault lands
// on the retry or inside the recovery from the first. The run must end in reports, with no more
// failure messages than the two faults give one by one, and with no warning that neither fault
// raises alone (the emulator must not blame the firmware's recovery for the second fault).
struct PairRow {
  const char *name;
  const char *first;  // every kind is paired with each of kEarlyEnders as the second
};
const char *const kEarlyEnders[] = {"nack", "nack-reg", "nack-data", "stuck", "berr", "arlo"};
const MatrixRow *row_of(const char *kind) {
  static const MatrixRow rows[] = {
      {"nack", ChipKind::bme280, "nack", Outcome::at_once, 0},
      {"nack-reg", ChipKind::bme280, "nack-reg", Outcome::at_once, 0},
      {"nack-data", ChipKind::bme280, "nack-data", Outcome::at_once, 0, true},
      {"stuck", ChipKind::bme280, "stuck", Outcome::after_release, 0},
      {"berr", ChipKind::bme280, "berr", Outcome::at_once, 0},
      {"arlo", ChipKind::bme280, "arlo", Outcome::at_once, 0},
  };
  for (const MatrixRow &r : rows) {
    if (std::string(r.kind) == kind) return &r;
  }
  return nullptr;
}

struct Outcomes {
  unsigned failures = 0;
  std::vector<std::string> warnings;
};

Outcomes run_with(const std::vector<std::string> &rules, double run_ms, size_t *reports_after) {
  auto b = boot(ChipKind::bme280, rules);
  b->run(static_cast<emu::Time>(run_ms * emu::kQuantaPerMs));
  EXPECT_EQ(b->stop_fault(), nullptr) << b->summary();
  const auto t = texts(*b);
  Outcomes o;
  size_t last_failure = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].bytes == kInitFailed || t[i].bytes == kReadFailed) {
      ++o.failures;
      last_failure = i + 1;
    }
  }
  if (reports_after != nullptr) {
    const std::vector<test_support::SentText> after(
        t.begin() + static_cast<std::ptrdiff_t>(last_failure), t.end());
    *reports_after = reports_in(after);
  }
  o.warnings = b->context().warnings;
  return o;
}

// A fault's run on its own, once for all the pairs it is part of.
const Outcomes &alone(const std::string &rule, double run_ms) {
  static std::map<std::string, Outcomes> runs;
  const auto it = runs.find(rule);
  if (it != runs.end()) return it->second;
  return runs.emplace(rule, run_with({rule}, run_ms, nullptr)).first->second;
}

class FaultPairs : public ::testing::TestWithParam<PairRow> {};

TEST_P(FaultPairs, ConsecutiveFaultsRecoverWithoutNewWarnings) {
  ASSERT_TRUE(image_present()) << "the firmware image " FW_IMAGE " is missing (make arm)";
  if (FW_SANITIZED) {
    // 36 pairs at every transaction take minutes under the sanitizers and run no code the
    // single-fault matrix above does not run there too.
    GTEST_SKIP() << "runs in the host tree; under the sanitizers the fault matrix covers its code";
  }
  const MatrixRow *first = row_of(GetParam().first);
  ASSERT_NE(first, nullptr);
  std::vector<bool> is_write;
  const std::vector<Role> role = roles(ChipKind::bme280, &is_write);
  ASSERT_GT(role.size(), 10U) << "the fault-free run did not reach its second report";
  const double run_ms = 3000.0 + kRetryPeriodMs * 3;
  for (const char *second_kind : kEarlyEnders) {
    const MatrixRow *second = row_of(second_kind);
    for (size_t k = 1; k < role.size(); ++k) {
      if ((first->writes_only && !is_write[k - 1]) || (second->writes_only && !is_write[k])) {
        continue;
      }
      const std::string a = rule_text(*first, k), b = rule_text(*second, k + 1);
      SCOPED_TRACE("--fault " + a + " --fault " + b);
      const Outcomes &alone_a = alone(a, run_ms);
      const Outcomes &alone_b = alone(b, run_ms);
      size_t reports = 0;
      const Outcomes both = run_with({a, b}, run_ms, &reports);
      EXPECT_LE(both.failures,
                expected_failures(*first, role[k - 1]) + expected_failures(*second, role[k]) + 1U);
      EXPECT_GE(reports, 2U) << "no recovery";
      for (const std::string &w : both.warnings) {
        const auto in = [&w](const Outcomes &o) {
          return std::find(o.warnings.begin(), o.warnings.end(), w) != o.warnings.end();
        };
        EXPECT_TRUE(in(alone_a) || in(alone_b)) << "a warning neither fault raises alone: " << w;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

const PairRow kPairs[] = {{"nack", "nack"},   {"nack_reg", "nack-reg"}, {"nack_data", "nack-data"},
                          {"stuck", "stuck"}, {"berr", "berr"},         {"arlo", "arlo"}};
INSTANTIATE_TEST_SUITE_P(FirstKinds, FaultPairs, ::testing::ValuesIn(kPairs),
                         [](const ::testing::TestParamInfo<PairRow> &i) {
                           return std::string(i.param.name);
                         });

// Every kind the command line offers that counts transactions has rows here (absent has its own
// test above; hse-dead and usart-stuck stop the output for good and are tested with the board).
TEST(FaultMatrixTable, CoversEveryTransactionKindOfTheCommandLine) {
  const std::string help = scenario::options_help(scenario::Target::board);
  std::vector<std::string> kinds;
  size_t pos = 0;
  while (pos < help.size()) {
    const size_t end = help.find('\n', pos);
    const std::string line = help.substr(pos, end - pos);
    pos = end == std::string::npos ? help.size() : end + 1;
    // "      nack[@REG]:K      ..." or "      berr:K, arlo:K    ...": six spaces, then forms.
    if (line.size() < 7 || line.compare(0, 6, "      ") != 0 || line[6] == ' ') continue;
    const std::string forms = line.substr(6, line.find("  ", 6) - 6);
    size_t f = 0;
    while (f < forms.size()) {
      size_t comma = forms.find(", ", f);
      const std::string form = forms.substr(f, comma == std::string::npos ? comma : comma - f);
      f = comma == std::string::npos ? forms.size() : comma + 2;
      if (form.find(":K") == std::string::npos) continue;  // board faults take no count
      kinds.push_back(form.substr(0, form.find_first_of("[:")));
    }
  }
  ASSERT_GE(kinds.size(), 4U) << "no fault forms found in:\n" << help;
  for (const std::string &kind : kinds) {
    if (kind == "absent") continue;
    size_t rows = 0;
    for (const MatrixRow &row : kMatrix) rows += kind == row.kind ? 1U : 0U;
    EXPECT_GE(rows, 2U) << "--fault " << kind << " has no rows for both chips in the matrix";
  }
}

}  // namespace
