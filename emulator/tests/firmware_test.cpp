// The real ARM image on the emulated board: its output byte for byte with emulated times, the
// clock tree and peripheral settings it programs, the bus traffic the sensor sees, and recovery
// from every injected fault.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bmp280_model.h"
#include "board.h"
#include "board_texts.h"
#include "elf_image.h"
#include "board_scenario.h"
#include "end_to_end.h"
#include "scenario.h"
#include "serial_texts.h"
#include "summary_lines.h"
#include "board_config.h"

namespace {

using emu::Board;
using emu::FaultKind;
using emu::kQuantaPerSecond;

const char kInitFailed[] = "BMP280 initialization failed\n";

bool image_present() {
  struct stat st {};
  return stat(FW_IMAGE, &st) == 0;
}

#define REQUIRE_IMAGE()                                                                       \
  ASSERT_TRUE(image_present()) << "the firmware image " FW_IMAGE                              \
                                  " is missing: build it first (make arm, or cmake --preset " \
                                  "arm && cmake --build build/arm)"

using test_support::SentText;

// The USART1 capture cut into the texts the firmware sent.
std::vector<SentText> messages(const Board &b) {
  return emu_test::sent_texts(b);
}

// The emulated board with the sensor strapped where the firmware looks for it.
emu::Options on_board() {
  emu::Options opt;
  opt.address = BOARD_SENSOR_ADDRESS7;
  return opt;
}

// The board of the description `text` (over the shipped one) into `opt`.
bool described_board(const char *text, emu::Options &opt) {
  std::string error;
  const std::optional<emu::BoardDescription> board = emu::parse_board(text, "board", error);
  EXPECT_TRUE(board.has_value()) << error;
  if (board.has_value()) opt.board = *board;
  return board.has_value();
}

std::string hex(unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", value);
  return buf;
}
// The address byte of a write, as the bus log shows it: "0xEC" for 0x76.
std::string address_byte_w(uint16_t address7) {
  return hex(static_cast<unsigned>(address7) << 1U);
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
std::unique_ptr<Board> run_image(double seconds, const emu::Options &opt = on_board()) {
  return run_image(seconds, opt, [](sim::Bmp280Model &) {});
}

void expect_no_stop(const Board &b) {
  const emu::Fault *f = b.stop_fault();
  EXPECT_EQ(f, nullptr) << (f != nullptr ? f->what + "\n" + b.summary() : "");
}

// ---------------------------------------------------------------------------------------------
// The end-to-end table, on the emulated board

class EndToEndOnBoard : public ::testing::TestWithParam<test_support::EndToEnd> {};
TEST_P(EndToEndOnBoard, TextsAndCadence) {
  REQUIRE_IMAGE();
  const test_support::EndToEnd &row = GetParam();
  const auto b = run_image(
      row.seconds,
      emu::board_options(test_support::row_scenario(row, test_support::Runner::board), {}));
  expect_no_stop(*b);
  const std::string report =
      b->sensor() != nullptr ? test_support::expected_report(*b->sensor()) : "";
  test_support::check_end_to_end(row, messages(*b), report, test_support::Runner::board);
}
INSTANTIATE_TEST_SUITE_P(Table, EndToEndOnBoard,
                         ::testing::ValuesIn(test_support::end_to_end_table()),
                         [](const ::testing::TestParamInfo<test_support::EndToEnd> &row) {
                           return std::string(row.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// Sleep in HAL_Delay, and tick periods applied without running them (the warp)

// Everything a run shows from outside, with its time: each serial byte, each bus transaction.
struct Observed {
  std::vector<emu::SerialByte> bytes;
  std::vector<emu::BusTransaction> bus;
  emu::RunStats stats;
  std::string summary;
};

Observed observe(const std::vector<std::string> &words, double seconds, bool warp,
                 double chunk_ms) {
  std::string error;
  const auto cl = scenario::parse_command_line(words, scenario::Target::board, nullptr, error);
  EXPECT_TRUE(cl.has_value()) << error;
  emu::Options opt = emu::board_options(cl->scenario, cl->run);
  opt.image = FW_IMAGE;
  opt.warp = warp;
  Board b(opt);
  EXPECT_TRUE(b.power_on(error)) << error;
  const auto total = static_cast<emu::Time>(seconds * static_cast<double>(kQuantaPerSecond));
  const auto step = static_cast<emu::Time>(chunk_ms * static_cast<double>(emu::kQuantaPerMs));
  for (emu::Time done = 0; done < total && b.stop_fault() == nullptr; done += step) {
    b.run(std::min(step, total - done));
  }
  return Observed{b.usart().bytes(), b.i2c().transactions(), b.stats(), b.summary()};
}

// The board's image sleeps most of the time: its average lies between the sleep and run figures
// of the STM32F401CC at 84 MHz with the ports, I2C1, USART1 and PWR it clocks, weighted by the
// core line's shares. At 84 MHz: 84 * 146 + 781.2 (GPIOA, B, H 3 * 1.6 * 84, I2C1 2.5 * 42,
// USART1 3.0 * 84, PWR 0.5 * 42) = 13045.2 uA running, 84 * 50 + 781.2 = 4981.2 asleep; the
// first 2 ms on HSI take a little off over the run.
TEST(Sleep, TheSupplyEstimateLiesBetweenTheSleepAndRunFiguresAtTheBoardsClocks) {
  REQUIRE_IMAGE();
  const auto b = run_image(3.0);
  expect_no_stop(*b);
  const std::string summary = b->summary();
  const emu_test::CoreLine core = emu_test::core_line(summary);
  const emu_test::SupplyLine supply = emu_test::supply_line(summary);
  ASSERT_TRUE(core.found) << summary;
  ASSERT_TRUE(supply.found) << summary;
  EXPECT_GT(core.asleep_pct, 50.0) << summary;
  EXPECT_EQ(supply.clocked, "GPIOA, GPIOB, GPIOH, I2C1, USART1, PWR");
  EXPECT_EQ(supply.datasheet, "DS9716");
  EXPECT_NEAR(supply.hclk_mhz, 84.0, 0.1);
  EXPECT_NEAR(supply.run_ma, 13.04, 0.015) << summary;
  EXPECT_NEAR(supply.sleep_ma, 4.98, 0.01) << summary;
  EXPECT_GT(supply.average_ma, supply.sleep_ma);
  EXPECT_LT(supply.average_ma, supply.run_ma);
  // The printed shares are rounded to 0.1 %, the figures to 0.01 mA.
  EXPECT_NEAR(supply.average_ma,
              (core.ran_pct * supply.run_ma + core.asleep_pct * supply.sleep_ma) / 100.0, 0.02)
      << summary;
}

struct WarpCase {
  const char *name;
  std::vector<std::string> words;
  double seconds;
  double chunk_ms;  // the run in pieces this long: a sleep goes on across them
  // The share of the ticks the warp applies at least, in percent: those of the sleeping waits
  // and those taken while the thread polls a peripheral.
  unsigned warped_percent;
};

class Warp : public ::testing::TestWithParam<WarpCase> {};
TEST_P(Warp, SeesTheSameAsEveryTickRunOnTheCore) {
  REQUIRE_IMAGE();
  const WarpCase &c = GetParam();
  const Observed run = observe(c.words, c.seconds, false, c.chunk_ms);
  const Observed warped = observe(c.words, c.seconds, true, c.chunk_ms);
  ASSERT_GT(run.bytes.size(), 10U) << run.summary;
  ASSERT_EQ(warped.bytes.size(), run.bytes.size()) << warped.summary;
  for (size_t i = 0; i < run.bytes.size(); ++i) {
    ASSERT_EQ(warped.bytes[i].value, run.bytes[i].value) << "byte " << i;
    ASSERT_EQ(warped.bytes[i].start, run.bytes[i].start) << "byte " << i;
    ASSERT_EQ(warped.bytes[i].end, run.bytes[i].end) << "byte " << i;
  }
  ASSERT_EQ(warped.bus.size(), run.bus.size());
  for (size_t i = 0; i < run.bus.size(); ++i) {
    EXPECT_EQ(warped.bus[i].events, run.bus[i].events) << "transaction " << i;
    EXPECT_EQ(warped.bus[i].start, run.bus[i].start) << "transaction " << i;
    EXPECT_EQ(warped.bus[i].end, run.bus[i].end) << "transaction " << i;
  }
  // The warp applied most of the waits' ticks, and every instruction it did not run is one the
  // core ran without it.
  EXPECT_EQ(run.stats.warped_ticks, 0U);
  EXPECT_GE(warped.stats.warped_ticks * 100U, run.stats.exceptions * c.warped_percent)
      << warped.summary;
  EXPECT_EQ(warped.stats.instructions + warped.stats.warped_instructions, run.stats.instructions);
  EXPECT_EQ(warped.stats.exceptions, run.stats.exceptions);
  EXPECT_EQ(warped.stats.slept, run.stats.slept);
  EXPECT_EQ(warped.stats.emulated, run.stats.emulated);
  // A sleep goes on across runs: in pieces, every byte still comes when it comes in one run
  // (the instruction count may differ: each run starts the idle proof afresh).
  if (c.chunk_ms < c.seconds * 1000.0) {
    const Observed whole = observe(c.words, c.seconds, true, c.seconds * 1000.0);
    ASSERT_EQ(whole.bytes.size(), warped.bytes.size());
    for (size_t i = 0; i < whole.bytes.size(); ++i) {
      ASSERT_EQ(warped.bytes[i].start, whole.bytes[i].start) << "byte " << i;
    }
  }
  // The summary's lines other than the speed and the warp's own figures are the same.
  const auto tail = [](const std::string &s) { return s.substr(s.find("\n  clocks:")); };
  EXPECT_EQ(tail(warped.summary), tail(run.summary));
  EXPECT_EQ(emu_test::summary_line(warped.summary, "supply"),
            emu_test::summary_line(run.summary, "supply"));
}
INSTANTIATE_TEST_SUITE_P(
    Table, Warp,
    ::testing::Values(WarpCase{"Reporting", {"--chip", "bme280"}, 12.0, 12000.0, 98},
                      WarpCase{"InPieces", {"--chip", "bmp280"}, 3.0, 7.3, 50},
                      WarpCase{
                          "RetriesAfterFailures",
                          {"--chip", "bme280", "--fault", "absent:3", "--fault", "nack@0xF7:2"},
                          10.0,
                          12000.0,
                          90}),
    [](const ::testing::TestParamInfo<WarpCase> &row) { return std::string(row.param.name); });

TEST(Detection, SensorStrappedToTheOtherAddressIsNeverFound) {
  REQUIRE_IMAGE();
  emu::Options opt = on_board();
  opt.address = BOARD_SENSOR_OTHER_ADDRESS7;
  const auto b = run_image(7.0, opt);
  expect_no_stop(*b);
  ASSERT_FALSE(b->i2c().transactions().empty());
  for (const emu::BusTransaction &t : b->i2c().transactions()) {
    ASSERT_GE(t.events.size(), 2U);
    EXPECT_EQ(t.events[1], address_byte_w(BOARD_SENSOR_ADDRESS7) + "-")
        << "only the board's address is ever addressed, and nobody answers";
  }
}

// Other devices on the bus change nothing: a second BME280 at the other address and one that
// only acknowledges stay unaddressed, the texts are byte for byte those of the sensor alone.
TEST(Detection, OtherDevicesOnTheBusAreNeverAddressedAndChangeNothing) {
  REQUIRE_IMAGE();
  emu::Options opt = on_board();
  opt.devices = {
      {emu::ExtraDevice::Kind::bme280, static_cast<uint8_t>(BOARD_SENSOR_OTHER_ADDRESS7)},
      {emu::ExtraDevice::Kind::ack, 0x50}};
  const auto shared = run_image(3.0, opt);
  const auto alone = run_image(3.0);
  expect_no_stop(*shared);
  EXPECT_EQ(shared->output(), alone->output());
  EXPECT_NE(shared->output().find("found BME280"), std::string::npos);
  EXPECT_TRUE(shared->context().warnings.empty()) << shared->summary();
  ASSERT_FALSE(shared->i2c().transactions().empty());
  const std::string write = address_byte_w(BOARD_SENSOR_ADDRESS7);
  const std::string read = hex((static_cast<unsigned>(BOARD_SENSOR_ADDRESS7) << 1U) | 1U);
  for (const emu::BusTransaction &t : shared->i2c().transactions()) {
    for (size_t i = 1; i < t.events.size(); ++i) {
      if (t.events[i - 1] == "S" || t.events[i - 1] == "Sr") {  // the address byte, its ACK
        EXPECT_TRUE(t.events[i] == write + "+" || t.events[i] == read + "+") << t.events[i];
      }
    }
  }
  const std::string summary = shared->summary();
  EXPECT_NE(summary.find("device: acknowledging device at 0x50, 0 transactions addressed to it"),
            std::string::npos)
      << summary;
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
  const double baud = emu::default_board().console_baud;
  EXPECT_NEAR(b->usart().baud(), baud, baud * 0.005);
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
    // The pins of the emulator's board description: where the firmware must have put them.
    ::testing::Values(PinCase{emu::default_board().i2c1_scl.port, emu::default_board().i2c1_scl.pin,
                              2, 1, 3, 0, 4},
                      PinCase{emu::default_board().i2c1_sda.port, emu::default_board().i2c1_sda.pin,
                              2, 1, 3, 0, 4},
                      PinCase{emu::default_board().console_tx.port,
                              emu::default_board().console_tx.pin, 2, 0, 3, 0, 7},
                      PinCase{emu::default_board().console_rx.port,
                              emu::default_board().console_rx.pin, 2, 0, 3, 0, 7}),
    [](const ::testing::TestParamInfo<PinCase> &i) {
      return std::string("P") + static_cast<char>('A' + i.param.port) + std::to_string(i.param.pin);
    });

TEST(BringUp, DeadCrystalEndsInErrorHandlerWithoutOutput) {
  REQUIRE_IMAGE();
  scenario::Scenario sc;
  std::string error;
  ASSERT_TRUE(scenario::parse_fault("hse-dead", scenario::Target::board, sc, error)) << error;
  const auto b = run_image(2.0, emu::board_options(sc, {}));
  EXPECT_TRUE(b->usart().bytes().empty());
  const emu::Fault *f = b->stop_fault();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->kind, FaultKind::error_handler) << f->what;
  EXPECT_NE(b->where(f->pc).find("Error_Handler"), std::string::npos) << b->where(f->pc);
  EXPECT_GT(emu::to_ms(f->when), 100.0) << "after the 100 ms crystal time-out";
}

// The image on other boards of the family, as their descriptions say: the larger parts run it as
// it is, with their memory mapped; a crystal other than the 25 MHz it was built for gives it a
// clock tree out of range, and the run ends on that.
TEST(BringUp, OnOtherPartsAndCrystals) {
  REQUIRE_IMAGE();
  const struct {
    const char *board;
    uint32_t ram_top;   // the last word of SRAM, readable
    const char *fault;  // part of the clock fault; nullptr: a clean run
  } rows[] = {
      {"mcu = STM32F411CE\n", 0x2001FFFCU, nullptr},
      {"mcu = STM32F401CD\n", 0x20017FFCU, nullptr},
      {"mcu = STM32F401CB\n", 0x2000FFFCU, nullptr},
      {"crystal_hz = 8000000\n", 0x2000FFFCU, "PLL input 0.32 MHz outside the 1..2 MHz"},
      {"mcu = STM32F411CE\ncrystal_hz = 12000000\n", 0x2001FFFCU, "PLL input 0.48 MHz"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.board);
    emu::Options opt = on_board();
    ASSERT_TRUE(described_board(r.board, opt));
    const auto b = run_image(1.0, opt);
    uint32_t word = 0;
    EXPECT_TRUE(b->peek(r.ram_top, word));
    EXPECT_FALSE(b->peek(r.ram_top + 4U, word)) << "SRAM ends with the part's";
    if (r.fault == nullptr) {
      EXPECT_TRUE(b->context().faults.empty()) << b->summary();
      EXPECT_TRUE(b->context().warnings.empty()) << b->summary();
      const std::vector<SentText> texts = messages(*b);
      ASSERT_FALSE(texts.empty()) << b->summary();
      EXPECT_EQ(texts[0].bytes, "BMP280: found BME280\n");
      continue;
    }
    const emu::Fault *f = b->stop_fault();
    ASSERT_NE(f, nullptr) << b->summary();
    EXPECT_EQ(f->kind, FaultKind::clock_config);
    EXPECT_NE(f->what.find(r.fault), std::string::npos) << f->what;
    EXPECT_TRUE(b->usart().bytes().empty());
  }
}

// The image on a board that wires the sensor or the console elsewhere cannot work there: the run
// goes on (the firmware reports what it sees) and ends with the pin-mismatch status.
TEST(BringUp, OnABoardWiredOtherwiseTheRunEndsAsAPinMismatch) {
  REQUIRE_IMAGE();
  const struct {
    const char *board;
    const char *fault;  // the start of the fault's text
    const char *first;  // the first text the console carries; "": nothing reaches it
  } rows[] = {
      {"i2c1.scl = PB8\ni2c1.sda = PB9\n",
       "I2C1 START with PB8/PB9 not AF4 open drain or clock off (this board wires I2C1 to PB8/PB9",
       kInitFailed},
      {"console.tx = PA15\n", "USART1 sends while PA15 is not AF7", ""},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.board);
    emu::Options opt = on_board();
    ASSERT_TRUE(described_board(r.board, opt));
    const auto b = run_image(6.0, opt);  // past the firmware's 5 s bus time-out
    expect_no_stop(*b);
    EXPECT_EQ(b->exit_status(), 23) << b->summary();
    ASSERT_FALSE(b->context().faults.empty());
    const emu::Fault &f = b->context().faults.front();
    EXPECT_EQ(f.kind, FaultKind::pin_mismatch);
    EXPECT_EQ(f.what.rfind(r.fault, 0), 0U) << f.what;
    const std::vector<SentText> texts = messages(*b);
    if (*r.first == '\0') {
      EXPECT_TRUE(texts.empty());
    } else {
      ASSERT_FALSE(texts.empty());
      EXPECT_EQ(texts[0].bytes, r.first);
    }
  }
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
  emu::Options opt = on_board();
  opt.chip = GetParam();
  const auto b = run_image(0.3, opt);
  expect_no_stop(*b);
  const auto &seen = b->sensor_wire()->transactions();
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
    EXPECT_EQ(seen[k].address7, BOARD_SENSOR_ADDRESS7);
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
  emu::Options opt = on_board();
  sim::FaultRule rule;
  rule.kind = c.kind;
  rule.reg = c.reg;
  opt.sensor_rules.push_back(rule);
  const auto b = run_image(20.0, opt);
  expect_no_stop(*b);
  const auto m = messages(*b);
  size_t failed = m.size();
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i].bytes == c.message) {
      failed = i;
      break;
    }
  }
  ASSERT_LT(failed, m.size()) << "no \"" << c.message << "\" in:\n" << b->output();
  bool report_after = false;
  for (size_t i = failed + 1; i < m.size(); ++i) {
    report_after = report_after || m[i].bytes.rfind("Pressure: ", 0) == 0;
  }
  EXPECT_TRUE(report_after) << b->output();
}
INSTANTIATE_TEST_SUITE_P(
    Faults, Recovery,
    // The NACK, stretch and busy cases of detection and reading are rows of the end-to-end
    // table; a NACK of a data byte has no command-line form.
    ::testing::Values(RecoveryCase{"nack_data_config", sim::Fault::nack_data, 0xF5, kInitFailed}),
    [](const ::testing::TestParamInfo<RecoveryCase> &i) { return std::string(i.param.name); });

TEST(Faults, StuckTransmitterSendsNothingAndTheBoardRunsOn) {
  REQUIRE_IMAGE();
  scenario::Scenario sc;
  std::string error;
  ASSERT_TRUE(scenario::parse_fault("usart-stuck", scenario::Target::board, sc, error)) << error;
  const auto b = run_image(10.0, emu::board_options(sc, {}));
  expect_no_stop(*b);
  EXPECT_TRUE(b->usart().bytes().empty());
  EXPECT_GT(b->scs().ticks(), 9900U) << "the tick goes on";
}

// brownout:K on the emulated board: the sensor answers transaction K in its power-on state, as
// the model's registers show between that transaction and the next.
TEST(Faults, ABrownoutLeavesTheSensorInItsPowerOnStateAtItsTransaction) {
  REQUIRE_IMAGE();
  for (const char *chip : {"bme280", "bmp280"}) {
    SCOPED_TRACE(chip);
    std::string error;
    scenario::Scenario sc;
    sc.chip = std::string(chip) == "bme280" ? scenario::Chip::bme280 : scenario::Chip::bmp280;
    // The second measurement burst of a plain run: the firmware has configured the sensor.
    uint32_t k = 0;
    {
      const auto plain = run_image(2.0, emu::board_options(sc, {}));
      uint32_t bursts = 0;
      for (const sim::Transaction &t : plain->sensor_wire()->transactions()) {
        if (t.read && t.reg == 0xF7 && ++bursts == 2) {
          k = t.number;
          break;
        }
      }
    }
    ASSERT_GT(k, 1U);
    ASSERT_TRUE(
        scenario::parse_fault("brownout:" + std::to_string(k), scenario::Target::board, sc, error))
        << error;
    emu::Options opt = emu::board_options(sc, {});
    opt.image = FW_IMAGE;
    Board b(opt);
    ASSERT_TRUE(b.power_on(error)) << error;
    const sim::FaultyTarget &wire = *b.sensor_wire();
    constexpr emu::Time kStep = kQuantaPerSecond / 1000;  // 1 ms: bursts are 100 ms apart or more
    test_support::Registers before{};
    for (int ms = 0; ms < 3000 && wire.transaction_count() < k; ++ms) {
      if (wire.transaction_count() + 1U == k) {
        before = test_support::registers_of(*b.sensor());
      }
      b.run(kStep);
    }
    ASSERT_EQ(wire.transaction_count(), k);
    b.run(5 * kStep);  // transaction K ends
    ASSERT_EQ(wire.transaction_count(), k);
    expect_no_stop(b);
    test_support::expect_power_on_state(before, test_support::registers_of(*b.sensor()),
                                        b.sensor()->chip());
  }
}

// ---------------------------------------------------------------------------------------------
// The program itself

// Runs the program on `image`; `out` gets its standard output (the serial bytes), `err` its
// standard error.
int run_cli_on(const std::string &image, const std::string &args, std::string &out,
               std::string &err) {
  char err_path[] = "/tmp/board-emulator-stderr-XXXXXX";
  const int fd = mkstemp(err_path);
  if (fd < 0) return -1;
  close(fd);
  const std::string cmd = std::string(BOARD_EMULATOR) + " " + image + " --address " +
                          hex(BOARD_SENSOR_ADDRESS7) + " " + args + " 2>" + err_path;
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

int run_cli(const std::string &args, std::string &out, std::string &err) {
  return run_cli_on(FW_IMAGE, args, out, err);
}

TEST(CommandLine, PrintsTheOutputAndASummaryAndExitsByFault) {
  REQUIRE_IMAGE();
  std::string out, err;
  EXPECT_EQ(run_cli("--seconds 1 --chip bmp280", out, err), 0) << err;
  // Standard output carries the serial bytes and nothing else.
  EXPECT_EQ(out.rfind("BMP280: found BMP280\nPressure: ", 0), 0U) << out;
  EXPECT_EQ(out.find("board-emulator"), std::string::npos) << out;
  EXPECT_NE(err.find("BMP280 at " + hex(BOARD_SENSOR_ADDRESS7)), std::string::npos) << err;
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

// The first reading comes after the sensor's first conversion has ended, on the sensor's own
// clock (none reads the reset values), and shows that conversion's values: for each chip, with the
// datasheet's typical and maximum measurement times.
TEST(SensorTiming, FirstReadingComesAfterTheFirstConversionEnded) {
  REQUIRE_IMAGE();
  const struct {
    emu::ChipKind chip;
    sim::MeasurementTime time;
  } rows[] = {{emu::ChipKind::bme280, sim::MeasurementTime::typical},
              {emu::ChipKind::bme280, sim::MeasurementTime::maximum},
              {emu::ChipKind::bmp280, sim::MeasurementTime::typical},
              {emu::ChipKind::bmp280, sim::MeasurementTime::maximum}};
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message()
                 << (r.chip == emu::ChipKind::bme280 ? "BME280" : "BMP280")
                 << (r.time == sim::MeasurementTime::maximum ? " maximum" : " typical"));
    emu::Options opt = on_board();
    opt.chip = r.chip;
    const auto b =
        run_image(0.5, opt, [&r](sim::Bmp280Model &s) { s.set_measurement_time(r.time); });
    expect_no_stop(*b);
    const sim::Bmp280Model &s = *b->sensor();
    ASSERT_GT(s.first_result_us(), 0U) << "no conversion ended";
    ASSERT_GT(s.result_reads(), 0U) << "no reading";
    EXPECT_EQ(s.early_result_reads(), 0U);
    EXPECT_GT(s.first_result_read_us(), s.first_result_us());
    const std::vector<SentText> sent = messages(*b);
    ASSERT_GE(sent.size(), 2U);
    EXPECT_EQ(sent[1].bytes, test_support::expected_report(s));
  }
}

// The board as its command line describes it.
emu::Options from_words(const std::vector<std::string> &words) {
  std::string error;
  const auto cl = scenario::parse_command_line(words, scenario::Target::board, nullptr, error);
  EXPECT_TRUE(cl.has_value()) << error;
  return cl ? emu::board_options(cl->scenario, cl->run) : on_board();
}

// The sensor loses its power in the report cycle (--fault brownout:40, about the 11th reading on
// a BME280, the 17th on a BMP280, whose set-up reads no humidity calibration): the reports stop,
// one failure message for the burst that holds the reset values, and about 2 s later the reports
// go on with the right values, the firmware having set the sensor up again.
TEST(SensorPowerLoss, OneFailureMessageThenReportsWithTheRightValues) {
  REQUIRE_IMAGE();
  const char kReadFailed[] = "Temperature/pressure reading failed\n";
  for (const char *chip : {"bme280", "bmp280"}) {
    SCOPED_TRACE(chip);
    const auto b = run_image(16.0, from_words({"--chip", chip, "--fault", "brownout:40"}));
    expect_no_stop(*b);
    const sim::Bmp280Model &s = *b->sensor();
    EXPECT_EQ(s.resets(), 2U) << "set up at the start and after the loss";
    const std::string report = test_support::expected_report(s);
    std::vector<SentText> sent = messages(*b);
    ASSERT_GE(sent.size(), 12U);
    if (report.rfind(sent.back().bytes, 0) == 0) {
      sent.pop_back();  // a report the end of the run cut short
    }
    std::size_t failure = 0;
    for (std::size_t i = 1; i < sent.size(); ++i) {
      if (sent[i].bytes == kReadFailed) {
        EXPECT_EQ(failure, 0U) << "a second failure message, text " << i;
        failure = i;
      } else {
        EXPECT_EQ(sent[i].bytes, report) << "text " << i;
      }
    }
    ASSERT_GT(failure, 2U) << "reports before the loss";
    ASSERT_LT(failure + 1, sent.size()) << "a report after it";
    // The set-up (at most 30 ms), the 2 s pause and the reading.
    const double gap = sent[failure + 1].start_ms - sent[failure].end_ms;
    EXPECT_GE(gap, BOARD_RETRY_DELAY_MS);
    EXPECT_LE(gap, BOARD_RETRY_DELAY_MS + 33.0);
  }
}

// Raw bursts as the chip can send them (--fault raw:2:T,P,H, the second reading), the reset value
// 0x80000 and the ends of the range among them, through the real image's driver and formatter:
// each is reported as the reference compensation and the C library's %.2f give it, except both
// reset values at once, which is the failure message.
TEST(RawBursts, ReportedAsTheReferenceGivesThem) {
  REQUIRE_IMAGE();
  const char kReadFailed[] = "Temperature/pressure reading failed\n";
  const struct {
    int32_t t, p, h;
  } rows[] = {{0x80000, 0x80000, 0x8000},
              {0x80000, 0x80000, 0x1234},
              {0x80000, 353000, 0x8000},
              {534000, 0x80000, 0x8000},
              {0, 0, 0},
              {0xFFFFF, 0xFFFFF, 0xFFFF},
              {0, 0xFFFFF, 0xFFFF},
              {0xFFFFF, 0, 0},
              {0x7FFFF, 0x80001, 0x7FFF},
              {440000, 1048233, 28500}};
  for (const char *chip : {"bme280", "bmp280"}) {
    for (const auto &r : rows) {
      // A BMP280 has no humidity to give.
      const bool bme = std::strcmp(chip, "bme280") == 0;
      char fault[64];
      std::snprintf(fault, sizeof fault, bme ? "raw:2:0x%X,0x%X,0x%X" : "raw:2:0x%X,0x%X",
                    static_cast<unsigned>(r.t), static_cast<unsigned>(r.p),
                    static_cast<unsigned>(r.h));
      SCOPED_TRACE(testing::Message() << chip << " " << fault);
      const auto b = run_image(2.0, from_words({"--chip", chip, "--fault", fault}));
      expect_no_stop(*b);
      const sim::Bmp280Model &s = *b->sensor();
      const std::vector<SentText> sent = messages(*b);
      ASSERT_GE(sent.size(), 3U);
      const bool no_reading = r.t == 0x80000 && r.p == 0x80000;
      EXPECT_EQ(sent[1].bytes, test_support::expected_report(s));
      EXPECT_EQ(sent[2].bytes, no_reading ? std::string(kReadFailed)
                                          : test_support::expected_report(s.calibration(), s.chip(),
                                                                          r.t, r.p, r.h));
    }
  }
}

// The shipped image on its own board: no verdict of any severity, and the summary counts none.
TEST(BringUp, NormalRunIsCleanOfWarnings) {
  REQUIRE_IMAGE();
  const auto b = run_image(3.0);
  EXPECT_TRUE(b->context().warnings.empty()) << b->summary();
  EXPECT_TRUE(b->context().faults.empty()) << b->summary();
  EXPECT_TRUE(b->context().notes.empty()) << b->summary();
  EXPECT_NE(b->summary().find("\n  verdicts: 0 faults, 0 warnings, 0 notes\n"), std::string::npos)
      << b->summary();
}

// A slower crystal delays the first text by the difference and changes nothing else.
TEST(BringUp, CrystalStartUpTimeMovesTheFirstText) {
  REQUIRE_IMAGE();
  emu::Options slow = on_board();
  slow.hse_startup = 50 * emu::kQuantaPerMs;
  const auto a = run_image(1.0);
  const auto b = run_image(1.0, slow);
  expect_no_stop(*b);
  ASSERT_FALSE(a->usart().bytes().empty());
  ASSERT_FALSE(b->usart().bytes().empty());
  const double delay =
      emu::to_ms(b->usart().bytes().front().start) - emu::to_ms(a->usart().bytes().front().start);
  EXPECT_NEAR(delay, 48.0, 1.0);
  EXPECT_TRUE(b->context().warnings.empty()) << b->summary();

  std::string out, err;
  EXPECT_EQ(run_cli("--seconds 0.5 --hse-startup-ms 30", out, err), 0) << err;
  EXPECT_EQ(run_cli("--seconds 0.5 --hse-startup-ms 2000", out, err), 2) << err;
  EXPECT_NE(err.find("--hse-startup-ms"), std::string::npos) << err;
}

// Without its symbols the image gets the same verdicts: handlers and the error loop are known by
// the vector table and by what the code does, not by name.
TEST(CommandLine, StrippedImageExitsAlike) {
  REQUIRE_IMAGE();
  const std::string stripped = "/tmp/board-emulator-stripped-" + std::to_string(getpid());
  ASSERT_EQ(std::system((std::string(ARM_STRIP) + " " + FW_IMAGE + " -o " + stripped).c_str()), 0);
  for (const char *args : {"--seconds 3", "--seconds 3 --fault hse-dead",
                           "--seconds 3 --fault usart-stuck", "--seconds 3 --chip none"}) {
    SCOPED_TRACE(args);
    std::string out, err, bare_out, bare_err;
    const int named = run_cli(args, out, err);
    EXPECT_EQ(run_cli_on(stripped, args, bare_out, bare_err), named) << bare_err;
    EXPECT_EQ(bare_out, out);
  }
  std::remove(stripped.c_str());
}

// The first line names the image's firmware_version, VERSION and git describe; the serial line
// never carries it. Without symbols there is no version to name.
TEST(CommandLine, FirstLineNamesTheImagesVersion) {
  REQUIRE_IMAGE();
  std::string version;
  if (std::FILE *f = std::fopen(FW_VERSION_FILE, "r")) {
    char line[64] = {};
    if (std::fgets(line, sizeof line, f) != nullptr) {
      version.assign(line, std::strcspn(line, " \t\r\n"));
    }
    std::fclose(f);
  }
  ASSERT_FALSE(version.empty()) << "cannot read " << FW_VERSION_FILE;
  emu::ElfImage image;
  std::string error;
  ASSERT_TRUE(emu::load_elf(FW_IMAGE, image, error)) << error;
  const std::string embedded = emu::text_at_symbol(image, "firmware_version");
  EXPECT_EQ(embedded.rfind(version + "+", 0), 0U) << embedded;

  const std::string stripped = "/tmp/board-emulator-unversioned-" + std::to_string(getpid());
  ASSERT_EQ(std::system((std::string(ARM_STRIP) + " " + FW_IMAGE + " -o " + stripped).c_str()), 0);
  const struct {
    std::string image, first_line_has;
  } rows[] = {{FW_IMAGE, ", version " + embedded + "), "}, {stripped, ", no version), "}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.image);
    std::string out, err;
    EXPECT_EQ(run_cli_on(r.image, "--seconds 1", out, err), 0) << err;
    const std::string first_line = err.substr(0, err.find('\n'));
    EXPECT_NE(first_line.find(r.first_line_has), std::string::npos) << first_line;
    EXPECT_EQ(out.find(version + "+"), std::string::npos) << out;
    EXPECT_EQ(out.rfind("BMP280: found BME280\nPressure: ", 0), 0U) << out;
  }
  std::remove(stripped.c_str());
}

// An image cut short (a copy that stopped half-way) is refused with the reason and status 3.
TEST(CommandLine, TruncatedImageIsRefused) {
  REQUIRE_IMAGE();
  std::FILE *in = std::fopen(FW_IMAGE, "rb");
  ASSERT_NE(in, nullptr);
  std::string bytes(4096, '\0');
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), in));
  std::fclose(in);
  const std::string cut = "/tmp/board-emulator-truncated-" + std::to_string(getpid());
  std::FILE *out_file = std::fopen(cut.c_str(), "wb");
  ASSERT_NE(out_file, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), out_file);
  std::fclose(out_file);
  std::string out, err;
  EXPECT_EQ(run_cli_on(cut, "--seconds 1", out, err), 3) << err;
  EXPECT_NE(err.find("is truncated: segment"), std::string::npos) << err;
  EXPECT_TRUE(out.empty());
  std::remove(cut.c_str());
}

}  // namespace
