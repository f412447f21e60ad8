// The real ARM image on the emulated board: its output byte for byte with emulated times, the
// clock tree and peripheral settings it programs, the bus traffic the sensor sees, and recovery
// from every injected fault.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bmp280_model.h"
#include "board.h"
#include "compensation_reference.h"

namespace {

using emu::Board;
using emu::FaultKind;
using emu::kQuantaPerSecond;

const char kInitFailed[] = "BMP280 initialization failed\n";
const char kReadFailed[] = "Temperature/pressure reading failed\n";

bool image_present() {
  struct stat st {};
  return stat(FW_IMAGE, &st) == 0;
}

#define REQUIRE_IMAGE()                                                                       \
  ASSERT_TRUE(image_present()) << "the firmware image " FW_IMAGE                              \
                                  " is missing: build it first (make arm, or cmake --preset " \
                                  "arm && cmake --build build/arm)"

// One text the firmware sent: from the start bit of its first byte to the end of its last.
struct Message {
  std::string text;
  double start_ms, end_ms;
};

// Splits the USART1 capture into messages: each ends with the LF that ends a message, or with
// the empty CR LF line that ends a report.
std::vector<Message> messages(const Board &b) {
  std::vector<Message> out;
  Message cur{"", 0, 0};
  for (const emu::SerialByte &byte : b.usart().bytes()) {
    if (cur.text.empty()) cur.start_ms = emu::to_ms(byte.start);
    cur.text.push_back(static_cast<char>(byte.value));
    cur.end_ms = emu::to_ms(byte.end);
    const std::string &t = cur.text;
    const bool report = t.rfind("Pressure:", 0) == 0;
    if ((!report && byte.value == '\n') ||
        (report && t.size() >= 4 && t.compare(t.size() - 4, 4, "\r\n\r\n") == 0)) {
      out.push_back(cur);
      cur = Message{"", 0, 0};
    }
  }
  return out;
}

template <typename Prepare>
std::unique_ptr<Board> run_image(double seconds, emu::Options opt, Prepare prepare) {
  opt.image = FW_IMAGE;
  auto b = std::make_unique<Board>(opt);
  std::string error;
  EXPECT_TRUE(b->power_on(error)) << error;
  if (b->sensor() != nullptr) prepare(*b->sensor());
  b->run(static_cast<emu::Time>(seconds * static_cast<double>(kQuantaPerSecond)));
  return b;
}
std::unique_ptr<Board> run_image(double seconds, const emu::Options &opt = {}) {
  return run_image(seconds, opt, [](sim::Bmp280Model &) {});
}

// The report the firmware must print for raw readings `t` and `p` with calibration `cal`,
// computed with the reference compensation and the C library's own %.2f.
std::string expected_report(const sim::Calibration &cal, int32_t t, int32_t p) {
  int32_t fine = 0;
  const int32_t centi = sim::ref::compensate_temperature(cal, t, &fine);
  const uint32_t q24_8 = sim::ref::compensate_pressure(cal, p, fine);
  const float celsius = static_cast<float>(centi) / 100.0f;
  const float pascal = static_cast<float>(q24_8) / 256.0f;
  char buf[128];
  std::snprintf(buf, sizeof buf, "Pressure: %.2f Pa\r\nTemperature: %.2f C\r\n\r\n",
                static_cast<double>(pascal), static_cast<double>(celsius));
  return buf;
}

void expect_no_stop(const Board &b) {
  const emu::Fault *f = b.stop_fault();
  EXPECT_EQ(f, nullptr) << (f != nullptr ? f->what + "\n" + b.summary() : "");
}

// ---------------------------------------------------------------------------------------------
// Detection

TEST(Detection, SensorNeverAnsweringGivesOnlyTheFailureMessageEvery2031ms) {
  REQUIRE_IMAGE();
  emu::Options opt;
  opt.chip = emu::ChipKind::none;
  const auto b = run_image(9.0, opt);
  expect_no_stop(*b);
  const auto m = messages(*b);
  ASSERT_EQ(m.size(), 5U) << b->output();
  for (size_t i = 0; i < m.size(); ++i) {
    EXPECT_EQ(m[i].text, kInitFailed) << "message " << i;
    if (i > 0) {
      EXPECT_NEAR(m[i].start_ms - m[i - 1].start_ms, 2031.0, 3.0) << "message " << i;
    }
  }
  EXPECT_LT(m[0].start_ms, 20.0) << "the first attempt right after bring-up";
}

TEST(Detection, FoundAtTheThirdAttemptThenTheFirstReport100msLater) {
  REQUIRE_IMAGE();
  emu::Options opt;
  opt.bus_faults.push_back({emu::BusFault::Kind::absent, 2, 0});
  const auto b = run_image(5.0, opt);
  expect_no_stop(*b);
  const auto m = messages(*b);
  ASSERT_GE(m.size(), 4U) << b->output();
  EXPECT_EQ(m[0].text, kInitFailed);
  EXPECT_EQ(m[1].text, kInitFailed);
  EXPECT_EQ(m[2].text, "BMP280: found BME280\n");
  EXPECT_EQ(m[3].text.rfind("Pressure: ", 0), 0U) << m[3].text;
  // 100 ms pause, then one ~1 ms burst read before the report goes out.
  EXPECT_NEAR(m[3].start_ms - m[2].end_ms, 101.5, 1.5);
}

TEST(Detection, SensorStrappedTo0x77IsNeverFound) {
  REQUIRE_IMAGE();
  emu::Options opt;
  opt.address = 0x77;
  const auto b = run_image(7.0, opt);
  expect_no_stop(*b);
  const auto m = messages(*b);
  ASSERT_EQ(m.size(), 4U);
  for (const Message &x : m) EXPECT_EQ(x.text, kInitFailed);
  for (const emu::BusTransaction &t : b->i2c().transactions()) {
    ASSERT_GE(t.events.size(), 2U);
    EXPECT_EQ(t.events[1], "0xEC-") << "only 0x76 is ever addressed, and nobody answers";
  }
}

struct ChipCase {
  emu::ChipKind chip;
  const char *announcement;
};
class Announcement : public ::testing::TestWithParam<ChipCase> {};
TEST_P(Announcement, NamesTheChipFound) {
  REQUIRE_IMAGE();
  emu::Options opt;
  opt.chip = GetParam().chip;
  const auto b = run_image(0.5, opt);
  expect_no_stop(*b);
  const auto m = messages(*b);
  ASSERT_GE(m.size(), 1U);
  EXPECT_EQ(m[0].text, GetParam().announcement);
  EXPECT_NEAR(m[0].end_ms - m[0].start_ms, 21 * 10 / 9.6, 0.1) << "21 characters at 9600 8N1";
}
INSTANTIATE_TEST_SUITE_P(
    Chips, Announcement,
    ::testing::Values(ChipCase{emu::ChipKind::bme280, "BMP280: found BME280\n"},
                      ChipCase{emu::ChipKind::bmp280, "BMP280: found BMP280\n"}));

// ---------------------------------------------------------------------------------------------
// Reports

TEST(Report, TypicalReportByteExactEvery650ms) {
  REQUIRE_IMAGE();
  const sim::Calibration cal = sim::example_calibration();
  const int32_t adc_t = 519888, adc_p = 415148;
  const auto b = run_image(3.0, emu::Options{}, [&](sim::Bmp280Model &s) {
    s.set_calibration(cal);
    s.set_raw(adc_t, adc_p, 0x6677);
  });
  expect_no_stop(*b);
  const auto m = messages(*b);
  ASSERT_GE(m.size(), 5U) << b->output();
  const std::string want = expected_report(cal, adc_t, adc_p);
  for (size_t i = 1; i < m.size(); ++i) {
    EXPECT_EQ(m[i].text, want) << "report " << i;
    EXPECT_NEAR(m[i].end_ms - m[i].start_ms, static_cast<double>(want.size()) * 10 / 9.6, 0.1);
    if (i > 1) {
      EXPECT_NEAR(m[i].start_ms - m[i - 1].start_ms, 652.0, 3.0) << "report " << i;
    }
  }
}

TEST(Report, FailedReadingThenSuccessWithoutTheExtra100ms) {
  REQUIRE_IMAGE();
  const auto b = run_image(4.0, emu::Options{}, [](sim::Bmp280Model &s) {
    sim::FaultRule rule;
    rule.kind = sim::Fault::nack_address;
    rule.reg = 0xF7;  // the first measurement burst
    s.add_fault(rule);
  });
  expect_no_stop(*b);
  const auto m = messages(*b);
  ASSERT_GE(m.size(), 3U) << b->output();
  EXPECT_EQ(m[0].text, "BMP280: found BME280\n");
  EXPECT_EQ(m[1].text, kReadFailed);
  EXPECT_EQ(m[2].text.rfind("Pressure: ", 0), 0U);
  EXPECT_NEAR(m[1].start_ms - m[0].end_ms, 101.0, 1.5) << "the first read after 100 ms";
  EXPECT_NEAR(m[2].start_ms - m[1].end_ms, 2001.5, 1.5) << "2000 ms and the read, no 100 ms";
}

// ---------------------------------------------------------------------------------------------
// What the image programmed

TEST(BringUp, ClockTreeAndPeripheralSettingsDerivedFromTheRegisters) {
  REQUIRE_IMAGE();
  const auto b = run_image(0.3);
  expect_no_stop(*b);
  const emu::ClockTree &t = b->rcc().clocks();
  EXPECT_EQ(t.sws, 2U) << "running on the PLL";
  EXPECT_EQ(t.sysclk, 84'000'000U);
  EXPECT_EQ(t.hclk, 84'000'000U);
  EXPECT_EQ(t.pclk1, 42'000'000U);
  EXPECT_EQ(t.pclk2, 84'000'000U);
  EXPECT_EQ(b->rcc().flash_acr() & 0xFU, 2U) << "two wait states";
  EXPECT_EQ(b->rcc().flash_acr() & 0x700U, 0x700U) << "prefetch, I-cache, D-cache";
  EXPECT_EQ(b->rcc().vos_scale(), 2U);
  EXPECT_EQ(b->rcc().pwr_cr() & 0xC000U, 0x8000U);
  EXPECT_NEAR(b->scs().systick_period_ms(), 1.0, 1e-9);
  EXPECT_EQ(b->scs().systick_load(), 83999U);
  EXPECT_EQ(b->scs().priority(emu::kExcSysTick) >> 4, 15U);
  EXPECT_EQ(b->scs().prigroup(), 3U) << "NVIC_PRIORITYGROUP_4";
  EXPECT_TRUE(b->scs().fpu_enabled()) << "CPACR full access to CP10/CP11";
  EXPECT_NEAR(b->i2c().scl_hz(), 100000.0, 1.0);
  EXPECT_NEAR(b->usart().baud(), 9600.0, 9600.0 * 0.005);
  EXPECT_EQ(b->usart().frame_format(), "8N1");
  for (const emu::Fault &f : b->context().faults) EXPECT_NE(f.kind, FaultKind::baud_rate);
}

struct PinCase {
  unsigned port, pin;
  uint8_t mode, otype, speed, pull, af;
};
class Pins : public ::testing::TestWithParam<PinCase> {};
TEST_P(Pins, AssignedAsTheBoardWiresThem) {
  REQUIRE_IMAGE();
  const PinCase c = GetParam();
  const auto b = run_image(0.05);
  const emu::PinConfig p = b->gpio().pin(c.port, c.pin);
  EXPECT_EQ(p.mode, c.mode) << b->gpio().describe_pin(c.port, c.pin);
  EXPECT_EQ(p.otype, c.otype) << b->gpio().describe_pin(c.port, c.pin);
  EXPECT_EQ(p.speed, c.speed) << b->gpio().describe_pin(c.port, c.pin);
  EXPECT_EQ(p.pull, c.pull) << b->gpio().describe_pin(c.port, c.pin);
  EXPECT_EQ(p.af, c.af) << b->gpio().describe_pin(c.port, c.pin);
}
INSTANTIATE_TEST_SUITE_P(
    Board, Pins,
    ::testing::Values(PinCase{1, 6, 2, 1, 3, 0, 4}, PinCase{1, 7, 2, 1, 3, 0, 4},
                      PinCase{0, 9, 2, 0, 3, 0, 7}, PinCase{0, 10, 2, 0, 3, 0, 7}),
    [](const ::testing::TestParamInfo<PinCase> &i) {
      return std::string("P") + static_cast<char>('A' + i.param.port) + std::to_string(i.param.pin);
    });

TEST(BringUp, DeadCrystalEndsInErrorHandlerWithoutOutput) {
  REQUIRE_IMAGE();
  emu::Options opt;
  opt.hse_dead = true;
  const auto b = run_image(2.0, opt);
  EXPECT_TRUE(b->usart().bytes().empty());
  const emu::Fault *f = b->stop_fault();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->kind, FaultKind::error_handler) << f->what;
  EXPECT_NE(b->where(f->pc).find("Error_Handler"), std::string::npos) << b->where(f->pc);
  EXPECT_GT(emu::to_ms(f->when), 100.0) << "after the 100 ms crystal time-out";
}

// ---------------------------------------------------------------------------------------------
// Bus traffic as the sensor sees it

struct Expected {
  bool read;
  uint8_t reg;
  size_t length;     // bytes read, or
  int written = -1;  // the byte written
};

std::vector<Expected> init_sequence(bool bme280) {
  std::vector<Expected> s = {{true, 0xD0, 1}, {false, 0xE0, 0, 0xB6}, {true, 0xF3, 1}};
  for (uint8_t r = 0x88; r <= 0x9E; r = static_cast<uint8_t>(r + 2)) s.push_back({true, r, 2});
  if (bme280) {
    for (const Expected &e :
         {Expected{true, 0xA1, 1}, Expected{true, 0xE1, 2}, Expected{true, 0xE3, 1},
          Expected{true, 0xE4, 2}, Expected{true, 0xE5, 2}, Expected{true, 0xE7, 1}}) {
      s.push_back(e);
    }
  }
  s.push_back({false, 0xF5, 0, 0x60});  // config from the default settings
  if (bme280) s.push_back({false, 0xF2, 0, 0x03});
  s.push_back({false, 0xF4, 0, 0x6F});
  s.push_back({true, 0xF7, bme280 ? 8U : 6U});  // the first measurement burst
  return s;
}

class InitTraffic : public ::testing::TestWithParam<emu::ChipKind> {};
TEST_P(InitTraffic, IsTheDocumentedSequenceAndEveryReadCompletes) {
  REQUIRE_IMAGE();
  const bool bme = GetParam() == emu::ChipKind::bme280;
  emu::Options opt;
  opt.chip = GetParam();
  const auto b = run_image(0.3, opt);
  expect_no_stop(*b);
  const auto &seen = b->sensor()->transactions();
  const std::vector<Expected> want = init_sequence(bme);
  size_t k = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("expected step " + std::to_string(i + 1) + ", transaction " +
                 std::to_string(k + 1));
    ASSERT_LT(k, seen.size());
    // The status register is read again at once until the calibration copy is done (bit 0).
    if (want[i].reg == 0xF3) {
      while (k + 1 < seen.size() && seen[k + 1].reg == 0xF3) {
        ASSERT_EQ(seen[k].readout.size(), 1U);
        EXPECT_EQ(seen[k].readout[0] & 1U, 1U) << "polled again only while busy";
        ++k;
      }
      ASSERT_EQ(seen[k].readout.size(), 1U);
      EXPECT_EQ(seen[k].readout[0] & 1U, 0U);
    }
    EXPECT_EQ(seen[k].address7, 0x76);
    EXPECT_EQ(seen[k].read, want[i].read);
    EXPECT_EQ(seen[k].reg, want[i].reg);
    EXPECT_TRUE(seen[k].acked);
    if (want[i].read) {
      EXPECT_EQ(seen[k].readout.size(), want[i].length);
    } else {
      EXPECT_EQ(seen[k].written, std::vector<uint8_t>{static_cast<uint8_t>(want[i].written)});
    }
    ++k;
  }
  EXPECT_EQ(k, seen.size()) << "traffic beyond the first measurement";
  // On the wire every transfer ends in a STOP, every read NACKs exactly its last byte.
  for (const emu::BusTransaction &t : b->i2c().transactions()) {
    EXPECT_TRUE(t.stopped);
    std::vector<std::string> reads;
    for (const std::string &e : t.events) {
      if (e[0] == '<') reads.push_back(e);
    }
    for (size_t r = 0; r < reads.size(); ++r) {
      EXPECT_EQ(reads[r].back(), r + 1 == reads.size() ? '-' : '+');
    }
  }
  EXPECT_EQ(b->i2c().anomalies(), 0U) << b->summary();
}
INSTANTIATE_TEST_SUITE_P(Chips, InitTraffic,
                         ::testing::Values(emu::ChipKind::bme280, emu::ChipKind::bmp280));

// ---------------------------------------------------------------------------------------------
// Faults: every recoverable one ends in the firmware's message and a successful retry

struct RecoveryCase {
  const char *name;
  sim::Fault kind;
  int reg;  // -1: the first transaction (detection), 0xF7: the first reading
  const char *message;
};

class Recovery : public ::testing::TestWithParam<RecoveryCase> {};
TEST_P(Recovery, EndsInTheMessageAndASuccessfulRetry) {
  REQUIRE_IMAGE();
  const RecoveryCase c = GetParam();
  const auto b = run_image(20.0, emu::Options{}, [&](sim::Bmp280Model &s) {
    sim::FaultRule rule;
    rule.kind = c.kind;
    rule.reg = c.reg;
    s.add_fault(rule);
  });
  expect_no_stop(*b);
  const auto m = messages(*b);
  size_t failed = m.size();
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i].text == c.message) {
      failed = i;
      break;
    }
  }
  ASSERT_LT(failed, m.size()) << "no \"" << c.message << "\" in:\n" << b->output();
  bool report_after = false;
  for (size_t i = failed + 1; i < m.size(); ++i) {
    report_after = report_after || m[i].text.rfind("Pressure: ", 0) == 0;
  }
  EXPECT_TRUE(report_after) << b->output();
}
INSTANTIATE_TEST_SUITE_P(
    Faults, Recovery,
    ::testing::Values(RecoveryCase{"nack_detection", sim::Fault::nack_address, -1, kInitFailed},
                      RecoveryCase{"nack_reading", sim::Fault::nack_address, 0xF7, kReadFailed},
                      RecoveryCase{"nack_data_config", sim::Fault::nack_data, 0xF5, kInitFailed},
                      RecoveryCase{"stretch_detection", sim::Fault::stretch_clock, -1, kInitFailed},
                      RecoveryCase{"stretch_reading", sim::Fault::stretch_clock, 0xF7, kReadFailed},
                      RecoveryCase{"busy_detection", sim::Fault::hold_bus, -1, kInitFailed},
                      RecoveryCase{"busy_reading", sim::Fault::hold_bus, 0xF7, kReadFailed}),
    [](const ::testing::TestParamInfo<RecoveryCase> &i) { return std::string(i.param.name); });

TEST(Faults, StuckTransmitterSendsNothingAndTheBoardRunsOn) {
  REQUIRE_IMAGE();
  emu::Options opt;
  opt.usart_stuck = true;
  const auto b = run_image(10.0, opt);
  expect_no_stop(*b);
  EXPECT_TRUE(b->usart().bytes().empty());
  EXPECT_GT(b->scs().ticks(), 9900U) << "the tick goes on";
}

// ---------------------------------------------------------------------------------------------
// The program itself

// Runs the program; `out` gets its standard output (the serial bytes), `err` its standard error.
int run_cli(const std::string &args, std::string &out, std::string &err) {
  char err_path[] = "/tmp/board-emulator-stderr-XXXXXX";
  const int fd = mkstemp(err_path);
  if (fd < 0) return -1;
  close(fd);
  const std::string cmd =
      std::string(BOARD_EMULATOR) + " " + FW_IMAGE + " " + args + " 2>" + err_path;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  if (FILE *e = std::fopen(err_path, "r")) {
    while ((n = fread(buf, 1, sizeof buf, e)) > 0) err.append(buf, n);
    std::fclose(e);
  }
  std::remove(err_path);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CommandLine, PrintsTheOutputAndASummaryAndExitsByFault) {
  REQUIRE_IMAGE();
  std::string out, err;
  EXPECT_EQ(run_cli("--seconds 1 --chip bmp280", out, err), 0) << err;
  // Standard output carries the serial bytes and nothing else.
  EXPECT_EQ(out.rfind("BMP280: found BMP280\nPressure: ", 0), 0U) << out;
  EXPECT_EQ(out.find("board-emulator"), std::string::npos) << out;
  EXPECT_NE(err.find("BMP280 at 0x76"), std::string::npos) << err;
  EXPECT_NE(err.find("real time"), std::string::npos) << err;
  EXPECT_NE(err.find("SCL 100.0 kHz"), std::string::npos) << err;
  std::string dead, dead_err;
  EXPECT_EQ(run_cli("--seconds 1 --fault hse-dead", dead, dead_err),
            emu::exit_status(FaultKind::error_handler))
      << dead_err;
  EXPECT_TRUE(dead.empty()) << dead;
  EXPECT_NE(dead_err.find("Error_Handler"), std::string::npos) << dead_err;
  // Arguments that cannot be honoured are refused before the board starts.
  for (const char *args : {"--fault nonsense", "--fault stuck:0", "--fault berr:",
                           "--fault arlo:1x", "--seconds inf", "--seconds nan", "--seconds -1",
                           "--temperature 1000", "--pressure nan", "--humidity 101"}) {
    std::string bad, bad_err;
    EXPECT_EQ(run_cli(args, bad, bad_err), 2) << args << ": " << bad_err;
    EXPECT_TRUE(bad.empty()) << args;
  }
}

// The bus faults the recovery must get past, given on the command line.
TEST(CommandLine, BusFaultsReachTheBoard) {
  REQUIRE_IMAGE();
  const struct {
    const char *rule, *first_message, *on_the_wire;
  } rows[] = {
      {"stuck:1", kInitFailed, "recovery("},
      {"berr:1", kInitFailed, "BERR"},
      {"arlo:1", kInitFailed, "ARLO"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.rule);
    std::string out, err;
    EXPECT_EQ(run_cli(std::string("--seconds 3 --trace bus --fault ") + r.rule, out, err), 0);
    EXPECT_EQ(out.rfind(std::string(r.first_message) + "BMP280: found BME280\nPressure: ", 0), 0U)
        << out;
    EXPECT_NE(err.find(std::string("injected: ") + r.rule), std::string::npos) << err;
    EXPECT_NE(err.find(r.on_the_wire), std::string::npos);
  }
}

}  // namespace
