// The real image against bus faults that only a working recovery gets past: a slave stuck in the
// middle of a byte, a bus error, a lost arbitration. Each ends in the firmware's failure message
// and then in reports again, byte for byte; images whose recovery leaves out the SCL pulses, the
// software reset or the open drain do not get past them, and images whose reads end in the wrong
// order report nothing right. And the sensor counts transactions as the bus does, so a fault set
// for transaction K lands on transaction K.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bmp280_model.h"
#include "board.h"
#include "board_texts.h"
#include "image_functions.h"
#include "board_config.h"
#include "board_scenario.h"
#include "cadence.h"
#include "compensation_reference.h"
#include "end_to_end.h"
#include "scenario.h"
#include "serial_texts.h"

namespace {

using emu::Board;
using Kind = scenario::SensorFault::Kind;
using emu::kQuantaPerSecond;

const char kInitFailed[] = "BMP280 initialization failed\n";
const char kReadFailed[] = "Temperature/pressure reading failed\n";
const char kFound[] = "BMP280: found BME280\n";
constexpr int32_t kAdcT = 519888, kAdcP = 415148, kAdcH = 0x6677;

std::string image_path(const std::string &variant) {
  return variant.empty() ? std::string(FW_IMAGE) : std::string(FW_IMAGE) + "-recovery-" + variant;
}

bool present(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// The report for the raw values every run here presents, from the reference compensation.
std::string expected_report() {
  return test_support::expected_report(sim::example_calibration(), sim::Chip::bme280, kAdcT, kAdcP,
                                       kAdcH);
}

// A fault at transaction k, as --fault KIND:k gives it.
struct Fault {
  Kind kind;
  uint32_t transaction;
  uint32_t hold_ms = 6000;  // stretch and busy
};

// The serial output cut into the texts the firmware sent.
std::vector<std::string> messages(const Board &b) {
  std::vector<std::string> m;
  for (const test_support::SentText &t : emu_test::sent_texts(b)) {
    m.push_back(t.bytes);
  }
  return m;
}

std::unique_ptr<Board> run(const std::string &variant, const std::vector<Fault> &faults,
                           double seconds) {
  scenario::Scenario sc;
  for (const Fault &f : faults) {
    scenario::SensorFault sf;
    sf.kind = f.kind;
    sf.k = f.transaction;
    sf.hold_ms = f.hold_ms;
    sc.sensor_faults.push_back(sf);
  }
  emu::Options opt = emu::board_options(sc, {});
  opt.image = image_path(variant);
  auto b = std::make_unique<Board>(opt);
  std::string error;
  EXPECT_TRUE(b->power_on(error)) << error;
  b->sensor()->set_calibration(sim::example_calibration());
  b->sensor()->set_raw(kAdcT, kAdcP, kAdcH);
  b->run(static_cast<emu::Time>(seconds * static_cast<double>(kQuantaPerSecond)));
  return b;
}

#define REQUIRE(path)                                                                        \
  ASSERT_TRUE(present(path)) << "the image " << (path)                                       \
                             << " is missing: build the ARM tree first (make arm, or cmake " \
                                "--preset arm && cmake --build build/arm)"

bool warned(const Board &b, const std::string &text) {
  for (const std::string &w : b.context().warnings) {
    if (w.find(text) != std::string::npos) return true;
  }
  return false;
}

bool on_the_wire(const Board &b, const std::string &event) {
  for (const emu::BusTransaction &t : b.i2c().transactions()) {
    for (const std::string &e : t.events) {
      if (e == event) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// The image recovers: one failure message, then the reports as without the fault.

struct FaultCase {
  const char *name;
  Fault fault;
  const char *failure;  // the one failure message
  const char *wire;     // what the bus shows of the fault; nullptr: nothing of its own
};

class ImageRecovers : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ImageRecovers, OneFailureMessageThenReportsByteExact) {
  REQUIRE(image_path(""));
  const FaultCase c = GetParam();
  const auto b = run("", {c.fault}, test_support::cycles_ms(8000) / 1000);
  ASSERT_EQ(b->stop_fault(), nullptr) << b->summary();
  const std::vector<std::string> m = messages(*b);
  const std::string report = expected_report();
  ASSERT_GE(m.size(), 6U) << b->output();
  size_t failures = 0, reports = 0;
  bool found = false, failed_before = false;
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i] == c.failure) {
      ++failures;
      failed_before = true;
      continue;
    }
    if (m[i] == kFound) {
      EXPECT_FALSE(found) << "announced twice";
      found = true;
      continue;
    }
    EXPECT_EQ(m[i], report) << "message " << i;
    reports += m[i] == report ? 1U : 0U;
  }
  EXPECT_EQ(failures, 1U) << b->output();
  EXPECT_TRUE(failed_before);
  EXPECT_TRUE(found);
  EXPECT_GE(reports, 4U);
  // After the failure the reports come back.
  EXPECT_EQ(m.back(), report);
  if (c.wire != nullptr) {
    EXPECT_TRUE(on_the_wire(*b, c.wire)) << b->summary();
  }
  EXPECT_EQ(b->sensor_wire()->transaction_count(), b->i2c().transactions().size());
  EXPECT_EQ(b->i2c().anomalies(), 0U) << b->summary();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ImageRecovers,
    ::testing::Values(
        FaultCase{"stuck_at_detection", {Kind::stuck, 1}, kInitFailed, nullptr},
        FaultCase{"stuck_in_a_reading", {Kind::stuck, 30}, kReadFailed, nullptr},
        FaultCase{"bus_error_at_detection", {Kind::berr, 1}, kInitFailed, "BERR"},
        FaultCase{"bus_error_in_a_reading", {Kind::berr, 30}, kReadFailed, "BERR"},
        FaultCase{"arbitration_lost_at_detection", {Kind::arlo, 1}, kInitFailed, "ARLO"},
        FaultCase{"arbitration_lost_in_a_reading", {Kind::arlo, 30}, kReadFailed, "ARLO"},
        FaultCase{"register_byte_refused_at_detection", {Kind::nack_reg, 1}, kInitFailed, "0xD0-"},
        FaultCase{"register_byte_refused_in_a_reading", {Kind::nack_reg, 30}, kReadFailed, nullptr},
        FaultCase{
            "data_byte_refused_at_the_soft_reset", {Kind::nack_data, 1}, kInitFailed, "0xB6-"}),
    [](const ::testing::TestParamInfo<FaultCase> &i) { return std::string(i.param.name); });

// The stuck slave is freed by the recovery and nothing else: the first transaction after it is
// complete, and the recovery's clocks and STOP are on the wire record.
TEST(ImageRecovers, StuckSlaveIsFreedByTheClocksAndTheStop) {
  REQUIRE(image_path(""));
  const auto b = run("", {{Kind::stuck, 1}}, 3.0);
  const auto &seen = b->sensor_wire()->transactions();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().reg, 0xD0) << "the chip identity is read first, after the recovery";
  EXPECT_TRUE(seen.front().acked);
  EXPECT_EQ(seen.front().readout, std::vector<uint8_t>{0x60});
  EXPECT_FALSE(b->sensor_wire()->mid_byte());
}

// ---------------------------------------------------------------------------------------------
// Images whose recovery leaves out a step do not get past the fault.

struct VariantCase {
  const char *variant;
  Fault fault;
  const char *failure;
  // Failure messages before the first report; 0: no report at all in the run.
  size_t failures_before_report;
  const char *warning;  // nullptr: none expected
};

class RecoveryStep : public ::testing::TestWithParam<VariantCase> {};

TEST_P(RecoveryStep, IsNeeded) {
  const VariantCase c = GetParam();
  REQUIRE(image_path(c.variant));
  const auto b = run(c.variant, {c.fault}, 12.0);
  ASSERT_EQ(b->stop_fault(), nullptr) << b->summary();
  const std::vector<std::string> m = messages(*b);
  size_t failures = 0;
  size_t first_report = m.size();
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i].rfind("Pressure:", 0) == 0) {
      first_report = i;
      break;
    }
    failures += m[i] == c.failure ? 1U : 0U;
  }
  if (c.failures_before_report == 0) {
    EXPECT_EQ(first_report, m.size()) << "a report came:\n" << b->output();
    EXPECT_GE(failures, 5U) << b->output();
  } else {
    ASSERT_LT(first_report, m.size()) << b->output();
    EXPECT_EQ(failures, c.failures_before_report) << b->output();
    EXPECT_EQ(m[first_report], expected_report());
  }
  if (c.warning != nullptr) {
    EXPECT_TRUE(warned(*b, c.warning)) << b->summary();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Variants, RecoveryStep,
    ::testing::Values(
        // Without the pulses only the STOP sequence's own falling SCL edge moves the stuck slave
        // on: one bit per failed attempt, eight attempts (16 s) instead of one.
        VariantCase{"no_clocks", {Kind::stuck, 1}, kInitFailed, 0, nullptr},
        // Without SWRST the BUSY flag the bit-banging locked stays set: nothing gets through,
        // whatever the fault was.
        VariantCase{"no_swrst", {Kind::stuck, 1}, kInitFailed, 0, nullptr},
        VariantCase{"no_swrst", {Kind::berr, 1}, kInitFailed, 0, nullptr},
        VariantCase{"no_swrst", {Kind::arlo, 30}, kReadFailed, 0, nullptr},
        // Push-pull pins fight the slave that pulls SDA low.
        VariantCase{"push_pull", {Kind::stuck, 1}, kInitFailed, 0, "drive contention"},
        VariantCase{"push_pull", {Kind::stuck, 30}, kReadFailed, 0, "drive contention"},
        // Faults that leave no slave stuck need neither the pulses nor the open drain.
        VariantCase{"no_clocks", {Kind::berr, 1}, kInitFailed, 1, nullptr},
        VariantCase{"push_pull", {Kind::arlo, 1}, kInitFailed, 1, nullptr}),
    [](const ::testing::TestParamInfo<VariantCase> &i) {
      return std::string(i.param.variant) + "_" +
             (i.param.fault.kind == Kind::stuck  ? "stuck"
              : i.param.fault.kind == Kind::berr ? "berr"
                                                 : "arlo") +
             std::to_string(i.param.fault.transaction);
    });

// Given the time, the image without the pulses gets there too, one bit per attempt: the eight
// zero bits the stuck slave had left take eight failed attempts.
TEST(RecoveryStep, WithoutThePulsesEachAttemptClocksOneBit) {
  REQUIRE(image_path("no_clocks"));
  const auto b = run("no_clocks", {{Kind::stuck, 1}}, 20.0);
  const std::vector<std::string> m = messages(*b);
  ASSERT_GE(m.size(), 10U) << b->output();
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(m[i], kInitFailed) << "message " << i;
  EXPECT_EQ(m[8], kFound);
  EXPECT_EQ(m[9], expected_report());
}

// ---------------------------------------------------------------------------------------------
// Reads that end in the wrong order fail on the emulated board as on the chip: the master clocks
// one more byte after the NACK, which ends in DR and is what the next read takes first. The
// warning names the block inside HAL_I2C_Mem_Read that set STOP too late.

struct ReadEndingCase {
  const char *variant;
  bool announces;  // the chip is still found (the identity is read right, later reads shift)
};
class ReadEnding : public ::testing::TestWithParam<ReadEndingCase> {};
TEST_P(ReadEnding, InTheWrongOrderGivesNoRightReport) {
  const ReadEndingCase c = GetParam();
  REQUIRE(image_path(c.variant));
  const auto b = run(c.variant, {}, 4.0);
  ASSERT_EQ(b->stop_fault(), nullptr) << b->summary();
  const std::vector<std::string> m = messages(*b);
  ASSERT_GE(m.size(), 2U) << b->output();
  const std::string report = expected_report();
  bool found = false;
  for (const std::string &x : m) {
    EXPECT_NE(x, report) << "a right report despite the wrong read ending";
    found = found || x == kFound;
  }
  EXPECT_EQ(found, c.announces) << b->output();
  std::string warning;
  for (const std::string &w : b->context().warnings) {
    if (w.find("STOP set after the last byte completed") != std::string::npos) warning = w;
  }
  ASSERT_FALSE(warning.empty()) << b->summary();
  const size_t at = warning.find("block at 0x");
  ASSERT_NE(at, std::string::npos);
  const uint32_t block = static_cast<uint32_t>(std::stoul(warning.substr(at + 9), nullptr, 16));
  const emu::Symbol *sym = emu::symbol_at(b->image(), block);
  ASSERT_NE(sym, nullptr) << warning;
  EXPECT_EQ(emu_test::source_name(sym->name), "HAL_I2C_Mem_Read") << warning;
  EXPECT_GE(b->i2c().anomalies(), 2U);
}
INSTANTIATE_TEST_SUITE_P(Variants, ReadEnding,
                         ::testing::Values(ReadEndingCase{"stop_after_rxne", false},
                                           ReadEndingCase{"dr_before_stop", true}),
                         [](const ::testing::TestParamInfo<ReadEndingCase> &i) {
                           return std::string(i.param.variant);
                         });

// The image's own read endings never make the master clock a byte it did not want.
TEST(ReadEnding, OfTheImageLeaveNoByteBehind) {
  REQUIRE(image_path(""));
  const auto b = run("", {}, 4.0);
  EXPECT_EQ(b->i2c().anomalies(), 0U) << b->summary();
  EXPECT_EQ(messages(*b).at(1), expected_report());
}

// ---------------------------------------------------------------------------------------------
// Counting: after a stretch longer than the firmware's 5000 ms time-out (the read is abandoned
// with the sensor still holding SCL), the sensor and the bus still agree on the numbering, so a
// later fault lands on the transaction it names.

TEST(Counting, AfterAStretchPastTheTimeOutAFaultLandsOnItsTransaction) {
  REQUIRE(image_path(""));
  constexpr uint32_t kStretch = 30, kNack = 40;
  const auto b = run("", {{Kind::stretch, kStretch, 6000}, {Kind::nack, kNack}},
                     test_support::cycles_ms(16000) / 1000);
  ASSERT_EQ(b->stop_fault(), nullptr) << b->summary();
  const auto &bus = b->i2c().transactions();
  ASSERT_GT(bus.size(), kNack) << b->summary();
  char address_nacked[8];  // the address byte of a write, not acknowledged: "0xEC-" for 0x76
  std::snprintf(address_nacked, sizeof address_nacked, "0x%02X-",
                static_cast<unsigned>(BOARD_SENSOR_ADDRESS7) << 1U);
  EXPECT_EQ(b->sensor_wire()->transaction_count(), bus.size());
  EXPECT_FALSE(bus[kStretch - 1].stopped) << "the stretched transaction was abandoned";
  for (size_t i = 0; i < bus.size(); ++i) {
    ASSERT_GE(bus[i].events.size(), 2U) << "transaction " << i + 1;
    EXPECT_EQ(bus[i].events[1] == address_nacked, i + 1 == kNack) << "transaction " << i + 1;
  }
  const auto &seen = b->sensor_wire()->transactions();
  ASSERT_EQ(seen.size(), bus.size());
  EXPECT_FALSE(seen[kNack - 1].acked);
  EXPECT_EQ(seen[kNack - 1].number, kNack);
  const std::vector<std::string> m = messages(*b);
  size_t read_failures = 0;
  for (const std::string &x : m) read_failures += x == kReadFailed ? 1U : 0U;
  EXPECT_EQ(read_failures, 2U) << "one for the stretch, one for the NACK:\n" << b->output();
}

}  // namespace
